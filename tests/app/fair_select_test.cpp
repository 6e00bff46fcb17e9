#include "app/fair_select.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace velder::app::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> value(int v) { co_return v; }

// Three branches with outcomes at one wake-up come out in branch order,
// rotated to the picked start; a branch given once is off.
std::vector<int> ready_order(std::size_t start) {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    return runtime::block_on(rt, [](std::size_t start) -> asio::awaitable<std::vector<int>> {
        // Several tries, in case a slow machine reports the branches across
        // two wake-ups; the order is checked on a try where all were ready.
        for (int attempt = 0; attempt < 20; ++attempt) {
            FairSelect<int> sel(co_await asio::this_coro::executor, [start](std::size_t n) {
                EXPECT_EQ(n, 3u);
                return start;
            });
            sel.add(value(10));
            sel.add(value(11));
            sel.add(value(12));
            co_await runtime::sleep_for(20ms);
            auto ready = co_await sel.next_ready();
            if (ready.size() != 3) continue;
            std::vector<int> out;
            for (auto& ev : ready) {
                EXPECT_EQ(ev.value, 10 + static_cast<int>(ev.index));
                out.push_back(ev.value);
            }
            auto rest = co_await sel.next_ready();
            EXPECT_TRUE(rest.empty()) << "given branches must be off";
            co_return out;
        }
        ADD_FAILURE() << "the branches never were ready together";
        co_return std::vector<int>{};
    }(start));
}

TEST(FairSelect, VisitsReadyBranchesCyclicallyFromThePickedStart) {
    EXPECT_EQ(ready_order(0), (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(ready_order(1), (std::vector<int>{11, 12, 10}));
    EXPECT_EQ(ready_order(2), (std::vector<int>{12, 10, 11}));
}

TEST(FairSelect, RandomStartStaysInRange) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(random_start(3), 3u);
    EXPECT_EQ(random_start(1), 0u);
}

}  // namespace
}  // namespace velder::app::test
