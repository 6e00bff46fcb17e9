// Name lookups on their own threads: names whose lookup stalls hold up
// neither the blocking pool nor a tunnel that gives up, and the queue of
// waiting lookups is bounded.
#include "proxy/resolution/host_lookup_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/eventually.hpp"

namespace velder::proxy {
namespace {

using namespace std::chrono_literals;
using support::eventually;

// A lookup that stalls until released, as a resolver waiting on a name
// server that never answers.
struct StallingResolver {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::string> started;

    // The lookup shares the resolver: a lookup given up may still be running when the test ends.
    static HostLookup lookup(std::shared_ptr<StallingResolver> self) {
        return [self](const std::string& host, std::uint16_t port) -> HostLookupResult {
            std::unique_lock lock(self->m);
            self->started.push_back(host);
            self->cv.wait(lock, [&self] { return self->released; });
            return std::vector{net::SocketAddress{net::Ipv4Address{10, 0, 0, 9}, port}};
        };
    }
    std::size_t started_count() {
        std::lock_guard lock(m);
        return started.size();
    }
    void release() {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    }
};

struct HostLookupPoolTest : ::testing::Test {
    std::shared_ptr<StallingResolver> stalling = std::make_shared<StallingResolver>();
    StallingResolver& resolver = *stalling;
    runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
    // Releases the stalled lookups even when an assertion ends a test early.
    ~HostLookupPoolTest() override { resolver.release(); }
};

TEST_F(HostLookupPoolTest, StalledNamesLeaveTheBlockingPoolFree) {
    std::vector<runtime::TaskHandle<ResolveResult>> tunnels;
    for (int i = 0; i < 6; ++i) {
        tunnels.push_back(rt.spawn(
            resolve_first_address("stall" + std::to_string(i) + ".internal:80", StallingResolver::lookup(stalling))));
    }
    ASSERT_TRUE(eventually([&] { return resolver.started_count() == 6; }));

    // Another blocking job (the root-store reload is one) gets a thread while
    // the lookups stall. The wait has a limit only so that a regression fails
    // instead of hanging: with a free thread the job runs at once.
    auto other = std::async(std::launch::async,
                            [this] { return runtime::block_on(rt, runtime::spawn_blocking([] { return 7; })); });
    const bool ran_while_stalled = other.wait_for(60s) == std::future_status::ready;
    resolver.release();
    EXPECT_TRUE(ran_while_stalled) << "a blocking job waited for stalled name lookups";
    EXPECT_EQ(other.get().value(), 7);
    for (auto& tunnel : tunnels) {
        auto resolved = runtime::block_on(rt, tunnel.join());
        ASSERT_TRUE(resolved);
        ASSERT_TRUE(*resolved) << resolved->error().display();
        EXPECT_EQ((*resolved)->port, 80);
    }
}

TEST_F(HostLookupPoolTest, ATunnelThatGivesUpStopsWaitingForItsStalledName) {
    auto gives_up = std::async(std::launch::async, [this] {
        return runtime::block_on(
            rt,
            runtime::with_timeout(1ms, resolve_first_address("stall.internal:80", StallingResolver::lookup(stalling))));
    });
    // As above, the limit only turns a hang into a failure.
    const bool ended = gives_up.wait_for(60s) == std::future_status::ready;
    resolver.release();
    EXPECT_TRUE(ended) << "the tunnel waited for its stalled lookup";
    EXPECT_FALSE(gives_up.get().has_value());
}

TEST_F(HostLookupPoolTest, QueueIsBoundedAndSkipsLookupsNobodyWaitsFor) {
    HostLookupPool pool(1, 2);
    struct ReleaseFirst {  // the pool waits for its thread: release before it goes
        StallingResolver& r;
        ~ReleaseFirst() { r.release(); }
    } release_first{resolver};
    auto lookup = [&pool, this](std::string host) {
        return rt.spawn(pool.lookup(std::move(host), 443, StallingResolver::lookup(stalling)));
    };
    auto running = lookup("running");
    ASSERT_TRUE(eventually([&] { return resolver.started_count() == 1; }));
    auto waiting = lookup("waiting");
    ASSERT_TRUE(eventually([&] { return pool.waiting() == 1; }));
    auto given_up = lookup("given-up");
    ASSERT_TRUE(eventually([&] { return pool.waiting() == 2; }));

    // The queue is full: the next lookup fails at once, as an overloaded resolver does.
    auto refused = runtime::block_on(rt, pool.lookup("refused", 443, StallingResolver::lookup(stalling)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "failed to lookup address information: Temporary failure in name resolution");

    // A waiter that gives up frees its place, and its lookup never runs.
    given_up.abort();
    EXPECT_FALSE(runtime::block_on(rt, given_up.join()).has_value());
    auto later = lookup("later");

    resolver.release();
    for (auto* task : {&running, &waiting, &later}) {
        auto result = runtime::block_on(rt, task->join());
        ASSERT_TRUE(result);
        ASSERT_TRUE(*result) << result->error().display();
        EXPECT_EQ((*result)->front().port, 443);
    }
    std::lock_guard lock(resolver.m);
    EXPECT_EQ(resolver.started, (std::vector<std::string>{"running", "waiting", "later"}));
}

}  // namespace
}  // namespace velder::proxy
