// Credential injection through the built agent: curl sends its requests
// through the agent's proxy port, the fake control plane hands out the
// directives and credentials (and counts the calls), a recording upstream
// keeps the exact bytes each request arrived with, botocore re-signs what
// the agent signed, and a fake HTTPS token endpoint serves a zarv function.
// The last test follows one secret through every path and looks for it
// everywhere it must not be.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent_against_fake.hpp"
#include "directive/aws_signing.hpp"
#include "korvel/zarv_commander.pb.h"
#include "recording_upstream.hpp"
#include "signing/ecdsa_verify.hpp"
#include "signing/signer.hpp"
#include "support/eventually.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"
#include "support/metadata_fakes.hpp"
#include "support/reserved_port.hpp"

namespace velder::e2e {
namespace {

using namespace std::chrono_literals;
using fakecp::GrpcReply;
using fakecp::Rpc;
using support::eventually;
namespace metadata = support::metadata;

constexpr const char* kAk = "AKIDEXAMPLE";
constexpr const char* kSuiteDir = VELDER_SOURCE_DIR "/tests/fixtures/aws-signing-test-suite/v4a/get-vanilla/";

// A secret no other text of the run can hold by chance.
std::string fresh_canary() {
    std::random_device random;
    std::ostringstream out;
    out << "Cnry" << std::hex << random() << random();
    return out.str();
}

std::string json_field(const std::string& json, const std::string& key) {
    const auto value = boost::json::parse(json);
    return std::string(value.as_object().at(key).as_string());
}

struct Reply {
    int status = 0;
    std::string body;
};

// One credential as the control plane sends it.
struct Credential {
    std::string name;
    std::string value;
};

GrpcReply credentials_reply(const std::vector<Credential>& credentials, int max_age) {
    boost::json::array list;
    for (const auto& c : credentials) list.push_back({{"name", c.name}, {"value", c.value}});
    korvel::CredentialsResponse response;
    response.set_credentials(
        boost::json::serialize(boost::json::object{{"version", "1.0.0"}, {"credentials", std::move(list)}}));
    return GrpcReply::message(response).trailer("cache-control", "max-age=" + std::to_string(max_age));
}

// The directive for requests to the upstream at `port`: its inject section
// "http" is `http_json`; `zarv_json` the "zarvFunctions" array, if any.
std::string directive_json(const std::string& id, std::uint16_t port, const std::string& http_json,
                           const std::string& zarv_json = "") {
    return R"({"version":"1.0.0","id":")" + id + R"(","issuedAt":"t0","expirationTime":"t1",
        "targetWorkload":{"action":"forward","serviceEndpoint":{"applicationProtocol":"HTTP","transportProtocol":"TCP",
          "host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"tls":false},
          "filters":{"inject":{"http":)" + http_json + "}}}" +
           (zarv_json.empty() ? "" : R"(,"zarvFunctions":)" + zarv_json) + "}";
}

std::string signature_of(const RawRequest& r) {
    const auto auth = r.header("authorization");
    const auto at = auth.find("Signature=");
    return at == std::string::npos ? std::string() : auth.substr(at + 10);
}

std::vector<std::string> signed_header_names(const RawRequest& r) {
    const auto auth = r.header("authorization");
    const auto at = auth.find("SignedHeaders=");
    std::vector<std::string> names;
    if (at == std::string::npos) return names;
    std::istringstream list(auth.substr(at + 14, auth.find(',', at) - at - 14));
    for (std::string name; std::getline(list, name, ';');) names.push_back(name);
    return names;
}

std::chrono::system_clock::time_point amz_time(const RawRequest& r) {
    std::tm tm{};
    std::istringstream date(r.header("x-amz-date"));
    date >> std::get_time(&tm, "%Y%m%dT%H%M%SZ");
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// botocore's signature over the headers the agent signed, at its x-amz-date.
std::string botocore_signature(const RawRequest& r, const std::string& host, const std::string& service,
                               const std::string& secret, const std::string& token) {
    boost::json::array headers;
    for (const auto& name : signed_header_names(r)) headers.push_back({name, r.header(name)});
    const boost::json::object input{{"method", r.method},   {"url", "http://" + host + r.target},
                                    {"headers", headers},   {"body", r.body},
                                    {"amz_date", r.header("x-amz-date")},
                                    {"ak", kAk},            {"sk", secret},
                                    {"st", token},          {"region", "us-east-1"},
                                    {"service", service}};
    TempDir dir;
    std::ofstream(dir.path() / "request.json") << boost::json::serialize(input);
    auto f = run({"/bin/sh", "-c",
                  "/usr/bin/python3 " VELDER_SOURCE_DIR "/tests/support/sigv4/botocore_sign.py < '" +
                      (dir.path() / "request.json").string() + "'"},
                 clean_environment({}));
    while (!f.out.empty() && f.out.back() == '\n') f.out.pop_back();
    return f.out.empty() ? "botocore failed: " + f.err : f.out;
}

// Whether a SigV4a request verifies by ECDSA against the suite's public
// key: its string to sign is rebuilt from the headers it names as signed.
::testing::AssertionResult sigv4a_verifies(const RawRequest& r, const std::string& ak, const std::string& sk,
                                           const std::string& token) {
    types::SignatureKindAws aws;
    aws.version = types::AwsSignatureVersion::V4a;
    aws.service_name.text = "service";
    aws.region = "us-east-1";
    auto params = directive::build_aws_signing_params(aws, signing::Credentials(ak, sk, token));
    params.time = amz_time(r);
    std::vector<signing::HeaderField> headers;
    std::vector<std::string> values;
    const auto names = signed_header_names(r);
    values.reserve(names.size());
    for (const auto& name : names) {
        // The signer adds these itself.
        if (name == "x-amz-date" || name == "x-amz-security-token" || name == "x-amz-region-set") continue;
        values.push_back(r.header(name));
        headers.push_back({name, values.back()});
    }
    auto again = signing::sign({r.method, r.target, headers, signing::SignableBody::bytes(r.body)}, params);
    if (!again) return ::testing::AssertionFailure() << again.error().message;
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ";") + n;
    if (again->signed_headers != joined)
        return ::testing::AssertionFailure() << "signed headers " << again->signed_headers << " vs " << joined;
    const std::string key = read_file(std::string(kSuiteDir) + "public-key.json");
    if (!signing::testing::verify_p256(json_field(key, "X"), json_field(key, "Y"), again->string_to_sign,
                                       signature_of(r)))
        return ::testing::AssertionFailure() << "the ECDSA signature does not verify";
    return ::testing::AssertionSuccess();
}

class AgentInjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
        std::string why;
        if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace here: " << why;
    }

    void TearDown() override {
        if (agent) EXPECT_EQ(agent->stop(), std::optional<int>(0)) << agent->stderr_text();
    }

    // The agent at trace level, serving once the command stream is open.
    void start_agent(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
        args.insert(args.end(), {"--log-level", "trace", "--metrics-port", std::to_string(metrics_port),
                                 "--enable-event-sending-endpoint"});
        env["KORVEL_HTTP_SERVER_PORT"] = std::to_string(proxy_port);
        agent.emplace(fake, args, env);
        ASSERT_TRUE(agent->wait_for_health("Healthy", 60s)) << agent->log() << agent->stderr_text();
    }

    // A recording upstream whose requests the control plane directs with
    // this directive (cached for five minutes).
    std::unique_ptr<RecordingUpstream> upstream_for(const std::string& id, const std::string& http_json,
                                                    const std::string& zarv_json = "") {
        auto upstream = std::make_unique<RecordingUpstream>();
        korvel::PolicyResponse policy;
        policy.set_policy(directive_json(id, upstream->port(), http_json, zarv_json));
        fake.commander().set_default(Rpc::GetPolicy, GrpcReply::message(policy).trailer("cache-control", "max-age=300"));
        return upstream;
    }

    // curl through the agent's proxy port; every answer is kept.
    Reply send(const std::vector<std::string>& args) {
        TempDir dir;
        const auto body = dir.path() / "body";
        std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "30", "-o", body.string(), "-w",
                                         "%{http_code}", "-x", "http://127.0.0.1:" + std::to_string(proxy_port)};
        argv.insert(argv.end(), args.begin(), args.end());
        auto f = run(argv, clean_environment({}));
        Reply reply{std::atoi(f.out.c_str()), read_file(body)};
        answers.push_back(reply.body + f.err);
        return reply;
    }

    // A file holding `bytes`, for --data-binary.
    std::string body_file(const std::string& bytes) {
        const auto file = files.path() / ("body-" + std::to_string(file_count++));
        std::ofstream(file, std::ios::binary) << bytes;
        return file.string();
    }

    static std::string gzip(const std::string& bytes) {
        TempDir dir;
        std::ofstream(dir.path() / "plain", std::ios::binary) << bytes;
        return run({"gzip", "-c", "-n", (dir.path() / "plain").string()}, clean_environment({})).out;
    }

    static std::string gunzip(const std::string& bytes) {
        TempDir dir;
        std::ofstream(dir.path() / "data.gz", std::ios::binary) << bytes;
        return run({"gzip", "-d", "-c", (dir.path() / "data.gz").string()}, clean_environment({})).out;
    }

    std::string log_tail() const {
        const std::string log = agent->log();
        return log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
    }

    std::string metrics() const { return curl("GET", metrics_port, "/metrics").body; }

    // Asks the agent to send its queued events now; the texts the control
    // plane has received since it started.
    std::vector<std::string> reported_events() {
        const auto before = fake.commander().calls(Rpc::ReportEvents).size();
        EXPECT_EQ(curl("POST", agent->service_port(), "/flush-events").status, 200);
        // The flush answers once the queue is sent; a queue the periodic
        // report emptied meanwhile makes no call of its own.
        (void)fake.commander().wait_for_calls(Rpc::ReportEvents, before + 1, 5s);
        std::vector<std::string> out;
        for (const auto& call : fake.commander().calls(Rpc::ReportEvents))
            out.push_back(call.request_as<korvel::EventRequests>().events());
        return out;
    }

    // The injection paths, each checked where the request lands. `secret`
    // is every injected credential's value, `user` the user name's.

    void header_query_and_body(const std::string& secret, const std::string& user) {
        auto up = upstream_for("d-filters", R"({
            "headers":[{"action":"replace","Authorization":"Basic $USER:$PASS"},{"action":"delete","X-Remove":"x"}],
            "queryParameters":[{"action":"replace","key":"$PASS"},{"action":"delete","drop":""}],
            "body":[{"action":"replace","path":"auth.password","value":"$PASS"}]})");
        fake.commander().set_default(Rpc::GetCredentials,
                                     credentials_reply({{"USER", user}, {"PASS", secret}}, 300));
        const auto calls_before = fake.commander().calls(Rpc::GetCredentials).size();
        const std::string base = "http://127.0.0.1:" + std::to_string(up->port());

        EXPECT_EQ(send({"-H", "X-Remove: a", "-H", "x-remove: b", "-H", "Authorization: workload",
                        base + "/v1/items?a=1&key=old&drop=1&a=2&drop=2&b=%7e+x"})
                      .body,
                  "ok");
        const std::string json = R"({"z":1.50,"auth":{"user":"u","password":"p"},"n":12345678901234567890,"e":1E+2})";
        const std::string rewritten = R"({"auth":{"password":")" + secret +
                                      R"(","user":"u"},"e":1E+2,"n":12345678901234567890,"z":1.50})";
        EXPECT_EQ(send({"-H", "Content-Type: application/json", "--data-binary", "@" + body_file(json), base + "/plain"})
                      .body,
                  "ok");
        EXPECT_EQ(send({"-H", "Content-Type: application/json", "-H", "Content-Encoding: gzip", "--data-binary",
                        "@" + body_file(gzip(json)), base + "/gzip"})
                      .body,
                  "ok");

        const auto got = up->requests();
        ASSERT_EQ(got.size(), 3u);
        const auto get = parse_raw_request(got[0]);
        // Pairs no filter names stay as they came, repeated and in order.
        EXPECT_EQ(get.target, "/v1/items?key=" + secret + "&a=1&a=2&b=%7e+x") << got[0];
        EXPECT_EQ(get.header("authorization"), "Basic " + user + ":" + secret) << got[0];
        EXPECT_EQ(get.count("authorization"), 1u) << got[0];
        EXPECT_EQ(get.count("x-remove"), 0u) << got[0];

        const auto plain = parse_raw_request(got[1]);
        EXPECT_EQ(plain.body, rewritten);
        EXPECT_EQ(plain.header("content-length"), std::to_string(rewritten.size()));
        const auto zipped = parse_raw_request(got[2]);
        EXPECT_EQ(zipped.header("content-encoding"), "gzip");
        EXPECT_EQ(gunzip(zipped.body), rewritten);
        EXPECT_EQ(zipped.header("content-length"), std::to_string(zipped.body.size()));

        // One credentials call served all three within the max-age.
        EXPECT_EQ(fake.commander().calls(Rpc::GetCredentials).size() - calls_before, 1u);
    }

    // Credentials with a one-second max-age are asked for again once it ends.
    void credentials_expire(const std::string& first, const std::string& second) {
        auto up = upstream_for("d-expiry", R"({"headers":[{"action":"replace","X-Key":"$KEY"}]})");
        fake.commander().script(Rpc::GetCredentials, credentials_reply({{"KEY", first}}, 1));
        fake.commander().set_default(Rpc::GetCredentials, credentials_reply({{"KEY", second}}, 300));
        const auto calls_before = fake.commander().calls(Rpc::GetCredentials).size();
        const std::string url = "http://127.0.0.1:" + std::to_string(up->port()) + "/again";
        ASSERT_TRUE(eventually(
            [&] {
                send({url});
                return fake.commander().calls(Rpc::GetCredentials).size() - calls_before == 2;
            },
            30s, 200ms));
        const auto got = up->requests();
        EXPECT_EQ(parse_raw_request(got.front()).header("x-key"), first);
        EXPECT_EQ(parse_raw_request(got.back()).header("x-key"), second);
        // Served from the cache after the second call.
        send({url});
        EXPECT_EQ(fake.commander().calls(Rpc::GetCredentials).size() - calls_before, 2u);
        EXPECT_EQ(parse_raw_request(up->requests().back()).header("x-key"), second);
    }

    // The execute-api request also carries an injected field named like a
    // hop field, which goes on signed, and a workload field whose value is
    // not visible ASCII, which goes on unsigned.
    void sigv4(const std::string& secret, const std::string& token) {
        fake.commander().set_default(Rpc::GetCredentials,
                                     credentials_reply({{"AK", kAk}, {"SK", secret}, {"ST", token}}, 300));
        for (const std::string service : {"execute-api", "s3"}) {
            std::string headers;
            if (service == "execute-api") {
                // The header filter's credential is asked for first, on its own.
                headers = R"("headers":[{"action":"replace","Proxy-Authorization":"Basic $UP"}],)";
                fake.commander().script(Rpc::GetCredentials, credentials_reply({{"UP", secret + "-upstream"}}, 300));
            }
            auto up = upstream_for("d-sigv4-" + service, "{" + headers +
                                                             R"("signature":{"aws":{"version":"4","serviceName":")" +
                                                             service + R"(","region":"us-east-1","accessKeyId":"$AK",
                "secretAccessKey":"$SK","sessionToken":"$ST"}}})");
            const std::string host = "127.0.0.1:" + std::to_string(up->port());
            if (service == "s3") {
                EXPECT_EQ(send({"-X", "PUT", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-H",
                                "Authorization: from-workload", "--data-binary", "@" + body_file("object bytes"),
                                "http://" + host + "/bucket/key.txt"})
                              .body,
                          "ok");
            } else {
                EXPECT_EQ(send({"-H", "Content-Type: application/json", "-H", "Proxy-Authorization: Basic d29ya2xvYWQ=",
                                "-H", "X-Name: caf\xc3\xa9", "--data-binary", "@" + body_file(R"({"x":1})"),
                                "http://" + host + "/prod/items?b=2&a=1"})
                              .body,
                          "ok");
            }
            const auto got = up->requests();
            ASSERT_EQ(got.size(), 1u) << service;
            const auto r = parse_raw_request(got[0]);
            EXPECT_TRUE(r.header("authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/")) << got[0];
            EXPECT_EQ(r.count("authorization"), 1u);
            EXPECT_EQ(r.header("x-amz-security-token"), token);
            if (service == "s3") EXPECT_EQ(r.header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
            if (service == "execute-api") {
                const auto names = signed_header_names(r);
                EXPECT_EQ(r.header("proxy-authorization"), "Basic " + secret + "-upstream") << got[0];
                EXPECT_NE(std::find(names.begin(), names.end(), "proxy-authorization"), names.end()) << got[0];
                EXPECT_EQ(r.header("x-name"), "caf\xc3\xa9") << got[0];
                EXPECT_EQ(std::find(names.begin(), names.end(), "x-name"), names.end()) << got[0];
            }
            EXPECT_EQ(signature_of(r), botocore_signature(r, host, service, secret, token)) << got[0];
        }
    }

    void sigv4a(const std::string& token) {
        const std::string context = read_file(std::string(kSuiteDir) + "context.json");
        const auto parsed = boost::json::parse(context);
        const auto& credentials = parsed.as_object().at("credentials").as_object();
        const std::string ak(credentials.at("access_key_id").as_string());
        const std::string sk(credentials.at("secret_access_key").as_string());
        fake.commander().set_default(Rpc::GetCredentials,
                                     credentials_reply({{"AK4A", ak}, {"SK4A", sk}, {"ST4A", token}}, 300));
        auto up = upstream_for("d-sigv4a", R"({"signature":{"aws":{"version":"4a","serviceName":"service",
            "region":"us-east-1","accessKeyId":"$AK4A","secretAccessKey":"$SK4A","sessionToken":"$ST4A"}}})");
        EXPECT_EQ(send({"http://127.0.0.1:" + std::to_string(up->port()) + "/a/b?x=1"}).body, "ok");
        const auto got = up->requests();
        ASSERT_EQ(got.size(), 1u);
        const auto r = parse_raw_request(got[0]);
        EXPECT_TRUE(r.header("authorization").starts_with("AWS4-ECDSA-P256-SHA256 Credential=" + ak + "/")) << got[0];
        EXPECT_EQ(r.header("x-amz-security-token"), token);
        EXPECT_TRUE(sigv4a_verifies(r, ak, sk, token)) << got[0];
    }

    // A zarv function posting to a fake token endpoint: `token(n)` is what
    // its n-th run yields, cached for `cache_secs`. Requests go through
    // until the function has run twice.
    void zarv_function(const std::string& client_secret, const std::function<std::string(int)>& token,
                       int cache_secs) {
        fakecp::HttpsServer endpoint(fake.ca().issue_server({.dns_names = {}, .ip_addresses = {"127.0.0.1"}}));
        std::atomic<int> runs{0};
        endpoint.set_handler("POST", "/token", [&](const fakecp::HttpRecord&) {
            const int n = ++runs;
            return fakecp::HttpReply::json(R"({"access_token":")" + token(n) + R"(","expires_in":)" +
                                           std::to_string(cache_secs) + "}");
        });
        endpoint.start();
        fake.commander().set_default(Rpc::GetCredentials, credentials_reply({{"CLIENT_SECRET", client_secret}}, 300));
        const std::string function = R"([{"type":"credential","data":{"httpRequest":{"method":"POST",
            "host":"127.0.0.1","port":)" + std::to_string(endpoint.port()) + R"(,"path":"/token","tls":true,
            "timeoutConnect":5,"timeout":20,"headers":[],"template":{"type":"json","data":{"grant":"client_credentials"}},
            "httpInjectFilters":{"headers":[{"action":"replace","X-Secret":"$CLIENT_SECRET"}]}},
            "responseQuery":[{"fieldTemplate":"Bearer $PROXY_TOKEN",
                              "valueCollect":{"type":"http.body","format":"json","path":"access_token"},
                              "cacheWith":{"type":"http.body","format":"json","path":"expires_in"}}]}}])";
        auto up = upstream_for("d-zarv", R"({"headers":[{"action":"replace","Authorization":"Bearer $PROXY_TOKEN"}]})",
                               function);
        const std::string url = "http://127.0.0.1:" + std::to_string(up->port()) + "/api";
        std::vector<int> runs_after;  // the function's runs once each request was served
        ASSERT_TRUE(eventually(
            [&] {
                send({url});
                runs_after.push_back(runs.load());
                return runs.load() == 2;
            },
            60s, 100ms))
            << runs.load() << " runs; the log ends:\n" << log_tail();
        const auto got = up->requests();
        ASSERT_EQ(got.size(), runs_after.size());
        // Each request carried the token of the run before it: the first run's
        // from the cache until its time ended, then the second's.
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(parse_raw_request(got[i]).header("authorization"), "Bearer " + token(runs_after[i])) << i;
        EXPECT_GT(got.size(), 2u) << "no request was served from the cache";
        const auto calls = endpoint.requests("POST", "/token");
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].header("x-secret"), client_secret);
        EXPECT_EQ(calls[0].body, R"({"grant":"client_credentials"})");
    }

    fakecp::FakeControlPlane fake;
    std::optional<AgentAgainstFake> agent;
    std::uint16_t proxy_port = support::held_port();
    std::uint16_t metrics_port = support::held_port();
    std::vector<std::string> answers;  // every answer the workload got
    TempDir files;
    int file_count = 0;
};

// (Each path's own checks run in the canary test below, one agent for all.)
TEST_F(AgentInjectionTest, CredentialsFollowTheirMaxAgeAndFailedInjectionsAreCountedAndReported) {
    start_agent();
    credentials_expire("first-key", "second-key");
    auto up = upstream_for("d-fails", R"({"headers":[{"action":"replace","Authorization":"Bearer $PROXY_NEVER_RUN"}]})");
    EXPECT_EQ(send({"http://127.0.0.1:" + std::to_string(up->port()) + "/x"}).body, "ok");
    ASSERT_EQ(up->requests().size(), 1u);
    EXPECT_EQ(parse_raw_request(up->requests()[0]).count("authorization"), 0u);
    const std::string text = metrics();
    EXPECT_NE(text.find(R"(korvel_velder_credential_injections_total{application_protocol="http",success="failure"} 1)"),
              std::string::npos)
        << text;
    bool reported = false;
    for (const auto& batch : reported_events())
        reported |= batch.find("Found unresolved zarv function variables in filter: PROXY_NEVER_RUN") !=
                        std::string::npos &&
                    batch.find(R"("severity":"Error")") != std::string::npos;
    EXPECT_TRUE(reported);
}

// The run's log becomes a compressed rotation, as a long run would make it:
// it moves to log.1 under a full log, and an agent started on the folder
// rotates at its first line, compressing it into log.2.gz.
void rotate_into_gzip(const std::filesystem::path& dir) {
    std::filesystem::rename(dir / "log", dir / "log.1");
    std::ofstream(dir / "log") << std::string(10'000'001, '-');
    TempDir output;
    Child rotating({VELDER_AGENT_PATH, "--mostrin-url", "http://127.0.0.1:9", "--service-port",
                    std::to_string(support::held_port()), "--metrics-enabled=false"},
                   clean_environment({{"KORVEL_LOG_DIR", dir.string()}}), output.path());
    EXPECT_TRUE(eventually(
        [&] { return std::filesystem::exists(dir / "log.2.gz") && !std::filesystem::exists(dir / "log.2"); }, 30s,
        10ms));
    rotating.signal(SIGTERM);
    EXPECT_EQ(rotating.wait(30s), std::optional<int>(0));
}

// Every file of the log folder, rotated and compressed ones included.
std::string all_logs(const std::filesystem::path& dir, std::vector<std::string>& names) {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        names.push_back(name);
        const std::string bytes = read_file(entry.path());
        if (name.ends_with(".gz")) {
            const auto plain = run({"gzip", "-d", "-c", entry.path().string()}, clean_environment({}));
            EXPECT_EQ(plain.status, 0) << name << ": " << plain.err;
            text += plain.out;
        } else {
            text += bytes;
        }
    }
    return text;
}

// Every path at once, its checks where the request lands, then the one
// secret they all carried is looked for everywhere else.
TEST_F(AgentInjectionTest, EveryPathLandsIntactAndItsSecretAppearsNowhereButInTheServersRequests) {
    const std::string canary = fresh_canary();
    // The container credentials the agent signs its STS assessment with:
    // the secret key never leaves the agent (the session token goes to the
    // control plane by design, so it is not the canary).
    const bool metadata_reachable = metadata::add_metadata_addresses();
    std::optional<fakecp::HttpsServer> ecs;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    if (metadata_reachable) {
        ecs.emplace(fakecp::HttpsServer::plain_http(metadata::kEcsAddress, 80));
        ecs->set_handler("GET", metadata::kEcsRelativeUri, [&](const fakecp::HttpRecord&) {
            return fakecp::HttpReply::json(std::string(R"({"RoleArn":"arn","AccessKeyId":")") + metadata::kRoleKeyId +
                                           R"(","SecretAccessKey":")" + canary +
                                           R"(","Token":"sts-session-token","Expiration":"2030-01-01T00:00:00Z"})");
        });
        ecs->start();
        args = {"--velder-deployment-model", "ecs_fargate"};
        env = {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", metadata::kEcsRelativeUri},
               {"AWS_REGION", "us-west-2"},
               {metadata::kTimeLimitVariable, metadata::kLongTimeLimitMs}};
    }
    start_agent(args, env);

    header_query_and_body(canary, "alice");
    sigv4(canary, canary);
    sigv4a(canary);
    zarv_function(canary, [&](int n) { return canary + "-" + std::to_string(n); }, 2);
    {
        // Injections that fail: a credential no header may carry, and an
        // upstream that is gone (the agent answers with an error page).
        auto up = upstream_for("d-refused", R"({"headers":[{"action":"replace","X-Bad":"$BAD"}]})");
        fake.commander().set_default(Rpc::GetCredentials, credentials_reply({{"BAD", canary + "\r\nX-Injected: 1"}}, 300));
        EXPECT_EQ(send({"http://127.0.0.1:" + std::to_string(up->port()) + "/refused"}).body, "ok");
        ASSERT_EQ(up->requests().size(), 1u);
        EXPECT_EQ(parse_raw_request(up->requests()[0]).count("x-bad"), 0u);
        EXPECT_EQ(parse_raw_request(up->requests()[0]).count("x-injected"), 0u);
    }
    {
        std::uint16_t gone = 0;
        {
            auto up = upstream_for("d-gone", R"({"headers":[{"action":"replace","Authorization":"Bearer $PASS"}]})");
            gone = up->port();
        }
        fake.commander().set_default(Rpc::GetCredentials, credentials_reply({{"PASS", canary}}, 300));
        EXPECT_GE(send({"http://127.0.0.1:" + std::to_string(gone) + "/gone"}).status, 500);
    }
    EXPECT_NE(metrics().find(R"(korvel_velder_credential_injections_total{application_protocol="http",success="failure"})"),
              std::string::npos);

    if (metadata_reachable) {
        // The STS assessment rides on the control plane calls once gathered;
        // a stream without it is ended so that the agent gathers again.
        const auto sts_sent = [&] {
            for (const auto& call : fake.commander().calls())
                if (call.request.find("stsGetCallerIdentity") != std::string::npos) return true;
            return false;
        };
        EXPECT_TRUE(eventually(
            [&] {
                if (sts_sent()) return true;
                if (auto stream = fake.commander().next_stream(0ms)) stream->finish(::grpc::StatusCode::UNAVAILABLE, "again");
                return false;
            },
            90s, 200ms));
        EXPECT_FALSE(ecs->requests("GET", metadata::kEcsRelativeUri).empty());
    }

    // Everything the agent said to anyone but the servers.
    std::vector<std::pair<std::string, std::string>> said;
    said.emplace_back("/metrics", metrics());
    said.emplace_back("/health", curl("GET", agent->service_port(), "/health").body);
    for (const auto& batch : reported_events()) said.emplace_back("events", batch);
    for (const auto& answer : answers) said.emplace_back("an answer to the workload", answer);
    EXPECT_EQ(agent->stop(), std::optional<int>(0));
    for (const auto& call : fake.commander().calls()) said.emplace_back("a call to " + call.method, call.request);
    said.emplace_back("standard error", agent->stderr_text());
    rotate_into_gzip(agent->log_dir());
    std::vector<std::string> files;
    const std::string logs = all_logs(agent->log_dir(), files);
    agent.reset();
    EXPECT_NE(std::find(files.begin(), files.end(), "log.2.gz"), files.end());
    EXPECT_NE(logs.find(" TRACE "), std::string::npos) << "the log is not at trace level";
    said.emplace_back("the log files", logs);
    for (const auto& [where, text] : said) {
        const auto at = text.find(canary);
        EXPECT_EQ(at, std::string::npos) << "the canary leaks into " << where << ": ..."
                                         << text.substr(at < 300 ? 0 : at - 300, 600);
    }
}

}  // namespace
}  // namespace velder::e2e
