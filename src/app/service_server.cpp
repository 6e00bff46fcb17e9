#include "app/service_server.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>

#include "app/health.hpp"
#include "app/service_routes.hpp"
#include "app/service_server_http.hpp"
#include "logging/log.hpp"
#include "runtime/mutex.hpp"

namespace velder::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kServerTarget = "korvel_velder::service_server";
constexpr std::string_view kQuitTarget = "korvel_velder::service_server::quit";

// Flush completions are taken one request at a time.
struct SharedFlushCompletions {
    explicit SharedFlushCompletions(FlushCompletionReceiver r) : receiver(std::move(r)) {}
    runtime::AsyncMutex lock;
    FlushCompletionReceiver receiver;
};

asio::awaitable<ServiceReply> handle_health() {
    co_return ServiceReply{200, health_json(build_health()), std::string("application/json")};
}

asio::awaitable<ServiceReply> handle_write_pcap_file() { co_return ServiceReply{}; }

asio::awaitable<ServiceReply> handle_iptables_loaded(std::shared_ptr<runtime::Notify> loaded) {
    loaded->notify_one();
    co_return ServiceReply{};
}

asio::awaitable<ServiceReply> handle_quit(TerminationSender termination) {
    VELDER_LOG_INFO(kQuitTarget, "Received HTTP shutdown request");
    auto sent = co_await termination.send(types::TerminationStrategy::Immediate);
    if (!sent) VELDER_LOG_ERROR(kQuitTarget, "Failed to send termination signal: channel closed");
    co_return ServiceReply{};
}

asio::awaitable<ServiceReply> handle_flush_events(FlushRequestSender requests,
                                                  std::shared_ptr<SharedFlushCompletions> completions) {
    auto sent = co_await requests.send(FlushRequester::FromFlushEndpoint);
    if (!sent) {
        VELDER_LOG_ERROR(kServerTarget, "Failed to send flush-events message. Channel is closed: channel closed");
    }
    auto guard = co_await completions->lock.lock();
    if (!co_await completions->receiver.recv()) {
        VELDER_LOG_ERROR(kServerTarget,
                         "Couldn't receive notification of event-flushing completion. Channel is closed.");
    }
    co_return ServiceReply{};
}

}  // namespace

tl::expected<tcp::acceptor, std::string> bind_service_listener(const asio::any_io_executor& executor,
                                                               std::uint16_t service_port) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), service_port);
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
    return tl::unexpected("Unable to bind to service port: " + ec.message());
}

asio::awaitable<ServiceServerResult> run_service_server(tcp::acceptor listener, types::VelderArgsHandle args,
                                                        TerminationSender termination,
                                                        std::shared_ptr<runtime::Notify> iptables_loaded,
                                                        FlushRequestSender flush_requests,
                                                        FlushCompletionReceiver flush_completions,
                                                        http::EndpointLimits limits) {
    // The channel ends no route takes stay here, idle, until the server ends.
    auto router = std::make_shared<ServiceRouter>();
    router->add("GET", "/health", handle_health);
    router->add("POST", "/write-pcap-file", handle_write_pcap_file);
    router->add("POST", "/iptables/loaded", [iptables_loaded] { return handle_iptables_loaded(iptables_loaded); });
    if (args->enable_http_shutdown) {
        // Each request sends through its own copy of the sender.
        router->add("POST", "/quit", [termination] { return handle_quit(termination); });
    }
    if (args->enable_event_sending_endpoint) {
        auto completions = std::make_shared<SharedFlushCompletions>(std::move(flush_completions));
        router->add("POST", "/flush-events",
                    [flush_requests, completions] { return handle_flush_events(flush_requests, completions); });
    }
    co_return co_await serve_service_http(listener, std::move(router), limits);
}

}  // namespace velder::app

