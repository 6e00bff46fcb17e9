// The client against the fake control plane's real grpc++ server over TLS
// on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// First: inside namespace velder, `grpc::` names our module, and the fake's
// headers mean grpc++'s.
#include "support/fake_control_plane/fake_control_plane.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "grpc/framing.hpp"
#include "grpc/zarv_commander_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace velder::grpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakecp::GrpcReply;
using fakecp::Rpc;

class GrpcClient : public ::testing::Test {
protected:
    fakecp::FakeControlPlane fake;
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
    std::optional<Channel> channel;  // dropped before the runtime

    void TearDown() override { channel.reset(); }

    ChannelSettings settings() const {
        ChannelSettings s;
        s.endpoint = fake.ec_url();
        s.use_system_roots = false;
        s.extra_root_pems = {fake.ca().certificate_pem()};
        s.connect_address = "127.0.0.3";
        return s;
    }

    template <class T>
    T run(asio::awaitable<T> body) {
        return runtime::block_on(rt, std::move(body));
    }

    Channel& connect() {
        auto c = run(Channel::connect(settings()));
        EXPECT_TRUE(c) << (c ? "" : base::format_error_chain(c.error()));
        channel.emplace(std::move(*c));
        return *channel;
    }

    ZarvCommanderClient client(std::shared_ptr<CallCredentials> creds = nullptr) {
        if (!channel) connect();
        return ZarvCommanderClient(*channel, std::move(creds));
    }

    UnaryResult<korvel::PolicyResponse> policy(ZarvCommanderClient c,
                                               std::optional<std::chrono::nanoseconds> timeout = 30s) {
        auto body = [](ZarvCommanderClient c, std::optional<std::chrono::nanoseconds> t)
            -> asio::awaitable<UnaryResult<korvel::PolicyResponse>> {
            korvel::PolicyRequest m;
            m.set_client_request("{\"host\":\"db\"}");
            Request<korvel::PolicyRequest> req(std::move(m));
            req.timeout = t;
            co_return co_await c.get_policy(std::move(req));
        };
        return run(body(std::move(c), timeout));
    }

    UnaryResult<ResponseStream<korvel::CommandResponse>> commands(ZarvCommanderClient c) {
        auto body = [](ZarvCommanderClient c) -> asio::awaitable<UnaryResult<ResponseStream<korvel::CommandResponse>>> {
            Request<korvel::CommandRequest> req;
            req.message.set_agent_assessment("{}");
            co_return co_await c.get_commands(std::move(req));
        };
        return run(body(std::move(c)));
    }

    tl::expected<std::optional<korvel::CommandResponse>, Status> next(ResponseStream<korvel::CommandResponse>& s) {
        auto body = [](ResponseStream<korvel::CommandResponse>& s)
            -> asio::awaitable<tl::expected<std::optional<korvel::CommandResponse>, Status>> { co_return co_await s.next(); };
        return run(body(s));
    }
};

std::shared_ptr<CallCredentials> bearer(std::string token) {
    return std::make_shared<BearerCredentials>(
        [token]() -> asio::awaitable<tl::expected<std::string, std::string>> { co_return token; });
}

korvel::CommandResponse command(int n) {
    korvel::CommandResponse c;
    c.set_command(static_cast<korvel::Command>(n));
    return c;
}

TEST_F(GrpcClient, EachUnaryCallSendsItsMethodHeadersAndMessageAndDecodesTheAnswer) {
    auto c = client(bearer("tok-1"));
    korvel::PolicyResponse policy;
    policy.set_policy("{\"id\":\"d1\"}");
    fake.commander().script(Rpc::GetPolicy, GrpcReply::message(policy));
    korvel::CredentialsResponse credentials;
    credentials.set_credentials("[]");
    fake.commander().script(Rpc::GetCredentials, GrpcReply::message(credentials));
    korvel::CertificateResponse certificate;
    certificate.set_certificate_chain("-----BEGIN CERTIFICATE-----");
    fake.commander().script(Rpc::GetCertificate, GrpcReply::message(certificate));
    korvel::ConfigurationResponse configuration;
    configuration.set_configuration("{\"a\":1}");
    fake.commander().script(Rpc::GetConfiguration, GrpcReply::message(configuration));

    auto body = [](ZarvCommanderClient& c) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto text = [&](const auto& r) {
            out.push_back(r ? message_text(r->message) : "error " + r.error().display());
        };
        korvel::PolicyRequest p;
        p.set_client_request("req");
        p.set_workload_assessment("wa");
        Request<korvel::PolicyRequest> pr(p);
        pr.metadata.append("authorization", "Bearer stale");
        pr.metadata.append("x-request-id", "r-1");
        pr.set_timeout(30s);
        text(co_await c.get_policy(std::move(pr)));
        Request<korvel::CredentialsRequest> cr;
        cr.message.set_credentials_request("{}");
        cr.set_timeout(30s);
        text(co_await c.get_credentials(std::move(cr)));
        Request<korvel::CertificateRequest> cert;
        cert.message.set_certificate_signing_request("csr");
        cert.set_timeout(30s);
        text(co_await c.get_certificate(std::move(cert)));
        Request<korvel::ConfigurationRequest> conf;
        conf.message.set_agent_assessment("aa");
        conf.set_timeout(30s);
        text(co_await c.get_configuration(std::move(conf)));
        Request<korvel::EventRequests> ev;
        ev.message.set_events("{\"count\":0,\"events\":[]}");
        ev.set_timeout(30s);
        text(co_await c.report_events(std::move(ev)));
        co_return out;
    };
    auto texts = run(body(c));
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "PolicyResponse { policy: \"{\\\"id\\\":\\\"d1\\\"}\" }",
                         "CredentialsResponse { credentials: \"[]\" }",
                         "CertificateResponse { certificate_chain: \"-----BEGIN CERTIFICATE-----\" }",
                         "ConfigurationResponse { configuration: \"{\\\"a\\\":1}\" }",
                         "EventResponse",
                     }));

    auto calls = fake.commander().calls();
    ASSERT_EQ(calls.size(), 5u);
    const std::vector<std::string> paths = {method::kGetPolicy, method::kGetCredentials, method::kGetCertificate,
                                            method::kGetConfiguration, method::kReportEvents};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(calls[i].method, paths[i]);
        EXPECT_EQ(calls[i].authority, fake.ec_host() + ":" + std::to_string(fake.port()));
        EXPECT_EQ(calls[i].bearer_token(), "tok-1");
        int authorizations = 0;
        for (const auto& [k, v] : calls[i].metadata) authorizations += k == "authorization";
        EXPECT_EQ(authorizations, 1);
        ASSERT_TRUE(calls[i].timeout);
        EXPECT_GT(*calls[i].timeout, 25s);
        EXPECT_LE(*calls[i].timeout, 30s);
        auto ua = calls[i].metadata_value("user-agent");
        ASSERT_TRUE(ua);
        EXPECT_NE(ua->find("KorvelVelder/1.25.3544"), std::string::npos) << *ua;
        EXPECT_FALSE(calls[i].metadata_value("grpc-encoding"));
    }
    EXPECT_EQ(calls[0].metadata_value("x-request-id"), "r-1");
    auto sent = calls[0].request_as<korvel::PolicyRequest>();
    EXPECT_EQ(sent.client_request(), "req");
    EXPECT_EQ(sent.workload_assessment(), "wa");
    EXPECT_EQ(calls[0].request, sent.SerializeAsString());
    EXPECT_EQ(channel->connections_made(), 1u);
}

TEST_F(GrpcClient, UnaryMetadataHoldsHeaderAndTrailerFields) {
    korvel::PolicyResponse p;
    p.set_policy("{}");
    fake.commander().script(Rpc::GetPolicy,
                            GrpcReply::message(p).header("x-head", "h").trailer("cache-control", "max-age=30"));
    auto r = policy(client());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->metadata.get("cache-control"), "max-age=30");
    EXPECT_EQ(r->metadata.get("x-head"), "h");
    EXPECT_FALSE(r->metadata.contains("grpc-status"));
    EXPECT_FALSE(r->metadata.contains("content-type"));
}

TEST_F(GrpcClient, ServerStatusesEndTheCall) {
    struct Case {
        const char* name;
        GrpcReply reply;
        StatusCode code;
        std::string message;
    };
    korvel::PolicyResponse p;
    p.set_policy("first");
    std::vector<Case> cases = {
        {"trailers-only error", GrpcReply::status(::grpc::StatusCode::UNAVAILABLE, "down 100% \xE2\x9C\x93"),
         StatusCode::Unavailable, "down 100% \xE2\x9C\x93"},
        {"error after a message", GrpcReply::message(p).ending(::grpc::StatusCode::PERMISSION_DENIED, "no"),
         StatusCode::PermissionDenied, "no"},
        {"trailers-only OK", GrpcReply::no_message(), StatusCode::Internal, kMissingResponseMessage},
        {"head then OK without a message", GrpcReply::no_message().head_first(), StatusCode::Internal,
         kMissingResponseMessage},
        {"second message does not decode", GrpcReply::message(p).then_raw(std::string("\x08\x01", 2)),
         StatusCode::Internal, "cannot decode PolicyResponse.policy: wire type 0 (varint) where 2 (length-delimited) "
                               "was expected"},
        {"one byte over the limit", GrpcReply::raw(fakecp::text_message_of_size(kMaxReceiveMessageBytes + 1)),
         StatusCode::OutOfRange, "received a message of 4194305 bytes, more than the limit of 4194304 bytes"},
    };
    auto c = client();
    for (auto& k : cases) fake.commander().script(Rpc::GetPolicy, std::move(k.reply));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = policy(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), k.code) << r.error().display();
        EXPECT_EQ(r.error().message(), k.message);
    }
    // The channel stays usable after every one of them.
    EXPECT_TRUE(policy(c));
    EXPECT_EQ(channel->connections_made(), 1u);
}

TEST_F(GrpcClient, ReturnsTheFirstOfTwoMessagesAndAcceptsExactly4MiB) {
    korvel::PolicyResponse a, b;
    a.set_policy("a");
    b.set_policy("b");
    fake.commander().script(Rpc::GetPolicy, GrpcReply::message(a).then(b));
    const std::string big = fakecp::text_message_of_size(kMaxReceiveMessageBytes);
    fake.commander().script(Rpc::GetPolicy, GrpcReply::raw(big));
    auto c = client();
    auto first = policy(c);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->message.policy(), "a");
    auto large = policy(c);
    ASSERT_TRUE(large) << large.error().display();
    EXPECT_EQ(large->message.SerializeAsString(), big);
}

TEST_F(GrpcClient, DeadlineIsSentAndEndsTheCallWithDeadlineExceeded) {
    fake.commander().script(Rpc::GetPolicy, GrpcReply::no_message().after(10s));
    auto c = client();
    auto r = policy(c, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), StatusCode::DeadlineExceeded) << r.error().display();
    auto calls = fake.commander().calls(Rpc::GetPolicy);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].timeout);
    EXPECT_LE(*calls[0].timeout, 300ms);
    EXPECT_TRUE(policy(c));
}

// A message is sent as its caller shares it: the connection holds a
// reference only while it still has bytes of it to send, and lets go once
// the call is over, so the caller can write its next message into the same
// buffer; the server got each message whole.
TEST_F(GrpcClient, ASharedRequestMessageIsReleasedOnceTheCallIsOver) {
    Channel& ch = connect();
    auto call_with = [&](const std::shared_ptr<const std::string>& framed) {
        auto body = [](const Channel& ch, std::shared_ptr<const std::string> framed) -> asio::awaitable<bool> {
            CallStart start;
            start.path = method::kReportEvents;
            start.message = framed;
            auto call = co_await ch.start_call(std::move(start));
            EXPECT_TRUE(call.has_value());
            if (!call) co_return false;
            for (;;) {
                auto m = co_await call->next_message();
                EXPECT_TRUE(m.has_value());
                if (!m || !*m) break;
            }
            co_return true;
        };
        return run(body(ch, framed));
    };
    korvel::EventRequests request;
    request.set_events(std::string(100 * 1024, 'e'));
    auto framed = std::make_shared<std::string>(framed_message(request));
    const char* allocation = framed->data();
    ASSERT_TRUE(call_with(framed));
    EXPECT_EQ(framed.use_count(), 1) << "the connection let go of the message";

    request.set_events(std::string(60 * 1024, 'f'));
    const std::string next = framed_message(request);
    framed->assign(next.data(), next.size());  // within the capacity: the same buffer
    EXPECT_EQ(framed->data(), allocation);
    ASSERT_TRUE(call_with(framed));
    EXPECT_EQ(framed.use_count(), 1);

    auto calls = fake.commander().calls(Rpc::ReportEvents);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].request_as<korvel::EventRequests>().events(), std::string(100 * 1024, 'e'));
    EXPECT_EQ(calls[1].request_as<korvel::EventRequests>().events(), std::string(60 * 1024, 'f'));
}

TEST_F(GrpcClient, ConcurrentCallsShareOneConnection) {
    constexpr int kCalls = 8;
    for (int i = 0; i < kCalls; ++i) {
        korvel::PolicyResponse p;
        p.set_policy("p" + std::to_string(i));
        fake.commander().script(Rpc::GetPolicy, GrpcReply::message(p).after(1s));
    }
    auto c = client();
    // Each reply waits 1 s; calls made one after another would run out of
    // their 5 s deadline long before the eighth.
    auto body = [](ZarvCommanderClient c, int n) -> asio::awaitable<std::vector<std::string>> {
        auto one = [](ZarvCommanderClient c) -> asio::awaitable<std::string> {
            Request<korvel::PolicyRequest> req;
            req.set_timeout(5s);
            auto r = co_await c.get_policy(std::move(req));
            co_return r ? r->message.policy() : r.error().display();
        };
        auto ex = co_await asio::this_coro::executor;
        std::vector<runtime::TaskHandle<std::string>> tasks;
        for (int i = 0; i < n; ++i) tasks.push_back(runtime::spawn(ex, one(c)));
        std::vector<std::string> out;
        for (auto& t : tasks) {
            auto r = co_await t.join();
            out.push_back(r ? *r : r.error().to_string());
        }
        co_return out;
    };
    auto results = run(body(c, kCalls));
    std::sort(results.begin(), results.end());
    std::vector<std::string> expected;
    for (int i = 0; i < kCalls; ++i) expected.push_back("p" + std::to_string(i));
    EXPECT_EQ(results, expected);
    EXPECT_EQ(channel->connections_made(), 1u);
}

TEST_F(GrpcClient, CommandStreamDeliversMessagesThenItsEnd) {
    auto c = client();
    // The call returns on the response head, before any command is pushed.
    auto opened = commands(c);
    ASSERT_TRUE(opened) << opened.error().display();
    auto server = fake.commander().next_stream(5s);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->call().request_as<korvel::CommandRequest>().agent_assessment(), "{}");
    EXPECT_FALSE(server->call().timeout);

    for (int n : {1, 0, 7}) ASSERT_TRUE(server->push(command(n)));
    for (const char* text : {"CommandResponse { command: GetConfiguration }", "CommandResponse { command: Unknown }",
                             "CommandResponse { command: 7 }"}) {
        auto item = next(opened->message);
        ASSERT_TRUE(item && *item);
        EXPECT_EQ(message_text(**item), text);
    }
    server->finish(::grpc::StatusCode::OK, "", {{"x-bye", "1"}});
    auto end = next(opened->message);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_EQ(opened->message.trailers().get("x-bye"), "1");
    auto again = next(opened->message);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST_F(GrpcClient, CommandStreamEndsWithTheServersErrorOrAtOnce) {
    auto c = client();
    auto opened = commands(c);
    ASSERT_TRUE(opened);
    auto server = fake.commander().next_stream(5s);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->push(command(1)));
    server->finish(::grpc::StatusCode::INTERNAL, "boom");
    EXPECT_TRUE(next(opened->message));
    auto failed = next(opened->message);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), StatusCode::Internal);
    EXPECT_EQ(failed.error().message(), "boom");

    // Trailers-only: an error fails the call itself; OK gives a stream that ends at once.
    fake.commander().script(Rpc::GetCommands, GrpcReply::status(::grpc::StatusCode::UNAUTHENTICATED, "who"));
    auto refused = commands(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), StatusCode::Unauthenticated);
    fake.commander().script(Rpc::GetCommands, GrpcReply::no_message());
    auto empty = commands(c);
    ASSERT_TRUE(empty);
    auto end = next(empty->message);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST_F(GrpcClient, AbandonedStreamsAreResetOnTheServer) {
    auto c = client();
    {
        auto opened = commands(c);
        ASSERT_TRUE(opened);
        auto server = fake.commander().next_stream(5s);
        ASSERT_TRUE(server);
        opened = tl::make_unexpected(Status(StatusCode::Cancelled, "dropped"));  // drops the stream
        EXPECT_TRUE(server->wait_until_over(5s));
        EXPECT_TRUE(server->cancelled());
    }
    // A reader that gives up waiting (a select or time-out around next()) resets it too.
    auto opened = commands(c);
    ASSERT_TRUE(opened);
    auto server = fake.commander().next_stream(5s);
    ASSERT_TRUE(server);
    auto waited = run([](ResponseStream<korvel::CommandResponse>& s) -> asio::awaitable<bool> {
        auto r = co_await runtime::with_timeout(200ms, s.next());
        co_return r.has_value();
    }(opened->message));
    EXPECT_FALSE(waited);
    EXPECT_TRUE(server->wait_until_over(5s));
    EXPECT_TRUE(server->cancelled());
}

TEST_F(GrpcClient, CredentialFailureAndClosedChannelSendNothing) {
    auto failing = std::make_shared<BearerCredentials>(
        []() -> asio::awaitable<tl::expected<std::string, std::string>> {
            co_return tl::make_unexpected(std::string("The agent is not registered."));
        });
    auto r = policy(client(failing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), StatusCode::Unknown);
    EXPECT_EQ(r.error().message(), "The agent is not registered.");

    channel->close();
    auto closed = policy(client());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), StatusCode::Unknown);
    EXPECT_EQ(closed.error().message(), "Service was not ready: the channel is closed");
    EXPECT_TRUE(fake.commander().calls().empty());
}

TEST_F(GrpcClient, ServerDownGivesTheConnectErrorAndTheChannelReconnectsWhenItIsBack) {
    auto c = client();
    ASSERT_TRUE(policy(c));
    fake.commander().stop();
    auto connected = [&] {
        return run([](Channel ch) -> asio::awaitable<bool> { co_return co_await ch.connected(); }(*channel));
    };
    for (int i = 0; i < 100 && connected(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(connected());

    auto down = policy(c);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().code(), StatusCode::Unknown);
    const std::string authority = fake.ec_host() + ":" + std::to_string(fake.port());
    EXPECT_EQ(down.error().message(), "Service was not ready: cannot connect to " + authority + "; Connection refused");

    fake.commander().start();
    auto back = policy(c);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(channel->connections_made(), 2u);
}

TEST_F(GrpcClient, ConnectFailuresNameTheirCause) {
    struct Case {
        const char* name;
        std::function<void(ChannelSettings&)> change;
        TransportErrorKind kind;
        std::string text;
    };
    const std::string port = std::to_string(fake.port());
    const std::vector<Case> cases = {
        {"untrusted server", [](ChannelSettings& s) { s.extra_root_pems.clear(); }, TransportErrorKind::Tls,
         "TLS handshake with acme.ec.korvel.test:" + port +
             " failed; certificate verify failed: self-signed certificate in certificate chain"},
        {"wrong host name", [&](ChannelSettings& s) { s.endpoint = "https://other.korvel.test:" + port; },
         TransportErrorKind::Tls,
         "TLS handshake with other.korvel.test:" + port +
             " failed; certificate verify failed: hostname mismatch"},
        {"not https", [](ChannelSettings& s) { s.endpoint = "http://acme.ec.korvel.test"; },
         TransportErrorKind::InvalidEndpoint, "invalid endpoint \"http://acme.ec.korvel.test\"; the scheme must be https"},
        {"extra root without a certificate", [](ChannelSettings& s) { s.extra_root_pems = {"not a pem"}; },
         TransportErrorKind::TrustedRoots, "cannot set up the trusted root certificates; no PEM certificate found"},
        {"server without HTTP/2", [](ChannelSettings& s) { s.connect_address = "127.0.0.2"; },
         TransportErrorKind::Http2,
         "HTTP/2 with acme.ec.korvel.test:" + port +
             " failed; the server did not select the application protocol h2 (ALPN)"},
        {"nothing listening", [](ChannelSettings& s) { s.connect_address = "127.0.0.9"; }, TransportErrorKind::Connect,
         "cannot connect to acme.ec.korvel.test:" + port + "; Connection refused"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ChannelSettings s = settings();
        k.change(s);
        auto c = run(Channel::connect(std::move(s)));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().kind(), k.kind);
        EXPECT_EQ(base::format_error_chain(c.error()), k.text);
    }
}

TEST_F(GrpcClient, SilentServersAreGivenUpOnAfterTheTimeOuts) {
    // A listener that never accepts: with a backlog of 0 the kernel completes
    // one or two handshakes on its own and then drops further SYNs.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(0);
    const auto port = acceptor.local_endpoint().port();
    ChannelSettings s = settings();
    s.endpoint = "https://acme.ec.korvel.test:" + std::to_string(port);
    s.connect_address = "127.0.0.1";
    s.connect_timeout = 300ms;
    s.handshake_timeout = 300ms;

    // The first connection gets through TCP and then hears nothing.
    auto silent = run(Channel::connect(s));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind(), TransportErrorKind::Timeout);
    EXPECT_EQ(base::format_error_chain(silent.error()),
              "TLS handshake with acme.ec.korvel.test:" + std::to_string(port) + " failed; timed out after 300 ms");

    // Fill the backlog; then TCP itself does not complete.
    std::vector<asio::ip::tcp::socket> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.emplace_back(io);
        fillers.back().async_connect(acceptor.local_endpoint(), [](boost::system::error_code) {});
    }
    io.run_for(200ms);
    auto stuck = run(Channel::connect(s));
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().kind(), TransportErrorKind::Timeout);
    EXPECT_EQ(base::format_error_chain(stuck.error()),
              "cannot connect to acme.ec.korvel.test:" + std::to_string(port) + "; timed out after 300 ms");
}

}  // namespace
}  // namespace velder::grpc
