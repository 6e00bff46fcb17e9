// Passing tunnels through to real loopback servers: the relay (including a
// workload that half-closes after its request), protocol naming, the events
// of every directive outcome, loops, lookup and connect failures, resets.
#include "proxy/protocols/tcp/passthrough.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/connections/base_context_test_support.hpp"
#include "logging/capture.hpp"
#include "proxy/events/event_queue.hpp"
#include "runtime/runtime.hpp"
#include "support/reserved_port.hpp"
#include "testing/mock_dns_forward_lookup.hpp"
#include "testing/mock_server_workload_connecting.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using directive::EventSeverity;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

std::string read_to_end(tcp::socket& s) {
    std::string out;
    std::array<char, 4096> buf;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        out.append(buf.data(), n);
        if (ec) return out;
    }
}

// A loopback server for one connection, run on its own thread.
class OneShotServer {
public:
    OneShotServer(asio::io_context& io, std::function<void(tcp::socket&)> serve)
        : acceptor_(io, tcp::endpoint(kLoopback, 0)), port_(acceptor_.local_endpoint().port()) {
        thread_ = std::thread([this, serve = std::move(serve)] {
            boost::system::error_code ec;
            tcp::socket s = acceptor_.accept(ec);
            if (ec) return;
            serve(s);
        });
    }
    ~OneShotServer() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::thread thread_;
};

// Echoes what it reads; closes once the peer has finished sending.
void echo(tcp::socket& s) {
    std::array<char, 4096> buf;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return;
        asio::write(s, asio::buffer(buf.data(), n), ec);
        if (ec) return;
    }
}

struct PassthroughTest : ::testing::Test {
    runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
    asio::io_context io;  // test-side sockets, used synchronously only
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>(1000);
    logging::CapturedLines log{logging::Level::debug};
    tcp::socket workload{io};

    // The tunnel: the workload's socket here, the agent's end boxed.
    TcpPassthroughInputs inputs(PassthroughDirectiveOutcome outcome, std::string host, std::uint16_t port) {
        tcp::acceptor acceptor(rt.executor(), tcp::endpoint(kLoopback, 0));
        workload.connect(acceptor.local_endpoint());
        tcp::socket agent_side(rt.executor());
        acceptor.accept(agent_side);
        TcpPassthroughInputs in;
        in.stream = net::box_tcp_stream(std::move(agent_side));
        in.directive_outcome = std::move(outcome);
        in.target_host = std::move(host);
        in.target_port = port;
        in.client_address = net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, workload.local_endpoint().port()};
        in.proxy_port = 8000;
        in.server_connector = new_server_workload_connecting();
        in.name_resolver = new_dns_forward_lookup();
        in.event_queue = queue;
        in.is_own_listener_address = [](const net::SocketAddress&) { return false; };
        return in;
    }

    void run(TcpPassthroughInputs in) { runtime::block_on(rt, run_tcp_passthrough(std::move(in))); }

    std::vector<json::object> events() {
        auto locked = queue->try_lock();
        EXPECT_TRUE(locked);
        std::vector<json::object> out;
        for (const auto& t : locked->texts()) out.push_back(json::parse(t).as_object());
        return out;
    }

    void send(std::string_view bytes) { asio::write(workload, asio::buffer(bytes)); }
};

const json::object& meta(const json::object& e) { return e.at("meta").as_object(); }
const json::object& network(const json::object& e) { return e.at("network").as_object(); }
std::string severity(const json::object& e) { return std::string(meta(e).at("severity").as_string()); }
std::optional<std::string> reason(const json::object& e) {
    const auto& o = e.at("outcome").as_object();
    if (!o.contains("reason")) return std::nullopt;
    return std::string(o.at("reason").as_string());
}
std::optional<std::string> protocol(const json::object& e) {
    if (!meta(e).contains("identifiedProtocol")) return std::nullopt;
    return std::string(meta(e).at("identifiedProtocol").as_string());
}
std::string event_type(const json::object& e) { return std::string(meta(e).at("eventType").as_string()); }

// The workload sends an HTTP request, half-closes and only then does the
// server answer, with more than one relay buffer: the whole answer arrives.
TEST_F(PassthroughTest, RelaysBothWaysAndReportsOpenAndClose) {
    const std::string request = "GET /big HTTP/1.1\r\nHost: example\r\n\r\n";
    const std::string answer(100000, 'z');
    std::string seen_by_server;
    OneShotServer server(io, [&](tcp::socket& s) {
        seen_by_server = read_to_end(s);
        asio::write(s, asio::buffer(answer));
    });

    auto in = inputs(test::sample_directive(), "127.0.0.1", server.port());
    in.directive_outcome->server_workload.service_endpoint.reset();
    send(request.substr(0, 5));
    std::string got;
    std::thread w([&] {
        send(request.substr(5));
        workload.shutdown(tcp::socket::shutdown_send);
        got = read_to_end(workload);
    });
    run(std::move(in));
    w.join();

    EXPECT_EQ(seen_by_server, request);
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_EQ(got, answer);

    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(event_type(ev[0]), "tcp.open");
    EXPECT_EQ(event_type(ev[1]), "tcp.close");
    EXPECT_EQ(meta(ev[0]).at("connectionId"), meta(ev[1]).at("connectionId"));
    EXPECT_NE(meta(ev[0]).at("eventId"), meta(ev[1]).at("eventId"));
    for (const auto& e : ev) {
        EXPECT_EQ(severity(e), "Info");
        EXPECT_EQ(reason(e), std::nullopt);
        EXPECT_EQ(protocol(e), "http");
        EXPECT_EQ(e.at("outcome").as_object().at("result"), "Passthrough");
        EXPECT_EQ(meta(e).at("policyId"), test::kSampleDirectiveId);
        EXPECT_EQ(meta(e).at("resourceSetId"), "rs-7");
        EXPECT_EQ(e.at("workload").as_object().at("client").as_object().at("id"), test::kSampleClientId);
        EXPECT_EQ(network(e).at("serverWorkloadHost"), "127.0.0.1");
        EXPECT_EQ(network(e).at("serverWorkloadIP"), "127.0.0.1");
        EXPECT_EQ(network(e).at("serverWorkloadPort").to_number<int>(), server.port());
        EXPECT_EQ(network(e).at("clientWorkloadPort").to_number<int>(), workload.local_endpoint().port());
        EXPECT_EQ(network(e).at("proxyPort").to_number<int>(), 8000);
    }
    EXPECT_TRUE(log.contains("Event to log: {"));
}

// The directive's endpoint port wins over the tunnel's port.
TEST_F(PassthroughTest, DirectiveEndpointPortReplacesTargetPort) {
    OneShotServer server(io, echo);
    auto d = test::sample_directive();
    d.server_workload.service_endpoint->port = server.port();
    auto in = inputs(d, "127.0.0.1", 1);
    send("*1\r\n$4\r\nPING\r\n");
    workload.shutdown(tcp::socket::shutdown_send);
    run(std::move(in));

    EXPECT_EQ(read_to_end(workload), "*1\r\n$4\r\nPING\r\n");
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(protocol(ev[0]), "redis");
    EXPECT_EQ(network(ev[0]).at("serverWorkloadPort").to_number<int>(), server.port());
}

// A server whose greeting is there when the connection is handed over, and
// a workload that has sent nothing: the greeting names the protocol and
// still reaches the workload whole.
TEST_F(PassthroughTest, ServerGreetingNamesMysql) {
    const std::string greeting("\x4a\x00\x00\x00\x0a\x38\x2e\x30\x2e\x33\x36", 11);
    OneShotServer server(io, [&](tcp::socket& s) {
        asio::write(s, asio::buffer(greeting));
        echo(s);
    });
    auto connector = std::make_shared<testing::MockServerWorkloadConnecting>();
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    connector->expect_try_connect_to_server().with(address, std::uint64_t{15}).once().will_once(
        [&](std::string, std::uint64_t) -> ServerConnectResult {
            tcp::socket s(rt.executor());
            s.connect(tcp::endpoint(kLoopback, server.port()));
            while (s.available() < greeting.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const net::SocketAddress peer{net::Ipv4Address{127, 0, 0, 1}, server.port()};
            return ServerConnection{net::box_tcp_stream(std::move(s)), peer};
        });

    auto in = inputs(test::sample_directive(), "127.0.0.1", server.port());
    in.directive_outcome->server_workload.service_endpoint.reset();
    in.server_connector = connector;
    std::string got;
    std::thread w([&] {
        std::string buf(greeting.size(), '\0');
        asio::read(workload, asio::buffer(buf));
        got = buf;
        workload.shutdown(tcp::socket::shutdown_send);
        read_to_end(workload);
    });
    run(std::move(in));
    w.join();

    EXPECT_EQ(got, greeting);
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(protocol(ev[0]), "mysql");
    EXPECT_EQ(protocol(ev[1]), "mysql");
}

// Every directive outcome: the first event it queues, and whether the
// connection goes on (then two clean events follow).
TEST_F(PassthroughTest, DirectiveOutcomes) {
    auto with_error = test::sample_directive();
    with_error.server_workload.service_endpoint.reset();
    with_error.error = directive::ErrorMessage{"policy says careful", EventSeverity::Warning};
    struct Case {
        const char* name;
        PassthroughDirectiveOutcome outcome;
        std::string severity;
        std::string reason;
        bool goes_on;
    };
    const Case cases[] = {
        {"mismatch", tl::unexpected(DirectiveResolutionError(DirectiveResolutionError::Kind::DirectiveHostMismatch, "Directive host 'a' does not match the original host 'b'")),
         "Error", "Directive host 'a' does not match the original host 'b'", true},
        {"cannot get", tl::unexpected(DirectiveResolutionError(DirectiveResolutionError::Kind::CannotGetDirective, "Request timed out.")),
         "Warning", "Unable to retrieve directive: Request timed out..", true},
        {"error part", with_error, "Warning", "policy says careful", true},
        {"cannot parse", tl::unexpected(DirectiveResolutionError(DirectiveResolutionError::Kind::CannotParseDirective, "Invalid hostname a_b")),
         "Error", "Invalid hostname a_b", false},
        {"cannot get credential", tl::unexpected(DirectiveResolutionError(DirectiveResolutionError::Kind::CannotGetCredential, "no credential")),
         "Error", "no credential", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        queue = std::make_shared<EventQueue>(1000);
        log.clear();
        workload = tcp::socket(io);

        std::optional<OneShotServer> server;
        auto connector = std::make_shared<testing::MockServerWorkloadConnecting>();
        if (c.goes_on) server.emplace(io, echo);
        auto in = inputs(c.outcome, "127.0.0.1", server ? server->port() : 9);
        if (!c.goes_on) {
            connector->expect_try_connect_to_server().never();
            in.server_connector = connector;
        }
        workload.shutdown(tcp::socket::shutdown_send);
        run(std::move(in));

        auto ev = events();
        ASSERT_EQ(ev.size(), c.goes_on ? 3u : 1u);
        EXPECT_EQ(event_type(ev[0]), "tcp.open");
        EXPECT_EQ(severity(ev[0]), c.severity);
        EXPECT_EQ(reason(ev[0]), c.reason);
        EXPECT_EQ(protocol(ev[0]), std::nullopt);
        EXPECT_EQ(log.has_message(c.reason), !c.goes_on);
        EXPECT_EQ(log.has_message("Terminating connection."), !c.goes_on);
        for (std::size_t i = 1; i < ev.size(); ++i) {
            EXPECT_EQ(severity(ev[i]), "Info");
            EXPECT_EQ(reason(ev[i]), std::nullopt);
        }
        connector->checkpoint();
    }
}

// A server address that leads back into the agent is refused before any
// connection is made, whether the check comes from the caller or not.
TEST_F(PassthroughTest, RefusesToConnectToItself) {
    for (bool caller_check : {true, false}) {
        SCOPED_TRACE(caller_check);
        queue = std::make_shared<EventQueue>(1000);
        log.clear();
        workload = tcp::socket(io);
        auto connector = std::make_shared<testing::MockServerWorkloadConnecting>();
        connector->expect_try_connect_to_server().never();
        auto in = inputs(PassthroughDirectiveOutcome(test::sample_directive()), "127.0.0.1", 38080);
        in.directive_outcome->server_workload.service_endpoint.reset();
        in.server_connector = connector;
        if (caller_check) {
            in.is_own_listener_address = [](const net::SocketAddress& a) { return a.port == 38080; };
        } else {
            in.is_own_listener_address = nullptr;
            in.target_port = in.proxy_port;
        }
        send("GET / HTTP/1.1\r\n");
        run(std::move(in));

        auto ev = events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(severity(ev[0]), "Error");
        EXPECT_EQ(reason(ev[0]), "Velder not allowed to connect to itself.");
        EXPECT_EQ(protocol(ev[0]), std::nullopt);
        EXPECT_TRUE(log.has_message("Velder not allowed to connect to itself."));
        EXPECT_TRUE(log.has_message("Terminating connection."));
        EXPECT_EQ(read_to_end(workload), "");
        connector->checkpoint();
    }
}

TEST_F(PassthroughTest, UnresolvableTargetEndsWithoutEvent) {
    auto dns = std::make_shared<testing::MockDnsForwardLookup>();
    dns->expect_resolve().with(std::string("nowhere.invalid:443")).once().returns(
        tl::unexpected(ServerWorkloadError{"failed to lookup address information", {}}));
    auto in = inputs(tl::unexpected(DirectiveResolutionError(DirectiveResolutionError::Kind::CannotGetDirective, "x")),
                     "nowhere.invalid", 443);
    in.name_resolver = dns;
    run(std::move(in));

    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(log.has_message(
        "Unable to resolve server workload hostname. Terminating connection. Error: failed to lookup address information"));
    EXPECT_TRUE(log.contains("ERROR korvel_proxy::protocols::http::connect"));
    EXPECT_EQ(read_to_end(workload), "");
}

// The workload already sent a PostgreSQL SSL request when the connect is
// refused: the one event names the protocol.
TEST_F(PassthroughTest, RefusedConnectReportsClientProtocol) {
    // Held, never listening: a port let go could be handed to a server of a
    // test running beside this one.
    const support::ReservedPort closed("127.0.0.1");
    const std::uint16_t closed_port = closed.port();
    auto in = inputs(test::sample_directive(), "127.0.0.1", closed_port);
    in.directive_outcome->server_workload.service_endpoint.reset();
    send(std::string("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8));
    run(std::move(in));

    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(event_type(ev[0]), "tcp.open");
    EXPECT_EQ(severity(ev[0]), "Error");
    ASSERT_TRUE(reason(ev[0]));
    EXPECT_EQ(reason(ev[0])->rfind("Could not connect to the server workload: ", 0), 0u) << *reason(ev[0]);
    EXPECT_EQ(protocol(ev[0]), "postgres");
    EXPECT_TRUE(log.has_message("Terminating connection."));
}

// A server that resets the connection while the workload still holds it
// open ends the relay with an error on the close event.
TEST_F(PassthroughTest, ServerResetIsReportedOnClose) {
    OneShotServer server(io, [](tcp::socket& s) {
        std::array<char, 4> buf;
        asio::read(s, asio::buffer(buf));
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
    });
    auto in = inputs(test::sample_directive(), "127.0.0.1", server.port());
    in.directive_outcome->server_workload.service_endpoint.reset();
    send("ping");
    run(std::move(in));

    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(severity(ev[0]), "Info");
    EXPECT_EQ(event_type(ev[1]), "tcp.close");
    EXPECT_EQ(severity(ev[1]), "Error");
    ASSERT_TRUE(reason(ev[1]));
    EXPECT_EQ(reason(ev[1])->rfind("An error occurred when proxying traffic: ", 0), 0u) << *reason(ev[1]);
    EXPECT_TRUE(log.has_message(*reason(ev[1])));
    // The workload's end is closed once the relay is over.
    EXPECT_EQ(read_to_end(workload), "");
}

}  // namespace
}  // namespace velder::proxy
