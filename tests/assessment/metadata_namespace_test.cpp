// The gathering against fake metadata services at their real addresses:
// the test re-runs itself in private network and mount namespaces, puts
// 169.254.169.254 and 169.254.170.2 on the namespace's loopback, serves
// IMDSv2, Azure IMDS and the ECS credentials endpoint there on port 80, and
// gives the host a machine id and a sensor CLI of its own.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <date/date.h>

#include "assessment/assessment_test_support.hpp"
#include "assessment/gathering.hpp"
#include "assessment/sts.hpp"
#include "json/json.hpp"
#include "logging/capture.hpp"
#include "net/base64.hpp"
#include "signing/signer.hpp"
#include "support/fake_control_plane/https_server.hpp"
#include "support/fake_control_plane/process.hpp"
#include "support/metadata_fakes.hpp"

namespace velder::assessment {
namespace {

using namespace std::chrono_literals;
namespace metadata = support::metadata;

constexpr const char* kChildVariable = "VELDER_METADATA_NAMESPACE_CHILD";

void write_file(const std::filesystem::path& path, const std::string& text, bool executable = false) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Inside the namespaces: addresses, machine id and sensor CLI.
void prepare_namespace() {
    ASSERT_TRUE(metadata::add_metadata_addresses());
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("velder-ns-host-" + std::to_string(::getpid()));
    write_file(dir / "machine-id", "  0123456789abcdef0123456789abcdef\n");
    ASSERT_EQ(::mount((dir / "machine-id").c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, nullptr), 0);
    write_file("/opt/CrowdStrike/falconctl", "#!/bin/sh\necho 'aid=\"0C4C6BC7A303428B9AEABB50D3722457\".'\n", true);
}

void aws_vm_gathering() {
    auto imds = fakecp::HttpsServer::plain_http(metadata::kImdsAddress, 80);
    imds.start();
    metadata::serve_aws_imds(imds);

    runtime::Runtime rt({.worker_threads = 2});
    types::AssessmentSettings settings;
    settings.velder_deployment_model = types::VelderDeploymentModel::Vm;
    logging::CapturedLines log(logging::Level::debug);
    const net::SocketAddress client{net::Ipv4Address{127, 0, 0, 1}, 40000};
    test::LongMetadataTimeLimit long_limit;
    auto state = std::make_shared<PlatformState>(kMetadataHost, kMetadataHost, settings.velder_deployment_model);
    test::run(rt, determine_platform(state));
    auto gatherer = new_assessment_gatherer(kMetadataHost, kMetadataHost, state);
    const Assessments pair = test::run(rt, gather_assessments(client, gatherer, new_assessment_cache(), settings, {}));

    EXPECT_TRUE(log.has_message("Detected AWS platform."));
    ASSERT_TRUE(pair.agent_assessment.aws);
    const auto& aws = *pair.agent_assessment.aws;
    ASSERT_TRUE(aws.ec2);
    EXPECT_EQ(aws.ec2->instance_identity_document, net::base64_encode(std::string_view(metadata::kEc2Document)));
    EXPECT_EQ(aws.ec2->instance_identity_document_signature, metadata::kEc2Signature);
    ASSERT_TRUE(aws.sts_get_caller_identity);
    EXPECT_TRUE(metadata::sts_signature_verifies(*aws.sts_get_caller_identity));
    ASSERT_TRUE(pair.workload_assessment && pair.workload_assessment->host);
    const auto& host = *pair.workload_assessment->host;
    EXPECT_EQ(host.machine_id, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(host.sensors && host.sensors->crowdstrike);
    EXPECT_EQ(host.sensors->crowdstrike->agent_id, "0c4c6bc7a303428b9aeabb50d3722457");
    ASSERT_TRUE(host.network_interfaces);
    for (const auto& nic : *host.network_interfaces) EXPECT_NE(nic.name, "lo");
    // No secret of the fakes in any log line.
    for (const auto& line : log.lines()) {
        for (const char* secret : {metadata::kImdsToken, metadata::kRoleSecret, metadata::kRoleToken, metadata::kEc2Signature})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

void azure_and_ecs_gathering() {
    auto imds = fakecp::HttpsServer::plain_http(metadata::kImdsAddress, 80);
    imds.start();
    metadata::serve_azure_imds(imds);
    auto ecs = fakecp::HttpsServer::plain_http(metadata::kEcsAddress, 80);
    ecs.start();
    metadata::serve_ecs_credentials(ecs);

    runtime::Runtime rt({.worker_threads = 2});
    test::LongMetadataTimeLimit long_limit;
    {
        types::AssessmentSettings settings;
        settings.velder_deployment_model = types::VelderDeploymentModel::VirtualAppliance;
        auto state = std::make_shared<PlatformState>(kMetadataHost, kMetadataHost, settings.velder_deployment_model);
        test::run(rt, determine_platform(state));
        auto gatherer = new_assessment_gatherer(kMetadataHost, kMetadataHost, state);
        const AgentAssessment agent =
            test::run(rt, gather_agent_assessment(gatherer, new_assessment_cache(), settings, {}));
        ASSERT_TRUE(agent.azure);
        const auto& doc = agent.azure->attested_document;
        EXPECT_EQ(doc.attested_metadata.signature, metadata::kAzureSignaturePrefix + doc.nonce);
        EXPECT_EQ(doc.nonce.size(), 10u);
    }
    {
        imds.stop();  // no instance metadata in the container
        types::AssessmentSettings settings;
        settings.velder_deployment_model = types::VelderDeploymentModel::EcsFargate;
        settings.aws_environment_vars.aws_container_credentials_relative_url = metadata::kEcsRelativeUri;
        settings.aws_environment_vars.aws_region = "us-west-2";
        auto state = std::make_shared<PlatformState>(kMetadataHost, kMetadataHost, settings.velder_deployment_model);
        auto gatherer = new_assessment_gatherer(kMetadataHost, kMetadataHost, state);
        const AgentAssessment agent =
            test::run(rt, gather_agent_assessment(gatherer, new_assessment_cache(), settings, {}));
        ASSERT_TRUE(agent.aws && agent.aws->sts_get_caller_identity);
        EXPECT_FALSE(agent.aws->ec2);
        EXPECT_EQ(agent.aws->sts_get_caller_identity->region, "us-west-2");
        EXPECT_TRUE(metadata::sts_signature_verifies(*agent.aws->sts_get_caller_identity));
        EXPECT_FALSE(agent.azure);
    }
}

void run_in_namespace(const char* name) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    if (fakecp::run_process({"unshare", "--net", "--mount", "--propagation", "private", "true"}).exit_code != 0) {
        GTEST_SKIP() << "no private network namespace available";
    }
    auto child = fakecp::run_process({"unshare", "--net", "--mount", "--propagation", "private", "/usr/bin/env",
                                      std::string(kChildVariable) + "=1", self,
                                      std::string("--gtest_filter=MetadataNamespace.") + name},
                                     120s);
    EXPECT_FALSE(child.timed_out);
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

TEST(MetadataNamespace, AwsVmGathersIdentityStsAndHost) {
    if (std::getenv(kChildVariable) == nullptr) return run_in_namespace("AwsVmGathersIdentityStsAndHost");
    prepare_namespace();
    aws_vm_gathering();
}

TEST(MetadataNamespace, AzureAndEcsFargate) {
    if (std::getenv(kChildVariable) == nullptr) return run_in_namespace("AzureAndEcsFargate");
    prepare_namespace();
    azure_and_ecs_gathering();
}

}  // namespace
}  // namespace velder::assessment
