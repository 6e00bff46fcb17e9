// The shared forms of the doubles: the locked event queue and registrant
// forms serialise whole calls, the boxed control-plane client keeps its
// double's expectations until its last holder lets go, and the fixed token
// source keeps its token.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/block_on.hpp"
#include "testing/controlplane/test_token.hpp"
#include "testing/fixed_token_source.hpp"
#include "testing/mock_control_plane_client.hpp"
#include "testing/mock_event_queuing.hpp"
#include "testing/mock_registrant.hpp"

namespace velder::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

controlplane::StoredToken token_expiring_at(std::int64_t secs) {
    return controlplane::StoredToken::from_mostrin(
        test_token_record(std::chrono::system_clock::time_point(std::chrono::seconds(secs))));
}

// Runs `task` on `io`; `done` is set once it has ended, `failure` when it threw.
struct Spawned {
    bool done = false;
    std::exception_ptr failure;
};

template <class T>
std::shared_ptr<Spawned> spawn(asio::io_context& io, asio::awaitable<T> task,
                               asio::cancellation_slot slot = asio::cancellation_slot()) {
    auto state = std::make_shared<Spawned>();
    auto finish = [state](std::exception_ptr e, auto&&...) {
        state->done = true;
        state->failure = e;
    };
    asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(slot, std::move(finish)));
    return state;
}

// While the lock is held the call does not reach the double; once it is
// free the call runs inside it. A waiting call dropped by cancellation
// leaves the double untouched.
TEST(SharedDoubles, LockedEventQueuingWaitsForItsLock) {
    auto locked = std::make_shared<LockedMockEventQueuing>();
    std::vector<std::string> seen;
    locked->mock().expect_queue_event().times(1).will([&seen](std::string event) { seen.push_back(event); });
    locked->mock().expect_queue_events().times(1).will([&seen](std::vector<std::string> events) {
        seen.insert(seen.end(), events.begin(), events.end());
    });
    SharedMockEventQueuing shared(locked);

    asio::io_context io;
    auto holder = locked->mutex().try_lock();
    ASSERT_TRUE(holder);
    asio::cancellation_signal cancel;
    auto dropped = spawn(io, shared.queue_event("dropped"), cancel.slot());
    auto first = spawn(io, shared.queue_event("a"));
    auto second = spawn(io, locked->queue_events({"b", "c"}));
    io.poll();
    EXPECT_FALSE(first->done);
    EXPECT_FALSE(second->done);
    EXPECT_TRUE(seen.empty());

    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_TRUE(dropped->done);
    EXPECT_TRUE(seen.empty());

    holder->unlock();
    io.run();
    EXPECT_TRUE(first->done && !first->failure);
    EXPECT_TRUE(second->done && !second->failure);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    locked->mock().checkpoint();
}

// An abort inside the double passes through the lock and releases it.
TEST(SharedDoubles, AbortInsideTheLockReleasesIt) {
    auto locked = std::make_shared<LockedMockEventQueuing>();
    SharedMockEventQueuing shared(locked);
    EXPECT_THROW(block_on(shared.queue_event("x")), MockAbort);
    EXPECT_TRUE(locked->mutex().try_lock());
}

TEST(SharedDoubles, SharedRegistrantRunsWholeAttemptsInTurn) {
    auto locked = std::make_shared<SharedMockRegistrant::Locked>();
    locked->mock.expect_register_velder()
        .with(eq(std::string("https://api.acme.velder.test/api/agents")), anything(), eq(5000ms))
        .times(1)
        .returns(RegistrationAttemptResult{});
    SharedMockRegistrant shared(locked);

    asio::io_context io;
    auto holder = locked->mutex.try_lock();
    auto call = spawn(io, shared.register_velder("https://api.acme.velder.test/api/agents", token_expiring_at(1), 5s));
    io.poll();
    EXPECT_FALSE(call->done);
    holder->unlock();
    io.run();
    EXPECT_TRUE(call->done && !call->failure);
    locked->mock.checkpoint();
}

TEST(SharedDoubles, BoxedControlPlaneClient) {
    auto empty = boxed_mock_control_plane_client();
    EXPECT_THROW(block_on(empty->report_events({})), MockAbort);

    auto mock = std::make_unique<MockControlPlaneClient>();
    mock->expect_report_events().times(2).returns(ReportEventsOutcome{});
    auto handle = boxed_mock_control_plane_client(std::move(mock));
    auto copy = handle;
    EXPECT_TRUE(block_on(copy->report_events({"e"})));

    DropFailureCapture capture;
    handle.reset();
    EXPECT_TRUE(capture.messages().empty());
    copy.reset();
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"MockControlPlaneClient::report_events: Expectation(<anything>) called 1 "
                                       "time(s) which is fewer than expected 2"});
}

TEST(SharedDoubles, FixedTokenSourceKeepsItsToken) {
    const auto held = token_expiring_at(1'700'000'000);
    FixedTokenSource source(held);
    block_on(source.set_token(token_expiring_at(1)));
    EXPECT_EQ(block_on(source.token()), held);
    auto fetched = block_on(source.fetch_token());
    ASSERT_TRUE(fetched);
    EXPECT_EQ(*fetched, held.token);
}

}  // namespace
}  // namespace velder::testing
