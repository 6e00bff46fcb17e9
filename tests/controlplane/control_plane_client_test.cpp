// The command layer's unary operations against the fake's grpc++ server.
#include <gtest/gtest.h>

// First: the fake names grpc++ as `grpc`, which our own velder::grpc would hide.
#include "support/fake_control_plane/fake_control_plane.hpp"

#include "controlplane/commands_error.hpp"
#include "controlplane/control_plane_client.hpp"
#include "controlplane/command_test_support.hpp"
#include "directive/directive.hpp"
#include "logging/capture.hpp"
#include "testing/block_on.hpp"
#include "testing/mock_zarv_commanding.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <string>
#include <vector>

namespace velder::controlplane::test {
namespace {

using namespace std::chrono_literals;
using fakecp::GrpcReply;
using fakecp::Rpc;
using Kind = CommandsError::Kind;

const std::string kDirective =
    R"({"version":"1.0.0","id":"d1","issuedAt":"t0","expirationTime":"t1","targetWorkload":{"action":"forward"}})";

korvel::PolicyResponse policy(const std::string& text) {
    korvel::PolicyResponse p;
    p.set_policy(text);
    return p;
}

using ControlPlaneClientTest = CommandLayerTest;

TEST_F(ControlPlaneClientTest, GetDirectiveParsesThePolicyAndReadsTheTtlFromATrailer) {
    fake().commander().script(Rpc::GetPolicy, GrpcReply::message(policy(kDirective)).trailer("cache-control", "max-age=30"));
    auto cp = layer();
    auto r = run(cp.get_directive("{\"host\":\"db\"}", "", "{\"agent\":1}"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(directive::directive_id(r->directive), "d1");
    EXPECT_EQ(r->ttl_secs, 30u);

    auto calls = fake().commander().calls(Rpc::GetPolicy);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bearer_token(), "tok-1");
    ASSERT_TRUE(calls[0].timeout);
    EXPECT_GT(*calls[0].timeout, 25s);
    EXPECT_LE(*calls[0].timeout, 30s);
    auto sent = calls[0].request_as<korvel::PolicyRequest>();
    EXPECT_EQ(sent.client_request(), "{\"host\":\"db\"}");
    EXPECT_EQ(sent.agent_assessment(), "{\"agent\":1}");
    EXPECT_EQ(sent.workload_assessment(), "");
}

TEST_F(ControlPlaneClientTest, GetDirectiveWithoutTtlOrWithABadPolicy) {
    auto cp = layer();
    fake().commander().script(Rpc::GetPolicy, GrpcReply::message(policy(kDirective)).header("cache-control", "no-cache"));
    auto r = run(cp.get_directive("{}", "", "{}"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->ttl_secs, std::nullopt);

    fake().commander().script(Rpc::GetPolicy, GrpcReply::message(policy("not json")));
    auto bad = run(cp.get_directive("{}", "", "{}"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Kind::PayloadParseFailure);
    EXPECT_TRUE(bad.error().display().starts_with("Failed to parse JSON: ")) << bad.error().display();
}

TEST_F(ControlPlaneClientTest, GrpcFailuresBecomeGrpcResponseErrorWithTheStatusText) {
    struct Case {
        GrpcReply reply;
        std::string status_text;
    };
    const Case cases[] = {
        {GrpcReply::status(::grpc::StatusCode::UNAVAILABLE, "down"), "code: Unavailable, message: \"down\""},
        {GrpcReply::no_message().head_first(), "code: Internal, message: \"Missing response message.\""},
        {GrpcReply::raw(fakecp::text_message_of_size(4 * 1024 * 1024 + 1)), "code: OutOfRange"},
    };
    auto cp = layer();
    for (const auto& c : cases) {
        logging::CapturedLines log;
        fake().commander().script(Rpc::GetPolicy, c.reply);
        auto r = run(cp.get_directive("{}", "", "{}"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::GrpcResponseError);
        ASSERT_TRUE(r.error().text());
        EXPECT_TRUE(r.error().text()->starts_with(c.status_text)) << *r.error().text();
        EXPECT_EQ(r.error().display(), "Korvel: Internal error occurred. gRPC status " + *r.error().text() + ".");
        EXPECT_TRUE(log.has_message(*r.error().text()));
    }
}

TEST_F(ControlPlaneClientTest, WithoutAChannelEveryOperationFailsWithItsContextAndOneWarning) {
    auto cp = layer(false);
    logging::CapturedLines log;
    auto d = run(cp.get_directive("{}", "", "{}"));
    auto c = run(cp.get_certificate("{}", "", "{}", "csr"));
    auto e = run(cp.report_events({"{}"}));
    auto k = run(cp.get_credentials("{}", "", "{}", "d1", {}, nullptr));
    auto g = run(cp.get_commands("{}", 65));
    const std::pair<std::optional<CommandsError>, std::string> results[] = {
        {d ? std::nullopt : std::optional(d.error()), "Unable to get directive."},
        {c ? std::nullopt : std::optional(c.error()), "Unable to get certificate."},
        {e ? std::nullopt : std::optional(e.error()), "Unable to report events."},
        {k ? std::nullopt : std::optional(k.error()), "Unable to get credentials."},
        {g, "Unable to get commands."},
    };
    for (const auto& [error, context] : results) {
        ASSERT_TRUE(error) << context;
        EXPECT_EQ(error->kind(), Kind::NoControlPlaneClientAvailable);
        EXPECT_EQ(error->display(), "No control plane client. " + context);
        EXPECT_TRUE(has_line(log, "WARN", "korvel_controlplane::control_plane_client",
                             "No control plane client. " + context));
    }
    EXPECT_EQ(log.messages().size(), 5u);
    EXPECT_TRUE(fake().commander().calls().empty());
}

// With the control plane gone, every request's failed GetPolicy would write
// its own error line: the first is written at once and unchanged, then at
// most one a second, telling how many failures it stands for.
TEST_F(ControlPlaneClientTest, UnreachableControlPlaneWritesTheGetPolicyFailureOnceASecondWithItsCount) {
    auto cp = layer();
    fake().commander().stop();
    logging::CapturedLines log(logging::Level::error);
    constexpr int kConcurrent = 8;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> texts;
    while (std::chrono::steady_clock::now() - started < 2500ms) {
        auto burst = run([](CommandLayerClient& client) -> asio::awaitable<std::vector<std::string>> {
            std::vector<runtime::TaskHandle<tl::expected<DirectiveResult, CommandsError>>> calls;
            const auto ex = co_await asio::this_coro::executor;
            for (int i = 0; i < kConcurrent; ++i) calls.push_back(runtime::spawn(ex, client.get_directive("{}", "", "{}")));
            std::vector<std::string> failed;
            for (auto& call : calls) {
                auto r = co_await call.join();
                failed.push_back(r && !*r ? r->error().text().value_or("") : std::string("not a failure"));
            }
            co_return failed;
        }(cp));
        texts.insert(texts.end(), burst.begin(), burst.end());
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(texts.empty());
    const std::string text = texts.front();
    for (const auto& t : texts) ASSERT_EQ(t, text) << "one failure, repeated";

    std::vector<std::string> lines;
    for (const auto& line : log.lines())
        if (line.find("ERROR korvel_controlplane::commands ") != std::string::npos)
            lines.push_back(line.substr(line.find(" - ") + 3));
    ASSERT_GE(lines.size(), 2u) << texts.size() << " failures in " << std::chrono::duration<double>(elapsed).count()
                                << " s";
    EXPECT_LE(lines.size(), 1 + static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
    EXPECT_EQ(lines.front(), text);
    std::size_t told = 1;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string head = text + " (";
        const std::string tail = " times since the last such line)";
        ASSERT_TRUE(lines[i].starts_with(head) && lines[i].ends_with(tail)) << lines[i];
        told += std::stoul(lines[i].substr(head.size(), lines[i].size() - head.size() - tail.size()));
    }
    EXPECT_LE(told, texts.size());
    EXPECT_GT(texts.size(), lines.size()) << "fewer lines than failures";
}

TEST_F(ControlPlaneClientTest, WithoutATokenTheCallFailsBeforeAnythingIsSent) {
    connect(fixed_provider(std::nullopt));
    auto cp = layer();
    auto r = run(cp.get_directive("{}", "", "{}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::GrpcResponseError);
    EXPECT_EQ(*r.error().text(), "code: Unknown, message: \"The agent is not registered.\"");
    EXPECT_TRUE(fake().commander().calls(Rpc::GetPolicy).empty());
}

TEST_F(ControlPlaneClientTest, GetCertificateReturnsTheChainAndLogsItsEndEvenOnFailure) {
    korvel::CertificateResponse chain;
    chain.set_certificate_chain("-----BEGIN CERTIFICATE-----\n...");
    fake().commander().script(Rpc::GetCertificate, GrpcReply::message(chain));
    auto cp = layer();
    auto ok = run(cp.get_certificate("{\"host\":\"db\"}", "{\"w\":1}", "{}", "CSR"));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(*ok, "-----BEGIN CERTIFICATE-----\n...");
    auto sent = fake().commander().calls(Rpc::GetCertificate).at(0).request_as<korvel::CertificateRequest>();
    EXPECT_EQ(sent.certificate_signing_request(), "CSR");
    EXPECT_EQ(sent.workload_assessment(), "{\"w\":1}");

    logging::CapturedLines log;
    fake().commander().script(Rpc::GetCertificate, GrpcReply::status(::grpc::StatusCode::PERMISSION_DENIED, "no"));
    auto failed = run(cp.get_certificate("{}", "", "{}", "CSR"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::GrpcResponseError);
    EXPECT_TRUE(log.has_message("GetCertificate end"));
    EXPECT_TRUE(log.has_message("Unable to get the certificate chain: " + *failed.error().text()));
}

TEST_F(ControlPlaneClientTest, ReportEventsSendsTheParsedEventsAndQuotesTheBodyOnFailure) {
    auto cp = layer();
    {
        logging::CapturedLines log;
        auto r = run(cp.report_events({R"({"a":1})", "not json", R"({"b":2})"}));
        ASSERT_TRUE(r) << r.error().display();
        auto sent = fake().commander().calls(Rpc::ReportEvents).at(0).request_as<korvel::EventRequests>();
        EXPECT_EQ(sent.events(), R"({"count":2,"events":[{"a":1},{"b":2}]})");
        EXPECT_TRUE(
            has_line(log, "ERROR", "korvel_controlplane::commands", "Could not deserialize some events: ", true));
    }
    ASSERT_TRUE(run(cp.report_events({})));
    EXPECT_EQ(fake().commander().calls(Rpc::ReportEvents).at(1).request_as<korvel::EventRequests>().events(),
              R"({"count":0,"events":[]})");

    logging::CapturedLines log;
    fake().commander().script(Rpc::ReportEvents, GrpcReply::status(::grpc::StatusCode::UNAVAILABLE, "down"));
    auto failed = run(cp.report_events({R"({"a":1})"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::GrpcResponseError);
    EXPECT_TRUE(has_line(log, "WARN", "korvel_controlplane::commands", *failed.error().text()));
    EXPECT_TRUE(log.contains(R"(Failed to report events: "{\"count\":1,\"events\":[{\"a\":1}]}")"));
}

asio::awaitable<std::shared_ptr<ZarvCommanding>> double_client(std::shared_ptr<velder::testing::MockZarvCommanding> m) {
    co_return m;
}

TEST(CommandLayerWithDouble, ReadsTheTtlFromTheHeadAndLogsTheWholeResponse) {
    auto mock = std::make_shared<velder::testing::MockZarvCommanding>();
    grpc::Response<korvel::PolicyResponse> response;
    response.metadata.append("cache-control", "max-age=45");
    response.message.set_policy(kDirective);
    mock->expect_get_policy().times(1).returns_once(velder::testing::PolicyOutcome(std::move(response)));
    CommandLayerSettings settings;
    settings.client_source = [mock] { return double_client(mock); };
    CommandLayerClient cp(std::move(settings));
    logging::CapturedLines log;
    auto r = velder::testing::block_on(cp.get_directive("{}", "", "{}"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->ttl_secs, 45u);
    EXPECT_TRUE(has_line(log, "DEBUG", "korvel_controlplane::commands",
        "GetPolicy response =Response { metadata: {\"cache-control\": \"max-age=45\"}, message: PolicyResponse { "
        "policy: \"{\\\"version\\\":", true));
    mock->checkpoint();
}

TEST(CredentialsTtl, ReadsTheFirstMaxAgeOfTheFirstCacheControl) {
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {"max-age=300", 300},
        {"private, max-age=60", 60},
        {"max-age=60, must-revalidate", 60},
        {"max-age=+5", 5},
        {"max-age=0", 0},
        {"max-age=007", 7},
        {"max-age=10max-age=20", 10},
        {"max-age=4294967295", 4294967295u},
        {"max-age= 60", std::nullopt},
        {"Max-Age=60", std::nullopt},
        {"max-age=60 ", std::nullopt},
        {"max-age=", std::nullopt},
        {"max-age=-1", std::nullopt},
        {"max-age=+", std::nullopt},
        {"max-age=4294967296", std::nullopt},
        {"max-age=99999999999999999999", std::nullopt},
        {"no-cache", std::nullopt},
        {"max-age=5\x7f", std::nullopt},
        {"\tmax-age=5", 5},
    };
    for (const auto& [value, expected] : cases) {
        grpc::Metadata m{{"cache-control", value}, {"cache-control", "max-age=1"}};
        EXPECT_EQ(credentials_ttl_from_headers(m), expected) << value;
    }
    EXPECT_EQ(credentials_ttl_from_headers(grpc::Metadata{}), std::nullopt);
}

TEST(CommandsErrorText, DisplayAndDebugForms) {
    const std::tuple<CommandsError, std::string, std::string> cases[] = {
        {CommandsError::broken_channel(), "No GetCommands prompt received from server. Assuming channel is broken.",
         "BrokenChannel"},
        {CommandsError::no_control_plane_client(), "No control plane client.", "NoControlPlaneClientAvailable(None)"},
        {CommandsError::no_control_plane_client("x"), "No control plane client. x",
         "NoControlPlaneClientAvailable(Some(\"x\"))"},
        {CommandsError::empty_credentials_list(), "The list of requested credentials cannot be empty.",
         "EmptyCredentialsList"},
        {CommandsError::unexpected_number_of_credentials(2, 0),
         "Either no Access Policy was matched or the Access Policy failed to provide the requested credential. "
         "Requested 2 credentials but received 0.",
         "UnexpectedNumberOfCredentials { num_requested: 2, num_returned: 0 }"},
        {CommandsError::grpc_ttl_header_missing(), "TTL missing from gRPC header of credentials response.",
         "GrpcTtlHeaderMissing"},
        {CommandsError::payload_parse_failure("bad"), "Failed to parse JSON: bad", "PayloadParseFailure(\"bad\")"},
        {CommandsError::grpc_response_error("s"), "Korvel: Internal error occurred. gRPC status s.",
         "GrpcResponseError(\"s\")"},
    };
    for (const auto& [error, display, debug] : cases) {
        EXPECT_EQ(error.display(), display);
        EXPECT_EQ(error.debug_form(), debug);
    }
    EXPECT_EQ(CommandsError::no_control_plane_client("t").with_context("Unable to get directive.").display(),
              "No control plane client. Unable to get directive. t");
    EXPECT_EQ(CommandsError::broken_channel().with_context("c"), CommandsError::broken_channel());
}

}  // namespace
}  // namespace velder::controlplane::test
