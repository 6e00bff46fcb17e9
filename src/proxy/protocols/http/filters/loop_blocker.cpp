#include "proxy/protocols/http/filters/loop_blocker.hpp"

#include <string>

#include "logging/line_throttle.hpp"
#include "logging/log.hpp"
#include "proxy/connections/connection_port_map.hpp"
#include "proxy/protocols/http/filter_chain.hpp"
#include "proxy/protocols/http/filters/request_uri.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::protocols::http::filters::loop_blocker";

// The address a host of a URI names by itself, an IP address ("[v6]" in
// brackets), as the look-up takes it too.
std::optional<net::SocketAddress> literal_address(std::string_view host, std::uint16_t port) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        if (auto v6 = net::parse_ipv6_text(host.substr(1, host.size() - 2))) return net::SocketAddress{*v6, port};
        return std::nullopt;
    }
    if (auto v4 = net::parse_ipv4_text(host)) return net::SocketAddress{*v4, port};
    return std::nullopt;
}

// The address the destination's host is by itself, as literal_address
// reads the host loop_target gives for it (an IPv6 address, the only host
// with a colon, in brackets). A thread's requests mostly go to one host:
// its last reading is kept.
[[gnu::noinline]] std::optional<net::IpAddress> destination_address(const std::string& host) {
    struct Last {
        std::string host;
        std::optional<net::IpAddress> address;
        bool read = false;
    };
    thread_local Last last;
    if (last.read && last.host == host) return last.address;
    last.read = false;
    if (host.find(':') != std::string::npos) {
        last.address = net::parse_ipv6_text(host);
    } else if (const auto literal = literal_address(host, 0)) {
        last.address = literal->ip;
    } else {
        last.address.reset();
    }
    last.host = host;
    last.read = true;
    return last.address;
}

struct LoopTarget {
    std::string host;  // an IPv6 address in brackets
    std::uint16_t port = 0;
};

// Where the request goes: the destination the destination filter decided,
// else (run on its own) what the target names.
std::optional<LoopTarget> loop_target(const HttpFilterContext& context, const http::RequestHead& head) {
    if (context.destination) {
        return LoopTarget{authority_text(HostAndPort{context.destination->host, std::nullopt}, std::nullopt),
                          context.destination->port};
    }
    const auto& host = context.request_target.host(head);
    const auto port = context.request_target.port(head);
    if (!host || !port) return std::nullopt;
    return LoopTarget{*host, *port};
}

// Requests to the agent itself, or to a name that does not resolve, may
// come as fast as a client sends them: one line per kind a second.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

}  // namespace

void LoopBlocker::refuse_own(const net::SocketAddress& address, HttpFilterContext& context,
                             WorkloadMessage& message) const {
    if (!is_own_listener_(address)) return;
    context.error_message = kSelfConnectReason;
    context.severity = directive::EventSeverity::Error;
    failure_lines().write(logging::Level::error, kLogTarget, kSelfConnectReason);
    build_http_response(403, kSelfConnectReason, context, message);
    VELDER_LOG_DEBUG(kLogTarget, "LoopBlocker filter end.");
}

HttpFilter::Now LoopBlocker::filter_now(HttpFilterContext& context, WorkloadMessage& message) {
    std::optional<net::SocketAddress> literal;
    if (message.request && context.destination) {
        const auto address = destination_address(context.destination->host);
        if (!address) return Now::must_wait;
        literal = net::SocketAddress{*address, context.destination->port};
    } else if (message.request) {
        if (const auto target = loop_target(context, message.request->head)) {
            // Only a name needs the look-up to be waited for.
            literal = literal_address(target->host, target->port);
            if (!literal) return Now::must_wait;
        }
    }
    VELDER_LOG_DEBUG(kLogTarget, "LoopBlocker filter start.");
    if (literal) refuse_own(*literal, context, message);
    return Now::done;
}

boost::asio::awaitable<void> LoopBlocker::filter(HttpFilterContext& context, WorkloadMessage& message) {
    VELDER_LOG_DEBUG(kLogTarget, "LoopBlocker filter start.");
    if (!message.request) co_return;
    const auto where = loop_target(context, message.request->head);
    if (!where) co_return;

    const std::string target = where->host + ":" + std::to_string(where->port);
    auto resolved = co_await dns_->resolve(target);
    if (!resolved) {
        VELDER_LOG_SPACED(failure_lines(), logging::Level::warn, kLogTarget,
                          "Unable to resolve the address: " + resolved.error().display(),
                          "Unable to resolve the address {}. Error message: {}", target, resolved.error().display());
        co_return;
    }
    refuse_own(*resolved, context, message);
}

}  // namespace velder::proxy
