#include "runtime/task_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace asio = boost::asio;
namespace execution = boost::asio::execution;
using namespace velder::runtime;

namespace {

using Io = asio::io_context::executor_type;
using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Io>(), execution::outstanding_work.tracked))>;

// Whether `ex` holds its target inside itself rather than on the heap.
template <class Target>
bool held_in_place(const asio::any_io_executor& ex) {
    const auto* t = reinterpret_cast<const unsigned char*>(ex.target<Target>());
    const auto* self = reinterpret_cast<const unsigned char*>(&ex);
    return t != nullptr && t >= self && t < self + sizeof ex;
}

// Each asynchronous operation converts the task's executor (with tracked
// work) into an any_io_executor; an allocation there is paid on every one.
TEST(RuntimeTaskExecutor, ErasedCopiesStayInPlace) {
    asio::io_context ioc;
    auto ex = detail::make_task_executor(ioc.get_executor(), TaskId{7});
    EXPECT_TRUE(held_in_place<TaskExecutor<asio::strand<Io>>>(ex));
    asio::any_io_executor tracked = asio::prefer(ex, execution::outstanding_work.tracked);
    EXPECT_TRUE(held_in_place<TaskExecutor<asio::strand<Tracked>>>(tracked));
    asio::any_io_executor never = asio::require(ex, execution::blocking.never);
    EXPECT_TRUE(held_in_place<TaskExecutor<asio::strand<Io>>>(never));
}

TEST(RuntimeTaskExecutor, PropertiesQueriesAndEquality) {
    asio::io_context ioc;
    auto ex = detail::make_task_executor(ioc.get_executor(), TaskId{7});
    EXPECT_EQ(&asio::query(ex, execution::context), &ioc);
    EXPECT_EQ(asio::query(ex, execution::blocking), execution::blocking.possibly);
    EXPECT_EQ(asio::query(asio::require(ex, execution::blocking.never), execution::blocking), execution::blocking.never);
    EXPECT_EQ(asio::query(asio::prefer(ex, execution::relationship.continuation), execution::relationship),
              execution::relationship.continuation);
    auto tracked = asio::prefer(ex, execution::outstanding_work.tracked);
    EXPECT_EQ(asio::query(tracked, execution::outstanding_work), execution::outstanding_work.tracked);
    EXPECT_EQ(asio::query(asio::prefer(tracked, execution::outstanding_work.untracked), execution::outstanding_work),
              execution::outstanding_work.untracked);

    // Same strand and id compare equal, however they were reached; as for
    // strands, properties that keep the executor's type do not matter.
    EXPECT_EQ(asio::prefer(tracked, execution::outstanding_work.untracked), ex);
    EXPECT_EQ(asio::require(ex, execution::blocking.never), ex);
    EXPECT_NE(detail::task_executor_on_strand_of(ex, TaskId{8}), ex) << "another task on the same strand";
    EXPECT_EQ(detail::task_executor_on_strand_of(ex, TaskId{7}), ex);
    EXPECT_NE(detail::make_task_executor(ioc.get_executor(), TaskId{7}), ex) << "same id, another strand";

    // An allocator asked of the executor itself is kept, on the same task.
    const auto* target = ex.target<TaskExecutor<asio::strand<Io>>>();
    ASSERT_NE(target, nullptr);
    auto with_alloc = asio::require(*target, execution::allocator(std::allocator<int>()));
    EXPECT_EQ(asio::query(with_alloc, execution::allocator), std::allocator<int>());
    EXPECT_EQ(with_alloc.task_id(), std::optional<TaskId>(7));
    EXPECT_EQ(with_alloc.plain_strand(), target->plain_strand());
}

// Functions run under the task's id, on its strand, whichever of its
// executors they were given to; blocking.never is honoured by the strand
// (not run inline even from inside it), possibly-blocking dispatch is.
TEST(RuntimeTaskExecutor, FunctionsRunOnTheStrandUnderTheTaskId) {
    asio::io_context ioc;
    auto ex = detail::make_task_executor(ioc.get_executor(), TaskId{7});
    const auto strand = ex.target<TaskExecutor<asio::strand<Io>>>()->inner();
    std::vector<std::string> seen;
    auto record = [&](std::string what) {
        return [&, what] {
            EXPECT_EQ(current_task_id(), std::optional<TaskId>(7)) << what;
            EXPECT_TRUE(strand.running_in_this_thread()) << what;
            seen.push_back(what);
        };
    };
    asio::post(ex, [&] {
        asio::dispatch(ex, record("dispatched"));
        asio::require(ex, execution::blocking.never).execute(record("never blocking"));
        asio::prefer(ex, execution::outstanding_work.tracked).execute(record("tracked"));
        seen.push_back("posting function ends");
    });
    auto other_task = detail::task_executor_on_strand_of(ex, TaskId{8});
    asio::post(other_task, [&] {
        EXPECT_EQ(current_task_id(), std::optional<TaskId>(8));
        EXPECT_TRUE(strand.running_in_this_thread());
        seen.push_back("other task");
    });
    ioc.run();
    EXPECT_EQ(current_task_id(), std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{"dispatched", "tracked", "posting function ends", "other task",
                                              "never blocking"}));
}

// A tracked executor (and each copy of it) is outstanding work: the context
// does not run out of work while one exists.
TEST(RuntimeTaskExecutor, TrackedExecutorsCountAsWork) {
    asio::io_context ioc;
    auto ex = detail::make_task_executor(ioc.get_executor(), TaskId{7});
    auto tracked = std::make_optional<asio::any_io_executor>(asio::prefer(ex, execution::outstanding_work.tracked));
    auto copy = std::make_optional(*tracked);
    tracked.reset();
    ioc.poll();
    EXPECT_FALSE(ioc.stopped()) << "a copy of the tracked executor is still alive";
    copy.reset();
    ioc.poll();
    EXPECT_TRUE(ioc.stopped());
}

// On a context one thread runs, a task's functions go through a serial of
// its own instead of the strand; it must schedule them exactly as the strand
// does. Each case runs on a context of each kind and the orders must agree.
struct SerialCase {
    const char* name;
    // Given the context, a task's executor, another task on its strand, a
    // third task of its own and what to record with.
    std::function<void(asio::io_context&, const asio::any_io_executor& a, const asio::any_io_executor& a2,
                       const asio::any_io_executor& b, const std::function<void(std::string)>& note)>
        run;
};

std::vector<std::string> run_case(const SerialCase& c, bool one_thread) {
    asio::io_context ioc(1);
    if (one_thread) detail::mark_run_by_one_thread(ioc);
    auto a = detail::make_task_executor(ioc.get_executor(), TaskId{1});
    auto a2 = detail::task_executor_on_strand_of(a, TaskId{2});
    auto b = detail::make_task_executor(ioc.get_executor(), TaskId{3});
    EXPECT_EQ(a.target<TaskExecutor<asio::strand<Io>>>()->serial() != nullptr, one_thread);
    std::vector<std::string> seen;
    auto note = [&](std::string what) {
        const auto* ta = a.target<TaskExecutor<asio::strand<Io>>>();
        const auto* tb = b.target<TaskExecutor<asio::strand<Io>>>();
        const auto id = current_task_id();
        seen.push_back(what + " id=" + (id ? std::to_string(*id) : "-") + (ta->running_in_this_thread() ? " inA" : "") +
                       (tb->running_in_this_thread() ? " inB" : ""));
    };
    c.run(ioc, a, a2, b, note);
    for (int rounds = 0; rounds < 10; ++rounds) {
        try {
            ioc.run();
            break;
        } catch (const std::runtime_error& e) {
            seen.push_back(std::string("threw ") + e.what());
            ioc.restart();
        }
    }
    return seen;
}

TEST(RuntimeTaskExecutor, OneThreadSerialSchedulesAsTheStrand) {
    using Ex = asio::any_io_executor;
    using Note = std::function<void(std::string)>;
    const std::vector<SerialCase> cases = {
        {"dispatch, post and defer inside the task",
         [](asio::io_context&, const Ex& a, const Ex& a2, const Ex&, const Note& note) {
             asio::post(a, [=] {
                 asio::dispatch(a, [=] { note("dispatched"); });
                 asio::post(a, [=] { note("posted"); });
                 asio::defer(a, [=] { note("deferred"); });
                 asio::dispatch(a2, [=] { note("dispatched to the sharing task"); });
                 asio::require(a, execution::blocking.never).execute([=] { note("never blocking"); });
                 asio::prefer(a, execution::outstanding_work.tracked).execute([=] { note("tracked"); });
                 note("first ends");
             });
             asio::post(a2, [=] { note("sharing task"); });
         }},
        {"dispatch from outside: inline while idle, behind what is queued",
         [](asio::io_context& ioc, const Ex& a, const Ex&, const Ex&, const Note& note) {
             asio::post(ioc, [=] {
                 asio::dispatch(a, [=] { note("idle task runs inline"); });
                 note("after the inline one");
                 asio::post(a, [=] { note("queued"); });
                 asio::dispatch(a, [=] { note("dispatched behind the queued one"); });
                 note("outside ends");
             });
         }},
        {"tasks dispatching to each other",
         [](asio::io_context&, const Ex& a, const Ex&, const Ex& b, const Note& note) {
             asio::post(a, [=] {
                 asio::dispatch(b, [=] {
                     note("b inside a");
                     asio::dispatch(a, [=] { note("back in a"); });
                     asio::post(a, [=] { note("posted to a from b"); });
                     asio::dispatch(a, [=] { note("dispatched to a from b after a post"); });
                 });
                 note("a ends");
             });
             asio::post(b, [=] { note("b queued before"); });
         }},
        {"posts that repost themselves take turns with other work",
         [](asio::io_context& ioc, const Ex& a, const Ex&, const Ex& b, const Note& note) {
             auto again = std::make_shared<std::function<void(int)>>();
             *again = [=, w = std::weak_ptr<std::function<void(int)>>(again)](int n) {
                 note("a " + std::to_string(n));
                 if (n < 3)
                     asio::post(a, [w, n] {
                         if (auto f = w.lock()) (*f)(n + 1);
                     });
             };
             asio::post(a, [again] { (*again)(0); });
             asio::post(ioc, [=] { note("plain handler"); });
             asio::post(b, [=] { note("b"); });
             asio::post(ioc, [=, keep = again] { note("plain handler again"); });
         }},
    };
    for (const auto& c : cases) {
        const auto strand = run_case(c, false);
        const auto serial = run_case(c, true);
        EXPECT_FALSE(strand.empty()) << c.name;
        EXPECT_EQ(serial, strand) << c.name;
    }
}

// A function that throws (a bare handler's exception reaches the worker's
// loop) loses none of the task's others, nor their order.
TEST(RuntimeTaskExecutor, OneThreadSerialKeepsTheRestWhenAFunctionThrows) {
    using Ex = asio::any_io_executor;
    using Note = std::function<void(std::string)>;
    const SerialCase c{"a function that throws leaves the rest queued",
                       [](asio::io_context&, const Ex& a, const Ex&, const Ex& b, const Note& note) {
                           asio::post(a, [=] { note("one"); });
                           asio::post(a, [=] {
                               asio::post(a, [=] { note("posted by the thrower"); });
                               throw std::runtime_error("queued");
                           });
                           asio::post(a, [=] { note("three"); });
                           asio::post(b, [=] { asio::dispatch(a, [=] { throw std::runtime_error("inline"); }); });
                           asio::post(b, [=] { asio::dispatch(a, [=] { note("after a throw"); }); });
                       }};
    EXPECT_EQ(run_case(c, true),
              (std::vector<std::string>{"one id=1 inA", "threw queued", "three id=1 inA",
                                        "posted by the thrower id=1 inA", "threw inline", "after a throw id=1 inA"}));
}

// Functions given from other threads run on the context's thread, one at a
// time, in the order each thread gave them, and behind whatever was given
// before them: a function given after the context's thread saw another
// thread's runs after that one.
TEST(RuntimeTaskExecutor, OneThreadSerialTakesFunctionsFromOtherThreadsInOrder) {
    asio::io_context ioc(1);
    detail::mark_run_by_one_thread(ioc);
    auto a = detail::make_task_executor(ioc.get_executor(), TaskId{1});
    auto guard = asio::make_work_guard(ioc);
    std::thread runner([&] { ioc.run(); });
    constexpr int kEach = 2000;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> from_first, from_second, local;
    std::atomic<int> foreign_given{-1};
    std::vector<std::pair<int, int>> after;  // (foreign number seen given, last foreign run) when a local one runs
    int last_foreign_run = -1;
    auto enter = [&] {
        if (inside.fetch_add(1) != 0) overlapped = true;
    };
    auto leave = [&] { inside.fetch_sub(1); };
    std::thread first([&] {
        for (int i = 0; i < kEach; ++i) {
            asio::post(a, [&, i] {
                enter();
                from_first.push_back(i);
                last_foreign_run = i;
                leave();
            });
            foreign_given.store(i, std::memory_order_release);
        }
    });
    std::thread second([&] {
        for (int i = 0; i < kEach; ++i) {
            asio::dispatch(a, [&, i] {
                enter();
                from_second.push_back(i);
                leave();
            });
        }
    });
    // The context's own thread gives functions too, from outside the task.
    for (int i = 0; i < kEach; ++i) {
        asio::post(ioc, [&, i] {
            const int seen = foreign_given.load(std::memory_order_acquire);
            asio::dispatch(a, [&, i, seen] {
                enter();
                local.push_back(i);
                after.emplace_back(seen, last_foreign_run);
                leave();
            });
        });
    }
    first.join();
    second.join();
    std::promise<void> done;
    asio::post(a, [&] { done.set_value(); });
    done.get_future().get();
    guard.reset();
    runner.join();
    EXPECT_FALSE(overlapped);
    std::vector<int> expected(kEach);
    for (int i = 0; i < kEach; ++i) expected[i] = i;
    EXPECT_EQ(from_first, expected);
    EXPECT_EQ(from_second, expected);
    EXPECT_EQ(local, expected);
    for (const auto& [seen, last_run] : after) {
        ASSERT_GE(last_run, seen) << "a function ran before one given before it by another thread";
    }
}

// Functions still queued when the context goes are destroyed with it, even
// when they hold the task's executor (and so its serial).
TEST(RuntimeTaskExecutor, QueuedFunctionsGoWithTheContext) {
    for (bool one_thread : {false, true}) {
        auto token = std::make_shared<int>(0);
        {
            asio::io_context ioc(1);
            if (one_thread) detail::mark_run_by_one_thread(ioc);
            auto a = detail::make_task_executor(ioc.get_executor(), TaskId{1});
            asio::post(ioc, [a, token] {
                asio::post(a, [a, token] {});
                throw std::runtime_error("stop here");
            });
            asio::post(a, [a, token] {});
            EXPECT_THROW(ioc.run_one(), std::runtime_error);
            EXPECT_EQ(token.use_count(), 3);
        }
        EXPECT_EQ(token.use_count(), 1) << (one_thread ? "serial" : "strand");
    }
}

}  // namespace
