#include "runtime/task_executor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/dispatch.hpp>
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

}  // namespace
