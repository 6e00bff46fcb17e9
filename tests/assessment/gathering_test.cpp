#include "assessment/gathering.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "assessment/assessment_test_support.hpp"
#include "assessment/host_gathering.hpp"
#include "assessment/kerberos.hpp"
#include "logging/capture.hpp"
#include "net/base64.hpp"
#include "testing/host_assessment_samples.hpp"
#include "testing/mock_cloud_assessment_gathering.hpp"

namespace velder::assessment {
namespace {

using namespace std::chrono_literals;
using testing::ready;
using types::VelderDeploymentModel;

class GatheringTest : public ::testing::Test {
protected:
    AgentAssessment gather(std::shared_ptr<AssessmentGatherer> gatherer, types::AssessmentSettings settings) {
        return test::run(rt, gather_agent_assessment(std::move(gatherer), cache, std::move(settings), seams));
    }

    runtime::Runtime rt{{.worker_threads = 2}};
    test::ManualClocks clocks;
    AssessmentCache cache = new_assessment_cache(clocks.wall_clock());
    std::shared_ptr<testing::MockAwsAssessmentGathering> aws = std::make_shared<testing::MockAwsAssessmentGathering>();
    std::shared_ptr<testing::MockAzureAssessmentGathering> azure =
        std::make_shared<testing::MockAzureAssessmentGathering>();
    std::shared_ptr<testing::MockKerberosAssessmentGathering> kerberos =
        std::make_shared<testing::MockKerberosAssessmentGathering>();
    GatheringSeams seams{aws, azure, kerberos, nullptr};
};

types::AssessmentSettings settings_for(std::optional<VelderDeploymentModel> model) {
    types::AssessmentSettings s;
    s.velder_deployment_model = model;
    return s;
}

TEST_F(GatheringTest, NoPlatformNoKerberosGivesTheBaseRecordWithoutLogLines) {
    logging::CapturedLines log(logging::Level::info);
    auto agent = gather(test::gatherer_on(std::nullopt, clocks, VelderDeploymentModel::Vm), settings_for(VelderDeploymentModel::Vm));
    EXPECT_EQ(serialize_agent_assessment(agent), serialize_agent_assessment(base_agent_assessment()));
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(GatheringTest, Ec2IsFetchedOnceThenServedFromTheCache) {
    auto gatherer = test::gatherer_on(Platform::Aws, clocks, std::nullopt);
    aws->expect_fetch_aws_ec2_metadata().once().will(
        [] { return ready(Boxed<AwsEc2Metadata>(AwsEc2Metadata{"ZG9j", "sig"})); });
    logging::CapturedLines log(logging::Level::info);
    auto first = gather(gatherer, settings_for(std::nullopt));
    ASSERT_TRUE(first.aws && first.aws->ec2);
    EXPECT_FALSE(first.aws->sts_get_caller_identity);  // no model: no STS step
    EXPECT_TRUE(log.has_message("Getting AWS EC2 metadata."));
    log.clear();
    clocks.advance(3599s);
    auto second = gather(gatherer, settings_for(std::nullopt));
    EXPECT_EQ(second.aws, first.aws);
    EXPECT_TRUE(log.messages().empty());
    aws->checkpoint();
}

TEST_F(GatheringTest, FailuresAreLoggedOnceAndGatedWithBackoff) {
    auto gatherer = test::gatherer_on(Platform::Aws, clocks, std::nullopt);
    aws->expect_fetch_aws_ec2_metadata().times(2).will(
        [] { return ready(Boxed<AwsEc2Metadata>(boxed("Failed to get AWS EC2 assessment: boom"))); });
    logging::CapturedLines log(logging::Level::info);
    auto agent = gather(gatherer, settings_for(std::nullopt));
    EXPECT_FALSE(agent.aws);
    EXPECT_TRUE(log.has_message("Unable to get AWS EC2 assessment: Failed to get AWS EC2 assessment: boom"));
    log.clear();
    clocks.advance(999ms);
    gather(gatherer, settings_for(std::nullopt));  // not due: silent, no call
    EXPECT_TRUE(log.messages().empty());
    clocks.advance(1ms);
    gather(gatherer, settings_for(std::nullopt));  // due again: second call
    clocks.advance(1999ms);
    gather(gatherer, settings_for(std::nullopt));  // the delay is 2 s now
    aws->checkpoint();
}

TEST_F(GatheringTest, AzureStepRunsOnlyForItsModelsAndCachesTheNonce) {
    auto gatherer = test::gatherer_on(Platform::Azure, clocks, VelderDeploymentModel::Kubernetes);
    azure->expect_fetch_azure_metadata().once().will([] {
        return ready(Boxed<AzureAttestedDocument>(AzureAttestedDocument{{{"enc", "sig"}, "1234567890"}}));
    });
    auto none = gather(gatherer, settings_for(std::nullopt));
    EXPECT_FALSE(none.azure);
    auto first = gather(gatherer, settings_for(VelderDeploymentModel::Kubernetes));
    auto second = gather(gatherer, settings_for(VelderDeploymentModel::Kubernetes));
    ASSERT_TRUE(first.azure);
    EXPECT_EQ(first.azure->attested_document.nonce, "1234567890");
    EXPECT_EQ(second.azure, first.azure);
    EXPECT_FALSE(first.aws);
    azure->checkpoint();
}

std::string document_expiring_at(const std::string& expires_at) {
    return net::base64_encode(std::string_view("{\"expiresAt\":" + expires_at + "}"));
}

TEST_F(GatheringTest, KerberosDocumentIsCachedUntilItsOwnExpiry) {
    auto gatherer = test::gatherer_on(std::nullopt, clocks, std::nullopt);
    types::AssessmentSettings settings;
    settings.kerberos_attestation_enabled = true;
    settings.mostrin_url = *net::Url::parse("https://mostrin.korvel.test/");
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(clocks.wall->time_since_epoch()) + 100s;
    kerberos->expect_get().once().returns(
        testing::KerberosGetResult(KerberosAssessment{document_expiring_at(std::to_string(expires.count())), "ks"}));
    auto first = gather(gatherer, settings);
    ASSERT_TRUE(first.korvel_zarv && first.korvel_zarv->kerberos);
    clocks.advance(99s);
    EXPECT_EQ(gather(gatherer, settings).korvel_zarv, first.korvel_zarv);
    kerberos->checkpoint();
    // Without a Mostrin URL nothing is asked.
    types::AssessmentSettings no_url;
    no_url.kerberos_attestation_enabled = true;
    EXPECT_EQ(serialize_agent_assessment(gather(gatherer, no_url)), serialize_agent_assessment(base_agent_assessment()));
}

TEST_F(GatheringTest, KerberosDocumentWithoutReadableExpiryIsUsedButNotCached) {
    auto gatherer = test::gatherer_on(std::nullopt, clocks, std::nullopt);
    types::AssessmentSettings settings;
    settings.kerberos_attestation_enabled = true;
    settings.mostrin_url = *net::Url::parse("https://mostrin.korvel.test/");
    kerberos->expect_get().times(2).will(
        [] { return testing::KerberosGetResult(KerberosAssessment{document_expiring_at("1.5"), "ks"}); });
    logging::CapturedLines log(logging::Level::info);
    EXPECT_TRUE(gather(gatherer, settings).korvel_zarv->kerberos);
    EXPECT_TRUE(log.has_message(
        "Failed to write Kerberos attestation data to cache: Retrieving expiration from Kerberos attestation document "
        "failed, skipping attestation-document caching: No field 'expiresAt' in decoded JSON"));
    EXPECT_TRUE(gather(gatherer, settings).korvel_zarv->kerberos);  // asked again
    kerberos->checkpoint();
}

TEST(KerberosExpiry, ReadsOnlyIntegersThatFitTheWallClock) {
    struct Case {
        std::string document;
        bool readable;
    };
    const Case cases[] = {
        {document_expiring_at("1700000000"), true},
        {document_expiring_at("\"1700000000\""), false},
        {document_expiring_at("null"), false},
        {net::base64_encode(std::string_view("[1]")), false},
        {"e30", false},  // "{}" without its padding
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kerberos_document_expiry(KerberosAssessment{c.document, ""}).has_value(), c.readable) << c.document;
    }
    EXPECT_FALSE(kerberos_expiry_instant(-1));
    EXPECT_FALSE(kerberos_expiry_instant(INT64_MAX));
    EXPECT_TRUE(kerberos_expiry_instant(0));
}

TEST_F(GatheringTest, VmWorkloadCarriesTheHostRecordAndTheAgentsCloudParts) {
    auto gatherer = test::gatherer_on(Platform::Aws, clocks, VelderDeploymentModel::Kubernetes);
    aws->expect_fetch_aws_ec2_metadata().will(
        [] { return ready(Boxed<AwsEc2Metadata>(AwsEc2Metadata{"ZG9j", "secret-signature"})); });
    auto host = testing::sample_host_assessment_gathering();
    std::shared_ptr<HostAssessmentGathering> host_seam(std::move(host));
    seams.host = host_seam;
    // kubernetes: no host record.
    auto k8s = test::run(rt, gather_assessments(std::nullopt, gatherer, cache, settings_for(VelderDeploymentModel::Kubernetes), seams));
    ASSERT_TRUE(k8s.workload_assessment);
    EXPECT_FALSE(k8s.workload_assessment->host);
    EXPECT_EQ(k8s.workload_assessment->aws, k8s.agent_assessment.aws);

    logging::CapturedLines log(logging::Level::debug);
    auto vm = test::run(rt, gather_assessments(std::nullopt, test::gatherer_on(Platform::Aws, clocks, VelderDeploymentModel::Vm),
                                               cache, settings_for(VelderDeploymentModel::Vm), seams));
    ASSERT_TRUE(vm.workload_assessment && vm.workload_assessment->host);
    EXPECT_EQ(vm.workload_assessment->host->hostname, "myserver");
    // The debug line shows the pair with its signature hidden.
    bool seen = false;
    for (const auto& m : log.messages()) {
        if (!m.starts_with("assessment: ")) continue;
        seen = true;
        EXPECT_EQ(m.find("secret-signature"), std::string::npos) << m;
        EXPECT_NE(m.find("***REDACTED***"), std::string::npos) << m;
    }
    EXPECT_TRUE(seen);
}

// Without waiting, the gathering gives exactly what the awaited one would
// while every step can answer from its cache or is held back by its gate,
// and none as soon as a step would fetch, a platform determination is due or
// debug logging is on.
TEST_F(GatheringTest, GatheringNowAnswersOnlyWhatTheAwaitedGatheringWouldWithoutWaiting) {
    logging::CapturedLines log(logging::Level::info);
    auto gatherer = test::gatherer_on(Platform::Aws, clocks, VelderDeploymentModel::Vm);
    aws->expect_fetch_aws_ec2_metadata().will(
        [] { return ready(Boxed<AwsEc2Metadata>(AwsEc2Metadata{"ZG9j", "sig"})); });
    seams.host = testing::sample_host_assessment_gathering();
    auto settings = settings_for(VelderDeploymentModel::Vm);
    settings.process_id_enabled = true;
    const net::SocketAddress client{net::Ipv4Address{10, 0, 0, 7}, 40000};

    EXPECT_FALSE(gather_assessments_now(client, *gatherer, cache, settings)) << "EC2 and the host are to be fetched";
    // The STS step fails (nothing answers on the dead host): its gate holds
    // it back for a second.
    const auto awaited = test::run(rt, gather_assessments(client, gatherer, cache, settings, seams));
    ASSERT_TRUE(awaited.agent_assessment.aws && awaited.workload_assessment && awaited.workload_assessment->host);
    auto now = gather_assessments_now(client, *gatherer, cache, settings);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, awaited);

    log.clear();
    log_gathered_now(settings, client);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Getting process assessment for 10.0.0.7:40000",
                                                        std::string(kProcessUnsupported)}));
    {
        logging::CapturedLines debug(logging::Level::debug);
        EXPECT_FALSE(gather_assessments_now(client, *gatherer, cache, settings));
    }
    clocks.advance(1s);
    EXPECT_FALSE(gather_assessments_now(client, *gatherer, cache, settings)) << "the STS step is due again";

    // Off any platform: nothing to ask until the next determination is due.
    auto nowhere = test::gatherer_on(std::nullopt, clocks, std::nullopt);
    const auto base = test::run(rt, gather_assessments(client, nowhere, cache, settings_for(std::nullopt), seams));
    now = gather_assessments_now(client, *nowhere, cache, settings_for(std::nullopt));
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, base);
    clocks.advance(61s);
    EXPECT_FALSE(gather_assessments_now(client, *nowhere, cache, settings_for(std::nullopt)));
    aws->checkpoint();
}

// A trace stands in for a gathering: it must hold only while a gathering
// would give the same, and stop holding at any change of what the gathering
// reads, made on any thread or by the passing of time.
TEST_F(GatheringTest, TraceHoldsOnlyWhileAGatheringWouldGiveTheSame) {
    auto gatherer = test::gatherer_on(Platform::Aws, clocks, VelderDeploymentModel::Vm);
    aws->expect_fetch_aws_ec2_metadata().will(
        [] { return ready(Boxed<AwsEc2Metadata>(AwsEc2Metadata{"ZG9j", "sig"})); });
    seams.host = testing::sample_host_assessment_gathering();
    const auto vm = settings_for(VelderDeploymentModel::Vm);
    const auto k8s = settings_for(VelderDeploymentModel::Kubernetes);
    const net::SocketAddress client{net::Ipv4Address{10, 0, 0, 7}, 40000};
    // EC2 and the host record cached; the STS step failed: its gate holds it
    // back for a second.
    (void)test::run(rt, gather_assessments(client, gatherer, cache, vm, seams));
    const auto on_other_thread = [](auto body) { std::thread(body).join(); };

    struct Case {
        const char* name;
        types::AssessmentSettings settings;
        std::function<void()> change;
        std::function<AssessmentGatherer&()> gatherer_now;  // the traced one when empty
        bool holds;
    };
    std::shared_ptr<AssessmentGatherer> other;
    const std::vector<Case> cases{
        {"nothing changed", vm, [] {}, {}, true},
        {"half a second", vm, [&] { clocks.advance(500ms); }, {}, true},
        {"the gate's delay passed", vm, [&] { clocks.advance(1s); }, {}, false},
        {"a cell stored anew with the same record",
         vm,
         [&] {
             on_other_thread([&] {
                 (void)test::run(rt, cache.ec2_metadata.store(AwsEc2Metadata{"ZG9j", "sig"}));
             });
         },
         {},
         false},
        {"a gate's attempt recorded", vm,
         [&] { on_other_thread([&] { test::run(rt, gatherer->sts_gate.record(false)); }); }, {}, false},
        {"the cached EC2 record expired", k8s, [&] { clocks.advance(3601s); }, {}, false},
        {"another gatherer", k8s,
         [&] { other = test::gatherer_on(Platform::Aws, clocks, VelderDeploymentModel::Kubernetes); },
         [&]() -> AssessmentGatherer& { return *other; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gathered again for each case, so that the gate and the cells answer.
        (void)test::run(rt, gather_assessments(client, gatherer, cache, c.settings, seams));
        GatheringNowTrace trace;
        const auto traced = gather_assessments_now(client, *gatherer, cache, c.settings, &trace);
        ASSERT_TRUE(traced);
        EXPECT_TRUE(trace.holds(*gatherer, cache, c.settings));
        c.change();
        AssessmentGatherer& now = c.gatherer_now ? c.gatherer_now() : *gatherer;
        EXPECT_EQ(trace.holds(now, cache, c.settings), c.holds);
        const auto fresh = gather_assessments_now(client, now, cache, c.settings);
        if (c.holds) {
            ASSERT_TRUE(fresh);
            EXPECT_EQ(*fresh, *traced);
        }
    }

    // What else a gathering reads: the settings, debug logging, the cache.
    (void)test::run(rt, gather_assessments(client, gatherer, cache, vm, seams));
    GatheringNowTrace trace;
    ASSERT_TRUE(gather_assessments_now(client, *gatherer, cache, vm, &trace));
    EXPECT_TRUE(trace.holds(*gatherer, cache, vm));
    EXPECT_FALSE(trace.holds(*gatherer, cache, k8s));
    auto kerberos_on = vm;
    kerberos_on.kerberos_attestation_enabled = true;
    kerberos_on.mostrin_url = net::Url::parse("https://mostrin.test").value();
    EXPECT_FALSE(trace.holds(*gatherer, cache, kerberos_on));
    EXPECT_FALSE(trace.holds(*gatherer, new_assessment_cache(clocks.wall_clock()), vm));
    {
        logging::CapturedLines debug(logging::Level::debug);
        EXPECT_FALSE(trace.holds(*gatherer, cache, vm));
    }
    EXPECT_TRUE(trace.holds(*gatherer, cache, vm));
    // Off any platform until the next determination: a platform decided on
    // another thread, or a determination falling due, ends the trace.
    const auto none_settings = settings_for(std::nullopt);
    auto nowhere = test::gatherer_on(std::nullopt, clocks, std::nullopt);
    GatheringNowTrace off;
    ASSERT_TRUE(gather_assessments_now(client, *nowhere, cache, none_settings, &off));
    EXPECT_TRUE(off.holds(*nowhere, cache, none_settings));
    clocks.advance(61s);
    EXPECT_FALSE(off.holds(*nowhere, cache, none_settings));
    EXPECT_FALSE(gather_assessments_now(client, *nowhere, cache, none_settings));
    nowhere = test::gatherer_on(std::nullopt, clocks, std::nullopt);
    ASSERT_TRUE(gather_assessments_now(client, *nowhere, cache, none_settings, &off));
    on_other_thread([&] { nowhere->platform->platform = Platform::Aws; });
    EXPECT_FALSE(off.holds(*nowhere, cache, none_settings));

    // A gathering that gave none leaves a trace that never holds.
    GatheringNowTrace none;
    EXPECT_FALSE(gather_assessments_now(client, *test::gatherer_on(Platform::Aws, clocks, VelderDeploymentModel::Vm),
                                        new_assessment_cache(clocks.wall_clock()), vm, &none));
    EXPECT_FALSE(none.holds(*gatherer, cache, vm));
}

}  // namespace
}  // namespace velder::assessment
