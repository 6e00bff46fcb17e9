// Metadata services that accept connections and then say nothing: every
// request ends at its time-out, and attempts come only as often as the
// platform re-probe interval and the steps' attempt gates allow.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assessment/assessment_test_support.hpp"
#include "assessment/gathering.hpp"
#include "support/eventually.hpp"

namespace velder::assessment {
namespace {

using namespace std::chrono_literals;
using types::VelderDeploymentModel;

// Accepts on a loopback port, counts the connections and never answers.
class CountingSilentServer {
public:
    CountingSilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        host_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        thread_ = std::thread([this] {
            for (;;) {
                const int conn = ::accept(fd_, nullptr, nullptr);
                if (conn < 0) return;  // shut down
                std::lock_guard lock(m_);
                held_.push_back(conn);
                ++accepted_;
            }
        });
    }
    ~CountingSilentServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (int conn : held_) ::close(conn);
    }
    CountingSilentServer(const CountingSilentServer&) = delete;
    CountingSilentServer& operator=(const CountingSilentServer&) = delete;

    const std::string& host() const { return host_; }

    // The connections accepted once at least `at_least` were (the kernel
    // hands them over in the order they were made, so every earlier one is
    // then counted too).
    std::size_t accepted_once(std::size_t at_least) const {
        support::eventually([&] { return accepted_.load() >= at_least; }, 10s);
        return accepted_.load();
    }

private:
    int fd_ = -1;
    std::string host_;
    std::thread thread_;
    std::mutex m_;
    std::vector<int> held_;
    std::atomic<std::size_t> accepted_{0};
};

// Far beyond the few hundred milliseconds of the steps' time-outs, far below
// a request that waits for an answer that never comes.
constexpr auto kGenerousBound = 20s;

TEST(SilentMetadata, StepsWaitOnlyTheirTimeOutsAndRetryAsTheGatesAllow) {
    struct Case {
        Platform platform;
        std::size_t per_round;  // connections per attempt of every step
    } cases[] = {
        {Platform::Aws, 2},    // the EC2 step's token request, the STS step's token request
        {Platform::Azure, 1},  // the attested document
    };
    runtime::Runtime rt({.worker_threads = 2});
    for (const auto& c : cases) {
        SCOPED_TRACE(display_name(c.platform));
        CountingSilentServer server;
        test::ManualClocks clocks;
        auto gatherer = test::gatherer_on(c.platform, clocks, VelderDeploymentModel::Vm, server.host());
        auto cache = new_assessment_cache(clocks.wall_clock());
        types::AssessmentSettings settings;
        settings.velder_deployment_model = VelderDeploymentModel::Vm;
        std::size_t expected = 0;
        // Gathers; `attempts` is whether the gates let the steps try.
        auto gather = [&](bool attempts) {
            const auto started = std::chrono::steady_clock::now();
            auto agent = test::run(rt, gather_agent_assessment(gatherer, cache, settings, {}));
            EXPECT_LT(std::chrono::steady_clock::now() - started, kGenerousBound);
            EXPECT_FALSE(agent.aws);
            EXPECT_FALSE(agent.azure);
            if (attempts) {
                expected += c.per_round;
                EXPECT_EQ(server.accepted_once(expected), expected);
            }
        };
        gather(true);
        gather(false);  // at once: held back
        clocks.advance(1s);
        gather(true);  // the first delay, 1 s, has passed
        clocks.advance(1s);
        gather(false);  // the delay has grown to 2 s
        clocks.advance(1s);
        gather(true);
        clocks.advance(3s);
        gather(false);  // now 4 s
        clocks.advance(1s);
        gather(true);
        // A due attempt after held-back ones made exactly the expected
        // connections: the held-back gatherings made none.
        EXPECT_EQ(server.accepted_once(expected), expected);
    }
}

TEST(SilentMetadata, AnUnansweredDeterminationIsRepeatedOnlyAfterTheReprobeInterval) {
    runtime::Runtime rt({.worker_threads = 2});
    CountingSilentServer server;
    test::ManualClocks clocks;
    auto state = std::make_shared<PlatformState>(server.host(), server.host(), VelderDeploymentModel::Vm,
                                                 clocks.monotonic());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(test::run(rt, current_platform(state)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kGenerousBound);
    EXPECT_EQ(server.accepted_once(2), 2u);  // the AWS and the Azure probe

    clocks.advance(60s);  // equal to the interval: not yet
    EXPECT_FALSE(test::run(rt, current_platform(state)));
    EXPECT_FALSE(test::run(rt, platform_is_azure(state)));
    clocks.advance(1s);
    EXPECT_FALSE(test::run(rt, current_platform(state)));
    EXPECT_EQ(server.accepted_once(4), 4u);
    EXPECT_FALSE(state->platform);
}

}  // namespace
}  // namespace velder::assessment
