// The built agent gathers its assessment from fake metadata services at the
// real link-local addresses (on this program's private loopback, see
// main.cpp) and sends it with its command stream and its GetConfiguration
// calls; its debug-level log holds none of the fakes' secrets. A request
// through its proxy carries the host record of the namespace it runs in.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "agent_against_fake.hpp"
#include "assessment/records_platform.hpp"
#include "json/json.hpp"
#include "korvel/zarv_commander.pb.h"
#include "net/base64.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"
#include "support/metadata_fakes.hpp"
#include "support/temp_dir.hpp"

namespace velder::e2e {
namespace {

using namespace std::chrono_literals;
using fakecp::FakeControlPlane;
using fakecp::Rpc;
namespace metadata = support::metadata;

// The agent assessment a GetCommands or GetConfiguration request carries,
// as the control plane reads it (the EC2 members sit flattened in "aws").
std::optional<boost::json::object> carried_assessment(const std::string& request_text) {
    boost::system::error_code error;
    const auto wrapper = boost::json::parse(request_text, error);
    if (error || !wrapper.is_object() || !wrapper.as_object().contains("agent_assessment")) return std::nullopt;
    const auto* text = wrapper.as_object().at("agent_assessment").if_string();
    if (text == nullptr) return std::nullopt;
    auto inner = boost::json::parse(*text, error);
    if (error || !inner.is_object()) return std::nullopt;
    return std::move(inner.as_object());
}

// The member `key` of `parent` when it is an object.
const boost::json::object* object_at(const boost::json::object& parent, std::string_view key) {
    const auto* value = parent.if_contains(key);
    return value == nullptr ? nullptr : value->if_object();
}

std::string text_at(const boost::json::object& parent, std::string_view key) {
    const auto* value = parent.if_contains(key);
    const auto* text = value == nullptr ? nullptr : value->if_string();
    return text == nullptr ? std::string() : std::string(*text);
}

std::optional<assessment::StsGetCallerIdentityRequestParameters> sts_of(const boost::json::object& agent) {
    const auto* aws = object_at(agent, "aws");
    const auto* sts = aws == nullptr ? nullptr : object_at(*aws, "stsGetCallerIdentity");
    if (sts == nullptr) return std::nullopt;
    auto read = json::from_text<assessment::StsGetCallerIdentityRequestParameters>(boost::json::serialize(*sts));
    if (!read) return std::nullopt;
    return std::move(*read);
}

struct Opened {
    std::shared_ptr<fakecp::CommandStream> stream;
    std::string request_text;
    boost::json::object agent;
};

class AgentAssessmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
        std::string why;
        if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace here: " << why;
        ASSERT_TRUE(metadata::add_metadata_addresses());
    }

    // An agent of `model` whose command stream carries an assessment that
    // satisfies `complete`. Its metadata requests get 30 s in place of their
    // production limits of tens to hundreds of milliseconds, which a loaded
    // machine may miss. Should a part be missing all the same, the stream is
    // ended (the agent gathers again, as its gates allow, for the next one),
    // and an agent that sends no complete assessment for a while gives way to
    // a fresh one.
    std::optional<Opened> agent_sending(const std::string& model, const std::map<std::string, std::string>& env,
                                        const std::function<bool(const boost::json::object&)>& complete) {
        std::string last;
        auto agent_env = env;
        agent_env.emplace(metadata::kTimeLimitVariable, metadata::kLongTimeLimitMs);
        for (int run = 0; run < 4; ++run) {
            agent.emplace(fake, std::vector<std::string>{"--velder-deployment-model", model, "--log-level", "debug"},
                          agent_env);
            const auto deadline = std::chrono::steady_clock::now() + 45s;
            while (std::chrono::steady_clock::now() < deadline) {
                auto stream = fake.commander().next_stream(45s);
                if (!stream) break;
                Opened opened{stream, stream->call().request_as<korvel::CommandRequest>().agent_assessment(), {}};
                auto carried = carried_assessment(opened.request_text);
                if (!carried) {
                    ADD_FAILURE() << "unreadable assessment: " << opened.request_text;
                    return std::nullopt;
                }
                opened.agent = std::move(*carried);
                last = opened.request_text;
                if (complete(opened.agent)) return opened;
                stream->finish(::grpc::StatusCode::UNAVAILABLE, "again");
            }
            const std::string log = agent->log();
            EXPECT_EQ(agent->stop(), std::optional<int>(0)) << agent->stderr_text();
            agent.reset();
            if (run == 3) {
                ADD_FAILURE() << "no complete assessment arrived; the last: " << last << "\nthe last agent's log ends:\n"
                              << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // A GET_CONFIGURATION prompt on `opened`: the call carries the same text.
    void expect_configuration_carries(const Opened& opened) {
        korvel::CommandResponse prompt;
        prompt.set_command(korvel::GET_CONFIGURATION);
        ASSERT_TRUE(opened.stream->push(prompt));
        ASSERT_TRUE(fake.commander().wait_for_calls(Rpc::GetConfiguration, 1, 10s));
        const auto calls = fake.commander().calls(Rpc::GetConfiguration);
        EXPECT_EQ(calls.back().request_as<korvel::ConfigurationRequest>().agent_assessment(), opened.request_text);
    }

    // None of `secrets` in the agent's log or its standard error.
    void expect_log_holds_none_of(const std::vector<std::string>& secrets) {
        const std::string log = agent->log() + agent->stderr_text();
        EXPECT_NE(log.find(" DEBUG "), std::string::npos) << "the log is not at debug level";
        for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    }

    void TearDown() override {
        if (agent) EXPECT_EQ(agent->stop(), std::optional<int>(0)) << agent->stderr_text();
    }

    FakeControlPlane fake;
    std::optional<AgentAgainstFake> agent;
};

TEST_F(AgentAssessmentTest, VmOnAwsSendsTheIdentityDocumentAndSignedStsParameters) {
    auto imds = fakecp::HttpsServer::plain_http(metadata::kImdsAddress, 80);
    metadata::serve_aws_imds(imds);
    imds.start();
    auto opened = agent_sending("vm", {}, [](const boost::json::object& a) {
        const auto* aws = object_at(a, "aws");
        return aws != nullptr && aws->contains("instanceIdentityDocument") && sts_of(a).has_value();
    });
    ASSERT_TRUE(opened);
    const auto& aws = *object_at(opened->agent, "aws");
    EXPECT_EQ(text_at(aws, "instanceIdentityDocument"), net::base64_encode(std::string_view(metadata::kEc2Document)));
    EXPECT_EQ(text_at(aws, "instanceIdentityDocumentSignature"), metadata::kEc2Signature);
    const auto sts = sts_of(opened->agent);
    EXPECT_EQ(sts->region, "eu-central-1");
    EXPECT_TRUE(metadata::sts_signature_verifies(*sts));
    EXPECT_TRUE(opened->agent.at("azure").is_null());
    expect_configuration_carries(*opened);

    EXPECT_TRUE(agent->wait_for_log("Detected AWS platform.", 1, 10s)) << agent->log();
    expect_log_holds_none_of({metadata::kImdsToken, metadata::kEc2Signature, metadata::kRoleSecret,
                              metadata::kRoleToken, sts->headers.at("authorization")});
}

TEST_F(AgentAssessmentTest, VmOnAzureSendsTheAttestedDocumentForTheNonceTheServiceSaw) {
    auto imds = fakecp::HttpsServer::plain_http(metadata::kImdsAddress, 80);
    metadata::serve_azure_imds(imds);
    imds.start();
    auto opened = agent_sending("vm", {}, [](const boost::json::object& a) {
        const auto* azure = object_at(a, "azure");
        return azure != nullptr && object_at(*azure, "attested_document") != nullptr;
    });
    ASSERT_TRUE(opened);
    const auto& document = *object_at(*object_at(opened->agent, "azure"), "attested_document");
    const std::string nonce = text_at(document, "nonce");
    const std::string signature = text_at(document, "signature");
    EXPECT_EQ(text_at(document, "encoding"), "pkcs7");
    EXPECT_EQ(nonce.size(), 10u);
    EXPECT_EQ(signature, metadata::kAzureSignaturePrefix + nonce);
    bool seen = false;
    for (const auto& request : imds.requests("GET", "/metadata/attested/document"))
        seen = seen || request.target.find("nonce=" + nonce + "&") != std::string::npos;
    EXPECT_TRUE(seen) << nonce;
    EXPECT_TRUE(opened->agent.at("aws").is_null());
    expect_configuration_carries(*opened);

    expect_log_holds_none_of({signature});
}

TEST_F(AgentAssessmentTest, EcsFargateSignsStsWithTheContainerCredentials) {
    auto ecs = fakecp::HttpsServer::plain_http(metadata::kEcsAddress, 80);
    metadata::serve_ecs_credentials(ecs);
    ecs.start();
    auto opened = agent_sending(
        "ecs_fargate",
        {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", metadata::kEcsRelativeUri}, {"AWS_REGION", "us-west-2"}},
        [](const boost::json::object& a) { return sts_of(a).has_value(); });
    ASSERT_TRUE(opened);
    const auto sts = *sts_of(opened->agent);
    EXPECT_EQ(sts.region, "us-west-2");
    EXPECT_EQ(sts.headers.at("x-amz-security-token"), metadata::kRoleToken);
    EXPECT_TRUE(metadata::sts_signature_verifies(sts));
    EXPECT_FALSE(object_at(opened->agent, "aws")->contains("instanceIdentityDocument"));
    EXPECT_FALSE(ecs.requests("GET", metadata::kEcsRelativeUri).empty());
    expect_configuration_carries(*opened);

    expect_log_holds_none_of({metadata::kRoleSecret, metadata::kRoleToken, sts.headers.at("authorization")});
}

// The host facts the agent reads, each made up here: the serial, the machine
// id and the sensor CLI are files bound over the system's for the agent
// alone, the host name is that of its own UTS namespace, and the interfaces
// are those of this program's network namespace, where a veth pair is made.
struct HostFacts {
    static constexpr const char* kHostname = "velder-e2e-host";
    static constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";
    static constexpr const char* kSerial = "VELDER-SERIAL-0042";
    static constexpr const char* kSensorId = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

    HostFacts() {
        write(dir.path() / "product_serial", std::string(kSerial) + "\n");
        write(dir.path() / "machine-id", std::string(kMachineId) + "\n");
        // Answers only the agent-id query, with the id in upper case.
        const auto cli = dir.path() / "falconctl";
        write(cli, "#!/bin/sh\n[ \"$*\" = \"-g --aid\" ] || exit 3\necho 'aid=\"0A1B2C3D4E5F60718293A4B5C6D7E8F9\".'\n");
        std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
        view.tmpfs = {"/opt", "/sys/class"};
        view.binds = {{cli, "/opt/CrowdStrike/falconctl"},
                      {dir.path() / "product_serial", "/sys/class/dmi/id/product_serial"},
                      {dir.path() / "machine-id", "/etc/machine-id"}};
        view.hostname = kHostname;
    }

    static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

    // Only inside the namespace this program made (main.cpp).
    static bool add_interfaces() {
        return std::system("ip link del vhost0 2>/dev/null; "
                           "ip link add vhost0 address 02:56:4c:44:52:01 type veth "
                           "peer name vhost1 address 02:56:4c:44:52:02 && "
                           "ip addr add 10.77.0.1/24 dev vhost0 && ip -6 addr add fd00:77::1/64 dev vhost0 nodad && "
                           "ip link set vhost0 up && ip link set vhost1 up") == 0;
    }

    support::TempDir dir;
    fakecp::PrivateHostView view;
};

std::vector<std::string> texts_at(const boost::json::object& parent, std::string_view key) {
    std::vector<std::string> out;
    const auto* value = parent.if_contains(key);
    if (value == nullptr || !value->is_array()) return out;
    for (const auto& item : value->as_array()) {
        if (item.is_string()) out.emplace_back(item.as_string());
    }
    return out;
}

// The host record of a workload assessment text checked against the facts
// made up for the namespace.
void expect_namespace_host_record(const std::string& workload) {
    boost::system::error_code error;
    const auto parsed = boost::json::parse(workload, error);
    ASSERT_FALSE(error) << workload;
    ASSERT_TRUE(parsed.is_object()) << workload;
    const auto* host = object_at(parsed.as_object(), "host");
    ASSERT_NE(host, nullptr) << workload;

    EXPECT_EQ(text_at(*host, "hostname"), HostFacts::kHostname);
    EXPECT_EQ(text_at(*host, "machineId"), HostFacts::kMachineId);
    EXPECT_EQ(text_at(*host, "systemSerialNumber"), HostFacts::kSerial);
    const auto* sensors = object_at(*host, "sensors");
    const auto* falcon = sensors == nullptr ? nullptr : object_at(*sensors, "crowdStrike");
    ASSERT_NE(falcon, nullptr) << workload;
    EXPECT_EQ(text_at(*falcon, "agentId"), HostFacts::kSensorId);

    // Both ends of the pair, in index order; loopback left out.
    const auto* nics = host->if_contains("networkInterfaces");
    ASSERT_TRUE(nics != nullptr && nics->is_array()) << workload;
    std::vector<std::string> names;
    for (const auto& nic : nics->as_array()) names.push_back(text_at(nic.as_object(), "name"));
    EXPECT_EQ(names, (std::vector<std::string>{"vhost1", "vhost0"})) << workload;
    for (const auto& nic : nics->as_array()) {
        const auto& record = nic.as_object();
        if (text_at(record, "name") != "vhost0") continue;
        EXPECT_EQ(text_at(record, "macAddress"), "02:56:4c:44:52:01");
        EXPECT_EQ(texts_at(record, "ipv4Addresses"), std::vector<std::string>{"10.77.0.1"});
        const auto v6 = texts_at(record, "ipv6Addresses");
        EXPECT_NE(std::find(v6.begin(), v6.end(), "fd00:77::1"), v6.end()) << workload;
    }
}

// A plain request and a decrypted CONNECT through the agent's proxy: the
// directive requests (GetPolicy) and the certificate request of the tunnel
// (GetCertificate) carry the same workload assessment with the namespace's
// host record, and the same agent assessment, each in its own field.
TEST_F(AgentAssessmentTest, VmProxiedRequestsCarryTheNamespacesHostRecord) {
    HostFacts facts;
    ASSERT_TRUE(HostFacts::add_interfaces());
    // Every directive asks for the client's tunnels to be decrypted; the
    // fake signs the agent's certificate requests.
    fake.commander().set_responder(Rpc::GetPolicy, [](const fakecp::GrpcCall&) {
        return FakeControlPlane::policy_reply(
            R"({"version":"1.0.0","id":"d-host","issuedAt":"t0","expirationTime":"t1",)"
            R"("clientWorkload":{"id":"cw","name":"client","tls":true},"targetWorkload":{"action":"forward"}})",
            300);
    });
    agent.emplace(fake, std::vector<std::string>{"--velder-deployment-model", "vm", "--log-level", "debug"},
                  std::map<std::string, std::string>{}, facts.view);
    ASSERT_TRUE(agent->wait_for_health("Healthy", 60s)) << agent->health() << "\n" << agent->log();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(agent->proxy_port());

    const auto proxied = run({"curl", "-s", "-o", "/dev/null", "-m", "60", "-x", proxy, "http://db.velder.test/x"},
                             clean_environment({}));
    ASSERT_TRUE(fake.commander().wait_for_calls(Rpc::GetPolicy, 1, 30s)) << proxied.err << agent->log();
    const auto plain = fake.commander().calls(Rpc::GetPolicy).front().request_as<korvel::PolicyRequest>();
    expect_namespace_host_record(plain.workload_assessment());

    // The tunnel's handshake needs the certificate the fake issues for the
    // agent's request; what follows it inside the tunnel does not matter.
    const auto tunnelled = run({"curl", "-s", "-o", "/dev/null", "-m", "60", "--cacert", fake.ca_file().string(),
                                "-x", proxy, "https://db.velder.test/x"},
                               clean_environment({}));
    ASSERT_TRUE(fake.commander().wait_for_calls(Rpc::GetCertificate, 1, 30s)) << tunnelled.err << agent->log();
    const auto certificate =
        fake.commander().calls(Rpc::GetCertificate).front().request_as<korvel::CertificateRequest>();
    // The tunnel's own directive request, the one with its target's port.
    std::optional<korvel::PolicyRequest> tunnel;
    for (const auto& call : fake.commander().calls(Rpc::GetPolicy)) {
        auto request = call.request_as<korvel::PolicyRequest>();
        if (request.client_request().find("\"targetPort\":443") != std::string::npos) tunnel = std::move(request);
    }
    ASSERT_TRUE(tunnel.has_value()) << agent->log();

    expect_namespace_host_record(certificate.workload_assessment());
    EXPECT_EQ(certificate.workload_assessment(), tunnel->workload_assessment());
    EXPECT_EQ(certificate.agent_assessment(), tunnel->agent_assessment());
    EXPECT_EQ(certificate.client_request(), tunnel->client_request());
    // The agent's own record holds no host part.
    boost::system::error_code error;
    const auto agent_record = boost::json::parse(certificate.agent_assessment(), error);
    ASSERT_FALSE(error) << certificate.agent_assessment();
    ASSERT_TRUE(agent_record.is_object()) << certificate.agent_assessment();
    EXPECT_EQ(text_at(agent_record.as_object(), "velder_version"), "1.25.3544");
    EXPECT_FALSE(agent_record.as_object().contains("host")) << certificate.agent_assessment();
    EXPECT_NE(certificate.certificate_signing_request().find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
}

}  // namespace
}  // namespace velder::e2e
