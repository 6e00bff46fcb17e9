#include <gtest/gtest.h>

#include <chrono>

#include "assessment/attempt_gate.hpp"
#include "assessment/cache.hpp"
#include "assessment/assessment_test_support.hpp"

namespace velder::assessment {
namespace {

using namespace std::chrono_literals;

TEST(AttemptGate, FailuresSpaceAttemptsOutUpToAMinute) {
    const auto t0 = runtime::Clock::now();
    AttemptBackoff gate;
    EXPECT_TRUE(attempt_is_due(gate, t0));
    auto t = t0;
    record_attempt(gate, false, t);
    // After each failure: not due just before the delay, due exactly at it.
    for (auto delay : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
        EXPECT_FALSE(attempt_is_due(gate, t + delay - 1ns)) << delay.count();
        EXPECT_TRUE(attempt_is_due(gate, t + delay)) << delay.count();
        t += delay;
        record_attempt(gate, false, t);
    }
}

TEST(AttemptGate, SuccessResetsAndOnlyASecondFailureInARowGrows) {
    const auto t0 = runtime::Clock::now();
    AttemptBackoff gate;
    record_attempt(gate, false, t0);
    record_attempt(gate, false, t0 + 1s);
    record_attempt(gate, true, t0 + 3s);
    EXPECT_TRUE(attempt_is_due(gate, t0 + 3s));
    record_attempt(gate, false, t0 + 4s);
    EXPECT_EQ(gate.backoff.current, types::Delay::from_secs(1));
    EXPECT_TRUE(attempt_is_due(gate, t0 + 5s));
    record_attempt(gate, false, t0 + 5s);
    EXPECT_EQ(gate.backoff.current, types::Delay::from_secs(2));
}

TEST(AttemptGate, LastAttemptInTheFutureCountsAsNoTimeElapsed) {
    const auto t0 = runtime::Clock::now();
    AttemptBackoff gate;
    record_attempt(gate, false, t0 + 10s);
    EXPECT_FALSE(attempt_is_due(gate, t0 + 5s));
}

TEST(AssessmentCache, EntriesAreFreshUpToAndIncludingTheirExpiry) {
    runtime::Runtime rt({.worker_threads = 1});
    test::ManualClocks clocks;
    const auto cache = new_assessment_cache(clocks.wall_clock());
    EXPECT_FALSE(test::run(rt, cache.ec2_metadata.get_unexpired()));
    test::run(rt, cache.ec2_metadata.store(AwsEc2Metadata{"doc", "sig"}));
    test::run(rt, cache.sts_parameters.store(StsGetCallerIdentityRequestParameters{{}, "us-east-1"}));
    clocks.advance(840s);
    EXPECT_TRUE(test::run(rt, cache.sts_parameters.get_unexpired()));
    clocks.advance(1ns);
    EXPECT_FALSE(test::run(rt, cache.sts_parameters.get_unexpired()));
    clocks.advance(3600s - 840s - 1ns);
    auto at_expiry = test::run(rt, cache.ec2_metadata.get_unexpired());
    ASSERT_TRUE(at_expiry);
    EXPECT_EQ(at_expiry->instance_identity_document, "doc");
    clocks.advance(1ns);
    EXPECT_FALSE(test::run(rt, cache.ec2_metadata.get_unexpired()));
}

TEST(AssessmentCache, StoreWithAPastExpiryReadsAsAbsentAndCopiesAreIndependent) {
    runtime::Runtime rt({.worker_threads = 1});
    test::ManualClocks clocks;
    const auto cache = new_assessment_cache(clocks.wall_clock());
    test::run(rt, cache.kerberos_document.store_until(KerberosAssessment{"d", "s"}, *clocks.wall - 1s));
    EXPECT_FALSE(test::run(rt, cache.kerberos_document.get_unexpired()));
    test::run(rt, cache.workload_host.store(HostAssessment{"h", "m", {}, {}, {}, {}}));
    auto copy = test::run(rt, cache.workload_host.get_unexpired());
    copy->hostname = "changed";
    EXPECT_EQ(test::run(rt, cache.workload_host.get_unexpired())->hostname, "h");
}

}  // namespace
}  // namespace velder::assessment
