// The doubles of the proxy, control-plane, token and registration seams, one
// row per operation: the call text of a call no expectation accepts, where
// that abort happens (at the call, or when the awaitable first runs), and
// the expectation heading of a count left short.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "testing/abort_text.hpp"
#include "testing/block_on.hpp"
#include "testing/controlplane/test_token.hpp"
#include "testing/mock_cert_chain_fetching.hpp"
#include "testing/mock_connect_method_handling.hpp"
#include "testing/mock_connection_upgrading.hpp"
#include "testing/mock_control_plane_client.hpp"
#include "testing/mock_dns_forward_lookup.hpp"
#include "testing/mock_event_queuing.hpp"
#include "testing/mock_get_server_workload_addr.hpp"
#include "testing/mock_protocol_identification_strategy.hpp"
#include "testing/mock_proxy_server_plugin.hpp"
#include "testing/mock_registrant.hpp"
#include "testing/mock_registration_checking.hpp"
#include "testing/mock_request_sender.hpp"
#include "testing/mock_server_workload_connecting.hpp"
#include "testing/mock_tls_decryption.hpp"
#include "testing/mock_token_fetching.hpp"
#include "testing/mock_token_storing.hpp"
#include "testing/mock_unregistered_agent_handling.hpp"
#include "testing/mock_unregistered_agent_operations.hpp"
#include "testing/mock_zarv_commanding.hpp"

namespace velder::testing {
namespace {

using namespace std::chrono_literals;


// One operation of one double.
struct Shape {
    std::string op;         // "MockEventQueuing::queue_events"
    std::string call_text;  // of the call that `call` makes
    bool pending;
    // Makes a double and calls the operation; gives back what finishes the
    // call (awaiting a pending result; nothing otherwise).
    std::function<std::function<void()>()> call;
    // Makes a double, adds an expectation of the operation wanting one call,
    // and runs checkpoint.
    std::function<void()> expect_once_then_checkpoint;
};

template <class Mock, class Call, class Expect>
Shape pending(std::string op, std::string call_text, Call call, Expect expect) {
    return Shape{std::move(op), std::move(call_text), true,
                 [call]() -> std::function<void()> {
                     auto mock = std::make_shared<Mock>();
                     auto awaitable = std::make_shared<decltype(call(*mock))>(call(*mock));
                     return [mock, awaitable] { block_on(std::move(*awaitable)); };
                 },
                 [expect] {
                     Mock mock;
                     expect(mock).times(1);
                     mock.checkpoint();
                 }};
}

template <class Mock, class Call, class Expect>
Shape plain(std::string op, std::string call_text, Call call, Expect expect) {
    return Shape{std::move(op), std::move(call_text), false,
                 [call]() -> std::function<void()> {
                     Mock mock;
                     (void)call(mock);
                     return [] {};
                 },
                 [expect] {
                     Mock mock;
                     expect(mock).times(1);
                     mock.checkpoint();
                 }};
}

const std::vector<std::uint8_t> kBytes = {71, 69, 84, 32};

controlplane::StoredToken stored_token() {
    return controlplane::StoredToken::from_mostrin(test_token_record(std::chrono::system_clock::time_point(1'700'000'000s)));
}

directive::DirectiveRequest directive_request() {
    return directive::new_directive_request(net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, 5050}, "db.velder.test",
                                            5432, "TCP", 8080);
}

template <class M>
grpc::Request<M> request_with(M message) {
    grpc::Request<M> request(std::move(message));
    request.metadata.append("x-trace", "t1");
    return request;
}

std::string grpc_request_text(const std::string& message) {
    return "Request { metadata: MetadataMap { headers: {\"x-trace\": \"t1\"} }, message: " + message +
           ", extensions: Extensions }";
}

http::Request connect_request() {
    http::Request request;
    request.head.method = "CONNECT";
    request.head.target = "db.velder.test:443";
    request.head.headers.append("Host", "db.velder.test:443");
    request.head.headers.append("Proxy-Authorization", "Basic c2VjcmV0");
    return request;
}

const std::string kConnectRequestText =
    R"(Request { method: CONNECT, uri: db.velder.test:443, version: HTTP/1.1, headers: {"Host": "db.velder.test:443", )"
    R"("Proxy-Authorization": "***REDACTED***"})";

const net::SocketAddress kClient{net::Ipv4Address{10, 1, 2, 3}, 40000};

proxy::WorkloadMessage message_with_request() {
    proxy::WorkloadMessage message;
    message.request = connect_request();
    message.request->head.method = "GET";
    message.request->head.target = "/x";
    return message;
}

// The sender's pending result borrows the context and the message: this
// frame keeps them for as long as it.
boost::asio::awaitable<void> send_through(MockRequestSender& sender, std::shared_ptr<proxy::HttpFilterContext> context,
                                          std::shared_ptr<proxy::WorkloadMessage> message) {
    co_await sender.send_out_request(*context, *message);
}

std::vector<Shape> shapes() {
    korvel::PolicyRequest policy;
    policy.set_client_request("c");
    policy.set_agent_assessment("a");
    policy.set_workload_assessment("w");
    korvel::CredentialsRequest credentials;
    credentials.set_credentials_request("[\"DB\"]");
    korvel::CertificateRequest certificate;
    certificate.set_certificate_signing_request("csr");
    korvel::CommandRequest commands;
    commands.set_agent_assessment("{}");
    korvel::EventRequests events;
    events.set_events("[]");

    const std::string token_text = controlplane::debug_form(stored_token());
    return {
        // Proxy connection seams.
        pending<MockDnsForwardLookup>(
            "MockDnsForwardLookup::resolve", R"(MockDnsForwardLookup::resolve("db.velder.test:5432"))",
            [](auto& m) { return m.resolve("db.velder.test:5432"); }, [](auto& m) -> auto& { return m.expect_resolve(); }),
        pending<MockServerWorkloadConnecting>(
            "MockServerWorkloadConnecting::try_connect_to_server",
            R"(MockServerWorkloadConnecting::try_connect_to_server("10.0.0.5:5432", 10))",
            [](auto& m) { return m.try_connect_to_server("10.0.0.5:5432", 10); },
            [](auto& m) -> auto& { return m.expect_try_connect_to_server(); }),
        pending<MockProxyServerPlugin>(
            "MockProxyServerPlugin::process_data_from_client_workload",
            "MockProxyServerPlugin::process_data_from_client_workload([])",
            [](auto& m) { return m.process_data_from_client_workload({}); },
            [](auto& m) -> auto& { return m.expect_process_data_from_client_workload(); }),
        pending<MockProxyServerPlugin>(
            "MockProxyServerPlugin::process_data_from_server_workload",
            "MockProxyServerPlugin::process_data_from_server_workload([71, 69, 84, 32])",
            [](auto& m) { return m.process_data_from_server_workload(kBytes); },
            [](auto& m) -> auto& { return m.expect_process_data_from_server_workload(); }),
        pending<MockProxyServerPlugin>(
            "MockProxyServerPlugin::on_client_connect", "MockProxyServerPlugin::on_client_connect()",
            [](auto& m) { return m.on_client_connect(); }, [](auto& m) -> auto& { return m.expect_on_client_connect(); }),
        pending<MockProxyServerPlugin>(
            "MockProxyServerPlugin::try_get_server_connection", "MockProxyServerPlugin::try_get_server_connection()",
            [](auto& m) { return m.try_get_server_connection(); },
            [](auto& m) -> auto& { return m.expect_try_get_server_connection(); }),
        // HTTP seams. The CONNECT answer is itself pending: it is answered at the call.
        plain<MockConnectMethodHandling>(
            "MockConnectMethodHandling::handle_connect_method",
            "MockConnectMethodHandling::handle_connect_method(" + kConnectRequestText +
                R"(, body: Body(Empty) }, ?, 10.1.2.3:40000, Some("db.velder.test:443"), Explicit))",
            [](auto& m) {
                return m.handle_connect_method(connect_request(), [](auto&&...) {}, kClient, "db.velder.test:443",
                                               proxy::ProxyMode::Explicit);
            },
            [](auto& m) -> auto& { return m.expect_handle_connect_method(); }),
        plain<MockConnectionUpgrading>(
            "MockConnectionUpgrading::upgrade_on",
            "MockConnectionUpgrading::upgrade_on(" + kConnectRequestText + " }, ?, Transparent)",
            [](auto& m) {
                return m.upgrade_on(connect_request().head, proxy::TunnelRequest{"db.velder.test:443", kClient, 443},
                                    proxy::ProxyMode::Transparent);
            },
            [](auto& m) -> auto& { return m.expect_upgrade_on(); }),
        pending<MockRequestSender>(
            "MockRequestSender::send_out_request",
            "MockRequestSender::send_out_request(?, WorkloadMessage { request: Some(GET /x HTTP/1.1), response: None })",
            [](auto& m) {
                return send_through(m, std::make_shared<proxy::HttpFilterContext>(),
                                    std::make_shared<proxy::WorkloadMessage>(message_with_request()));
            },
            [](auto& m) -> auto& { return m.expect_send_out_request(); }),
        plain<MockGetServerWorkloadAddr>(
            "MockGetServerWorkloadAddr::get_server_workload_addr",
            "MockGetServerWorkloadAddr::get_server_workload_addr(WorkloadMessage { request: None, response: None })",
            [](auto& m) { return m.get_server_workload_addr(proxy::WorkloadMessage{}); },
            [](auto& m) -> auto& { return m.expect_get_server_workload_addr(); }),
        // Proxy event, delay, TLS and protocol seams.
        pending<MockEventQueuing>(
            "MockEventQueuing::queue_events", "MockEventQueuing::queue_events([])",
            [](auto& m) { return m.queue_events({}); }, [](auto& m) -> auto& { return m.expect_queue_events(); }),
        pending<MockEventQueuing>(
            "MockEventQueuing::queue_event", R"(MockEventQueuing::queue_event("{\"a\":\"b\\\\c\"}"))",
            [](auto& m) { return m.queue_event(R"({"a":"b\\c"})"); },
            [](auto& m) -> auto& { return m.expect_queue_event(); }),
        pending<MockUnregisteredAgentOperations>(
            "MockUnregisteredAgentOperations::is_registered", "MockUnregisteredAgentOperations::is_registered()",
            [](auto& m) { return m.is_registered(); }, [](auto& m) -> auto& { return m.expect_is_registered(); }),
        pending<MockUnregisteredAgentOperations>(
            "MockUnregisteredAgentOperations::delay", "MockUnregisteredAgentOperations::delay()",
            [](auto& m) { return m.delay(); }, [](auto& m) -> auto& { return m.expect_delay(); }),
        plain<MockUnregisteredAgentOperations>(
            "MockUnregisteredAgentOperations::is_within_delay_window",
            "MockUnregisteredAgentOperations::is_within_delay_window()",
            [](auto& m) { return m.is_within_delay_window(); },
            [](auto& m) -> auto& { return m.expect_is_within_delay_window(); }),
        pending<MockUnregisteredAgentHandling>(
            "MockUnregisteredAgentHandling::delay_if_unregistered",
            "MockUnregisteredAgentHandling::delay_if_unregistered()",
            [](auto& m) { return m.delay_if_unregistered(); },
            [](auto& m) -> auto& { return m.expect_delay_if_unregistered(); }),
        pending<MockTlsDecryption>(
            "MockTlsDecryption::try_decrypt_stream",
            R"(MockTlsDecryption::try_decrypt_stream(?, [[48, 130], []], "***REDACTED***"))",
            [](auto& m) {
                return m.try_decrypt_stream(nullptr, {{48, 130}, {}},
                                            std::make_shared<const proxy::Pkcs8Key>(proxy::DerBytes{1, 2}));
            },
            [](auto& m) -> auto& { return m.expect_try_decrypt_stream(); }),
        pending<MockCertChainFetching>(
            "MockCertChainFetching::fetch_cert_chain_from_backend",
            "MockCertChainFetching::fetch_cert_chain_from_backend(\"csr\", " + directive::debug_text(directive_request()) +
                ")",
            [](auto& m) { return m.fetch_cert_chain_from_backend("csr", directive_request()); },
            [](auto& m) -> auto& { return m.expect_fetch_cert_chain_from_backend(); }),
        plain<MockProtocolIdentificationStrategy>(
            "MockProtocolIdentificationStrategy::try_identify",
            "MockProtocolIdentificationStrategy::try_identify([71, 69, 84, 32])",
            [](auto& m) { return m.try_identify(kBytes); }, [](auto& m) -> auto& { return m.expect_try_identify(); }),
        // Command layer.
        pending<MockControlPlaneClient>(
            "MockControlPlaneClient::get_commands", R"(MockControlPlaneClient::get_commands("{}", 65))",
            [](auto& m) { return m.get_commands("{}", 65); }, [](auto& m) -> auto& { return m.expect_get_commands(); }),
        pending<MockControlPlaneClient>(
            "MockControlPlaneClient::get_credentials",
            R"(MockControlPlaneClient::get_credentials("r", "w", "a", "d1", ["DB_PASSWORD"], None))",
            [](auto& m) { return m.get_credentials("r", "w", "a", "d1", {"DB_PASSWORD"}, nullptr); },
            [](auto& m) -> auto& { return m.expect_get_credentials(); }),
        pending<MockControlPlaneClient>(
            "MockControlPlaneClient::get_credentials",
            R"(MockControlPlaneClient::get_credentials("r", "w", "a", "d1", [], Some([])))",
            [](auto& m) {
                return m.get_credentials("r", "w", "a", "d1", {},
                                         std::make_shared<const std::vector<types::CollectedHttpData>>());
            },
            [](auto& m) -> auto& { return m.expect_get_credentials(); }),
        pending<MockControlPlaneClient>(
            "MockControlPlaneClient::get_certificate", R"(MockControlPlaneClient::get_certificate("r", "w", "a", "csr"))",
            [](auto& m) { return m.get_certificate("r", "w", "a", "csr"); },
            [](auto& m) -> auto& { return m.expect_get_certificate(); }),
        pending<MockControlPlaneClient>(
            "MockControlPlaneClient::get_directive", R"(MockControlPlaneClient::get_directive("r", "w", "a"))",
            [](auto& m) { return m.get_directive("r", "w", "a"); },
            [](auto& m) -> auto& { return m.expect_get_directive(); }),
        pending<MockControlPlaneClient>(
            "MockControlPlaneClient::report_events", "MockControlPlaneClient::report_events([])",
            [](auto& m) {
                // Borrowed until the call completes, after this returns.
                static const std::vector<std::string> kNoEvents;
                return m.report_events(kNoEvents);
            },
            [](auto& m) -> auto& { return m.expect_report_events(); }),
        // gRPC layer.
        pending<MockZarvCommanding>(
            "MockZarvCommanding::get_commands",
            "MockZarvCommanding::get_commands(" + grpc_request_text(R"(CommandRequest { agent_assessment: "{}" })") + ")",
            [commands](auto& m) { return m.get_commands(request_with(commands)); },
            [](auto& m) -> auto& { return m.expect_get_commands(); }),
        pending<MockZarvCommanding>(
            "MockZarvCommanding::get_configuration",
            "MockZarvCommanding::get_configuration(" +
                grpc_request_text(R"(ConfigurationRequest { agent_assessment: "" })") + ")",
            [](auto& m) { return m.get_configuration(request_with(korvel::ConfigurationRequest{})); },
            [](auto& m) -> auto& { return m.expect_get_configuration(); }),
        pending<MockZarvCommanding>(
            "MockZarvCommanding::get_policy",
            "MockZarvCommanding::get_policy(" +
                grpc_request_text(
                    R"(PolicyRequest { client_request: "c", agent_assessment: "a", workload_assessment: "w" })") +
                ")",
            [policy](auto& m) { return m.get_policy(request_with(policy)); },
            [](auto& m) -> auto& { return m.expect_get_policy(); }),
        pending<MockZarvCommanding>(
            "MockZarvCommanding::get_credentials",
            "MockZarvCommanding::get_credentials(" +
                grpc_request_text(R"(CredentialsRequest { client_request: "", agent_assessment: "", )"
                                  R"(workload_assessment: "", credentials_request: "[\"DB\"]" })") +
                ")",
            [credentials](auto& m) { return m.get_credentials(request_with(credentials)); },
            [](auto& m) -> auto& { return m.expect_get_credentials(); }),
        pending<MockZarvCommanding>(
            "MockZarvCommanding::get_certificate",
            "MockZarvCommanding::get_certificate(" +
                grpc_request_text(R"(CertificateRequest { client_request: "", agent_assessment: "", )"
                                  R"(workload_assessment: "", certificate_signing_request: "csr" })") +
                ")",
            [certificate](auto& m) { return m.get_certificate(request_with(certificate)); },
            [](auto& m) -> auto& { return m.expect_get_certificate(); }),
        pending<MockZarvCommanding>(
            "MockZarvCommanding::report_events",
            "MockZarvCommanding::report_events(" + grpc_request_text(R"(EventRequests { events: "[]" })") + ")",
            [events](auto& m) { return m.report_events(request_with(events)); },
            [](auto& m) -> auto& { return m.expect_report_events(); }),
        // Token and registration seams.
        pending<MockTokenFetching>(
            "MockTokenFetching::fetch_token", "MockTokenFetching::fetch_token()",
            [](auto& m) { return m.fetch_token(); }, [](auto& m) -> auto& { return m.expect_fetch_token(); }),
        pending<MockTokenStoring>(
            "MockTokenStoring::token", "MockTokenStoring::token()", [](auto& m) { return m.token(); },
            [](auto& m) -> auto& { return m.expect_token(); }),
        pending<MockTokenStoring>(
            "MockTokenStoring::set_token", "MockTokenStoring::set_token(Some(" + token_text + "))",
            [](auto& m) { return m.set_token(stored_token()); }, [](auto& m) -> auto& { return m.expect_set_token(); }),
        pending<MockRegistrationChecking>(
            "MockRegistrationChecking::velder_is_registered", "MockRegistrationChecking::velder_is_registered()",
            [](auto& m) { return m.velder_is_registered(); },
            [](auto& m) -> auto& { return m.expect_velder_is_registered(); }),
        pending<MockRegistrant>(
            "MockRegistrant::register_velder",
            "MockRegistrant::register_velder(\"https://api.acme.velder.test/api/agents\", " + token_text + ", 5s)",
            [](auto& m) { return m.register_velder("https://api.acme.velder.test/api/agents", stored_token(), 5s); },
            [](auto& m) -> auto& { return m.expect_register_velder(); }),
    };
}

TEST(DoubleShapes, CallTextsHeadingsAndWhereTheyAbort) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.op);
        const std::string no_match = shape.call_text + ": No matching expectation found";
        if (shape.pending) {
            std::function<void()> finish;
            EXPECT_NO_THROW(finish = shape.call());
            ASSERT_TRUE(finish);
            EXPECT_EQ(abort_text(finish), no_match);
        } else {
            EXPECT_EQ(abort_text(shape.call), no_match);
        }
        EXPECT_EQ(abort_text(shape.expect_once_then_checkpoint),
                  shape.op + ": Expectation(<anything>) called 0 time(s) which is fewer than expected 1");
    }
}

TEST(DoubleShapes, ArgumentPredicateMatcherTexts) {
    MockProxyServerPlugin plugin;
    plugin.expect_on_client_connect().with().times(1);
    EXPECT_EQ(abort_text([&] { plugin.checkpoint(); }),
              "MockProxyServerPlugin::on_client_connect: Expectation() called 0 time(s) which is fewer than expected 1");

    MockControlPlaneClient client;
    client.expect_get_credentials().with(anything(), anything(), anything(), eq("d1"), anything(), anything()).times(1);
    EXPECT_EQ(abort_text([&] { client.checkpoint(); }),
              "MockControlPlaneClient::get_credentials: Expectation(anything, anything, anything, == \"d1\", anything, "
              "anything) called 0 time(s) which is fewer than expected 1");

    MockZarvCommanding zarv;
    zarv.expect_get_policy().with(anything()).times(1);
    EXPECT_EQ(abort_text([&] { zarv.checkpoint(); }),
              "MockZarvCommanding::get_policy: Expectation(anything) called 0 time(s) which is fewer than expected 1");
}

// Each checkpoint stops at the first list whose check fails; the later
// lists keep their expectations for the next one.
TEST(DoubleShapes, CheckpointWalksTheListsInSlotOrder) {
    MockProxyServerPlugin plugin;
    plugin.expect_try_get_server_connection().times(1);
    plugin.expect_process_data_from_client_workload().times(1);
    EXPECT_TRUE(abort_text([&] { plugin.checkpoint(); })
                    .starts_with("MockProxyServerPlugin::process_data_from_client_workload: Expectation("));
    EXPECT_TRUE(abort_text([&] { plugin.checkpoint(); })
                    .starts_with("MockProxyServerPlugin::try_get_server_connection: Expectation("));
    plugin.checkpoint();

    MockControlPlaneClient client;
    client.expect_report_events().times(1);
    client.expect_get_commands().times(1);
    EXPECT_TRUE(abort_text([&] { client.checkpoint(); }).starts_with("MockControlPlaneClient::get_commands: "));
    EXPECT_TRUE(abort_text([&] { client.checkpoint(); }).starts_with("MockControlPlaneClient::report_events: "));

    MockEventQueuing queue;
    queue.expect_queue_event().times(1);
    queue.expect_queue_events().times(1);
    EXPECT_TRUE(abort_text([&] { queue.checkpoint(); }).starts_with("MockEventQueuing::queue_events: "));
    EXPECT_TRUE(abort_text([&] { queue.checkpoint(); }).starts_with("MockEventQueuing::queue_event: "));

    MockTokenStoring store;
    store.expect_set_token().times(1);
    store.expect_token().times(1);
    EXPECT_TRUE(abort_text([&] { store.checkpoint(); }).starts_with("MockTokenStoring::token: "));
    EXPECT_TRUE(abort_text([&] { store.checkpoint(); }).starts_with("MockTokenStoring::set_token: "));
}

TEST(DoubleShapes, PluginAnswersFromItsResultFunctions) {
    MockProxyServerPlugin plugin;
    plugin.expect_process_data_from_client_workload().with([](std::span<const std::uint8_t> d) { return d.size() == 2; }).will(
        [](std::span<const std::uint8_t> data) { return proxy::PluginDataResult(std::vector(data.rbegin(), data.rend())); });
    const std::vector<std::uint8_t> data = {1, 2};
    auto result = block_on(plugin.process_data_from_client_workload(data));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (std::vector<std::uint8_t>{2, 1}));
}

// The CONNECT answer is settled at the call: a refused call aborts there and
// drops the spawner uncalled; an accepted one runs the result function then,
// which alone decides whether the spawner runs, and with what.
TEST(DoubleShapes, ConnectHandlingIsAnsweredAtTheCall) {
    int spawned = 0;
    proxy::TunnelSpawner spawner = [&spawned](http::RequestHead, proxy::TunnelRequest target, proxy::ProxyMode mode) {
        ++spawned;
        EXPECT_EQ(target.target_authority, "chosen.velder.test:8443");
        EXPECT_EQ(mode, proxy::ProxyMode::Transparent);
    };
    MockConnectMethodHandling refusing;
    refusing.expect_handle_connect_method()
        .with(anything(), anything(), anything(), eq(ConnectTargetText("other.velder.test:1")), anything())
        .never();
    EXPECT_TRUE(abort_text([&] {
                    (void)refusing.handle_connect_method(connect_request(), spawner, kClient, "db.velder.test:443",
                                                         proxy::ProxyMode::Explicit);
                }).ends_with(": No matching expectation found"));
    EXPECT_EQ(spawned, 0);

    MockConnectMethodHandling handling;
    handling.expect_handle_connect_method().times(1).will(
        [](http::Request request, proxy::TunnelSpawner spawn, net::SocketAddress client, ConnectTargetText,
           proxy::ProxyMode) -> boost::asio::awaitable<http::Response> {
            spawn(std::move(request.head), proxy::TunnelRequest{"chosen.velder.test:8443", client, 8443},
                  proxy::ProxyMode::Transparent);
            return [](http::Response response) -> boost::asio::awaitable<http::Response> {
                co_return response;
            }(http::Response{{.status = 200}, {}});
        });
    auto pending = handling.handle_connect_method(connect_request(), spawner, kClient, "db.velder.test:443",
                                                  proxy::ProxyMode::Explicit);
    EXPECT_EQ(spawned, 1);
    handling.checkpoint();
    EXPECT_EQ(block_on(std::move(pending)).head.status, 200);
}

TEST(DoubleShapes, SenderResultFunctionLeavesItsResponseInTheMessage) {
    MockRequestSender sender;
    sender.expect_send_out_request().times(1).will([](proxy::HttpFilterContext&, proxy::WorkloadMessage& message) {
        message.request.reset();
        message.response = http::Response{{.status = 504}, {}};
    });
    auto context = std::make_shared<proxy::HttpFilterContext>();
    auto message = std::make_shared<proxy::WorkloadMessage>(message_with_request());
    block_on(send_through(sender, context, message));
    ASSERT_TRUE(message->response);
    EXPECT_EQ(message->response->head.status, 504);
    EXPECT_FALSE(message->request);
}

}  // namespace
}  // namespace velder::testing
