// The platform determination with probes that fail in their own ways, the
// process-wide gatherer's one determination for concurrent first callers,
// and the EC2 identity reads against a scripted IMDSv2 on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "assessment/assessment_test_support.hpp"
#include "assessment/aws_imds.hpp"
#include "logging/capture.hpp"
#include "runtime/task.hpp"
#include "support/fake_control_plane/https_server.hpp"

namespace velder::assessment {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakecp::HttpReply;

constexpr const char* kJoinError = "Error joining platform determination task: ";

PlatformProbe ends_abnormally() {
    return [](std::string) -> asio::awaitable<bool> {
        throw std::runtime_error("probe blew up");
        co_return false;
    };
}

// A probe that answers `yes` once the determination has logged the other
// probe's failure (or, should it never, after a generous while), so that
// the failure is seen before the answer.
PlatformProbe answers_after_the_failure(const logging::CapturedLines* log, bool yes) {
    return [log, yes](std::string) -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        auto logged = [log] {
            for (const auto& m : log->messages())
                if (m.starts_with(kJoinError)) return true;
            return false;
        };
        while (!logged() && std::chrono::steady_clock::now() < give_up) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return yes;
    };
}

TEST(PlatformDetermination, AProbeThatEndsAbnormallyIsLoggedAndTheOtherStillDecides) {
    struct Case {
        const char* name;
        bool aws_throws;
        bool other_answers;
        std::optional<Platform> platform;
    } cases[] = {
        {"Azure probe ends, AWS answers", false, true, Platform::Aws},
        {"AWS probe ends, Azure answers", true, true, Platform::Azure},
        {"AWS probe ends, Azure silent", true, false, std::nullopt},
    };
    runtime::Runtime rt({.worker_threads = 2});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ManualClocks clocks;
        auto state = std::make_shared<PlatformState>(test::kDeadHost, test::kDeadHost, types::VelderDeploymentModel::Vm,
                                                     clocks.monotonic());
        logging::CapturedLines log(logging::Level::info);
        const auto answering = answers_after_the_failure(&log, c.other_answers);
        state->aws_probe = c.aws_throws ? ends_abnormally() : answering;
        state->azure_probe = c.aws_throws ? answering : ends_abnormally();
        test::run(rt, determine_platform(state));
        EXPECT_EQ(state->platform, c.platform);
        EXPECT_TRUE(state->last_determination);
        std::size_t errors = 0;
        for (const auto& m : log.messages()) {
            if (m.starts_with(kJoinError)) {
                ++errors;
                EXPECT_NE(m.find("probe blew up"), std::string::npos) << m;
            }
        }
        EXPECT_EQ(errors, 1u) << ::testing::PrintToString(log.messages());
    }
}

// The answer without waiting takes no lock: it follows what each
// determination publishes, and a busy lock does not hold it back.
TEST(PlatformDetermination, TheAnswerWithoutWaitingSeesEachDetermination) {
    runtime::Runtime rt({.worker_threads = 2});
    test::ManualClocks clocks;
    auto state = std::make_shared<PlatformState>(test::kDeadHost, test::kDeadHost, types::VelderDeploymentModel::Vm,
                                                 clocks.monotonic());
    auto aws_answers = std::make_shared<bool>(false);
    state->aws_probe = [aws_answers](std::string) -> asio::awaitable<bool> { co_return *aws_answers; };
    state->azure_probe = [](std::string) -> asio::awaitable<bool> { co_return false; };

    EXPECT_EQ(platform_is_now(*state, Platform::Aws), std::nullopt) << "never determined";
    test::run(rt, determine_platform(state));
    EXPECT_EQ(platform_is_now(*state, Platform::Aws), false);
    EXPECT_EQ(platform_is_now(*state, Platform::Azure), false);
    {
        auto writing = state->platform_lock.try_write();
        ASSERT_TRUE(writing);
        EXPECT_EQ(platform_is_now(*state, Platform::Aws), false);
    }

    clocks.advance(61s);
    EXPECT_EQ(platform_is_now(*state, Platform::Aws), std::nullopt) << "a determination is due";
    *aws_answers = true;
    test::run(rt, determine_platform(state));
    EXPECT_EQ(platform_is_now(*state, Platform::Aws), true);
    EXPECT_EQ(platform_is_now(*state, Platform::Azure), false);
    clocks.advance(120s);
    EXPECT_EQ(platform_is_now(*state, Platform::Aws), true) << "a known platform stays";
}

TEST(SharedGatherer, ConcurrentFirstCallersShareOneGathererAndOneDetermination) {
    test::LongMetadataTimeLimit long_limit;
    fakecp::HttpsServer imds = fakecp::HttpsServer::plain_http();
    imds.script("PUT", "/latest/api/token", HttpReply::with_status(200, "token"));
    imds.start();
    const std::string host = "127.0.0.1:" + std::to_string(imds.port());
    runtime::Runtime rt({.worker_threads = 3});
    GathererCell cell;
    auto callers = [](GathererCell& c, std::string h) -> asio::awaitable<std::vector<std::shared_ptr<AssessmentGatherer>>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<runtime::TaskHandle<std::shared_ptr<AssessmentGatherer>>> tasks;
        for (int i = 0; i < 8; ++i)
            tasks.push_back(runtime::spawn(ex, gatherer_in_cell(c, h, types::VelderDeploymentModel::Vm)));
        std::vector<std::shared_ptr<AssessmentGatherer>> out;
        for (auto& t : tasks) {
            auto joined = co_await t.join();
            if (joined) out.push_back(*joined);
        }
        co_return out;
    };
    const auto gatherers = test::run(rt, callers(cell, host));
    ASSERT_EQ(gatherers.size(), 8u);
    for (const auto& g : gatherers) EXPECT_EQ(g, gatherers.front());
    EXPECT_EQ(gatherers.front()->platform->platform, Platform::Aws);
    EXPECT_EQ(gatherers.front()->aws_metadata_host, host);
    EXPECT_EQ(imds.requests("PUT", "/latest/api/token").size(), 1u);
}

class Ec2ReadTest : public ::testing::Test {
protected:
    void SetUp() override { imds.start(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(imds.port()); }

    test::LongMetadataTimeLimit long_limit;

    runtime::Runtime rt{{.worker_threads = 2}};
    fakecp::HttpsServer imds = fakecp::HttpsServer::plain_http();
};

TEST_F(Ec2ReadTest, ATokenWithALineFeedSendsNoRead) {
    imds.script("PUT", "/latest/api/token", HttpReply::with_status(200, "tok\nen"));
    AwsMetadataGatherer aws(host());
    logging::CapturedLines log(logging::Level::info);
    auto fetched = test::run(rt, aws.fetch_aws_ec2_metadata());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text, "Failed to get AWS EC2 assessment: failed to parse header value");
    EXPECT_TRUE(imds.requests("GET", "/latest/dynamic/instance-identity/document").empty());
    for (const auto& m : log.messages()) EXPECT_EQ(m.find("tok\nen"), std::string::npos) << m;
}

TEST_F(Ec2ReadTest, A404OnTheSignatureCachesNothingAndNamesTheSignatureUrl) {
    imds.script("PUT", "/latest/api/token", HttpReply::with_status(200, "token"));
    imds.script("GET", "/latest/dynamic/instance-identity/document", HttpReply::with_status(200, "{}"));
    imds.script("GET", "/latest/dynamic/instance-identity/signature", HttpReply::with_status(404));
    test::ManualClocks clocks;
    auto gatherer = test::gatherer_on(Platform::Aws, clocks, std::nullopt, host());
    auto cache = new_assessment_cache(clocks.wall_clock());
    AwsMetadataGatherer aws(host());
    auto step = test::run(rt, ec2_step(gatherer, cache, aws));
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().text, "Failed to get AWS EC2 assessment: Non-success status code (404) while accessing "
                                 "metadata URL: http://" + host() + "/latest/dynamic/instance-identity/signature");
    EXPECT_FALSE(test::run(rt, cache.ec2_metadata.get_unexpired()));
    const auto gate = test::run(rt, gatherer->ec2_gate.snapshot());
    EXPECT_TRUE(gate.last_attempt);
    EXPECT_FALSE(gate.last_attempt_succeeded);
}

}  // namespace
}  // namespace velder::assessment
