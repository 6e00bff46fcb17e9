#include "proxy/protocols/tcp/passthrough.hpp"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/connections/connection_port_map.hpp"
#include "proxy/protocols/tcp/passthrough_events.hpp"
#include "proxy/protocols/tcp/passthrough_relay.hpp"
#include "proxy/protocols/tcp/protocol_identification.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using directive::EventSeverity;

constexpr const char* kTerminating = "Terminating connection.";

// A server or a name that fails, fails for every tunnel to it: one line per
// kind a second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

void warn(std::string_view text) { failure_lines().write(logging::Level::warn, kTcpPassthroughLogTarget, text); }

// The resolved address, with the directive's endpoint port in place of the
// tunnel's port when the directive names an endpoint.
net::SocketAddress server_address_for(const net::SocketAddress& resolved, const PassthroughDirectiveOutcome& outcome) {
    if (outcome && outcome->server_workload.service_endpoint) {
        return net::SocketAddress{resolved.ip, outcome->server_workload.service_endpoint->port};
    }
    return resolved;
}


struct OutcomeAction {
    bool report = false;
    bool end = false;
};

// Records what the directive outcome says about the connection in the
// context and tells whether an event is due and whether to go on.
OutcomeAction apply_directive_outcome(const PassthroughDirectiveOutcome& outcome, BaseContext& context) {
    if (!outcome) {
        const DirectiveResolutionError& f = outcome.error();
        switch (f.kind()) {
            case DirectiveResolutionError::Kind::DirectiveHostMismatch:
                context.error_message = f.message();
                context.severity = EventSeverity::Error;
                return {true, false};
            case DirectiveResolutionError::Kind::CannotGetDirective:
                context.error_message = "Unable to retrieve directive: " + f.message() + ".";
                context.severity = EventSeverity::Warning;
                return {true, false};
            case DirectiveResolutionError::Kind::CannotParseDirective:
            case DirectiveResolutionError::Kind::CannotGetCredential:
                context.error_message = f.message();
                context.severity = EventSeverity::Error;
                return {true, true};
        }
        return {};
    }
    if (outcome->error) {
        context.error_message = outcome->error->message;
        context.severity = outcome->error->severity;
        return {true, false};
    }
    return {};
}

}  // namespace

asio::awaitable<void> run_tcp_passthrough(TcpPassthroughInputs in) {
    EventQueuing& queue = *in.event_queue;

    const std::string target = in.target_host + ":" + std::to_string(in.target_port);
    ResolveResult resolved = co_await in.name_resolver->resolve(target);
    if (!resolved) {
        VELDER_LOG_SPACED(failure_lines(), logging::Level::error, kConnectLogTarget,
                          "Unable to resolve server workload hostname: " + resolved.error().display(),
                          "Unable to resolve server workload hostname. Terminating connection. Error: {}",
                          resolved.error().display());
        co_return;
    }
    const net::SocketAddress server_address = server_address_for(*resolved, in.directive_outcome);

    BaseContext context = new_base_context(in.directive_outcome, in.client_address, server_address,
                                                   in.proxy_port, std::move(in.target_host));

    const OutcomeAction action = apply_directive_outcome(in.directive_outcome, context);
    if (action.report) co_await report_passthrough_event(context, ConnectionPhase::Open, std::nullopt, queue);
    if (action.end) {
        warn(*context.error_message);
        warn(kTerminating);
        co_return;
    }

    const bool own = in.is_own_listener_address ? in.is_own_listener_address(server_address)
                                                : is_own_listener_address(server_address);
    if (own) {
        context.error_message = kSelfConnectReason;
        context.severity = EventSeverity::Error;
        co_await report_passthrough_event(context, ConnectionPhase::Open, std::nullopt, queue);
        warn(kSelfConnectReason);
        warn(kTerminating);
        co_return;
    }

    // What the outcome recorded has been reported; the connection's own
    // events start clean.
    context.error_message.reset();
    context.severity = EventSeverity::Info;

    PeekedStream client_side = peek_client_first(std::move(in.stream));
    std::optional<IdentifiedProtocol> protocol = client_side.try_identify();
    SplitStream client = split_with_replay(std::move(client_side));

    ServerConnectResult connected = co_await in.server_connector->try_connect_to_server(
        net::format_socket_address(server_address), context.connect_timeout_secs);
    if (!connected) {
        std::string m = "Could not connect to the server workload: " + connected.error().display();
        failure_lines().write(logging::Level::error, kTcpPassthroughLogTarget, m);
        context.error_message = std::move(m);
        context.severity = EventSeverity::Error;
        co_await report_passthrough_event(context, ConnectionPhase::Open, protocol, queue);
        warn(kTerminating);
        co_return;
    }

    PeekedStream server_side = peek_server_first(std::move(connected->stream));
    // The server's first bytes are looked at only when the client's named
    // nothing.
    if (!protocol) protocol = server_side.try_identify();
    SplitStream server = split_with_replay(std::move(server_side));

    co_await report_passthrough_event(context, ConnectionPhase::Open, protocol, queue);

    std::optional<std::string> failure = co_await relay_both_ways(std::move(client), std::move(server));
    // Only the agent's stop cancels a tunnel (at the end of its drain): the
    // traffic did not fail, and the tunnel's end is still reported.
    const bool stopped = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (stopped) co_await asio::this_coro::throw_if_cancelled(false);
    if (failure && !stopped) {
        std::string m = "An error occurred when proxying traffic: " + *failure;
        failure_lines().write(logging::Level::error, kTcpPassthroughLogTarget, m);
        context.error_message = std::move(m);
        context.severity = EventSeverity::Error;
    }

    co_await report_passthrough_event(context, ConnectionPhase::Close, protocol, queue);
}

}  // namespace velder::proxy
