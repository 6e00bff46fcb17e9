#pragma once
// The shared state behind Channel and CallStream, touched on the channel's
// strand only (members noted otherwise are atomics).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "grpc/channel.hpp"
#include "grpc/connection.hpp"
#include "grpc/strand_call.hpp"

namespace velder::grpc::detail {

namespace asio = boost::asio;

using ReadyResult = tl::expected<void, std::shared_ptr<const TransportError>>;
using Fields = http::HeaderList;

inline constexpr std::uint32_t kH2Cancel = 0x8;  // HTTP/2 error code CANCEL

// One connection attempt, joined by every caller of ready() meanwhile.
struct Attempt {
    bool finished = false;
    ReadyResult result;
    std::vector<std::shared_ptr<StrandWaiter>> waiters;
};

struct ChannelCore : std::enable_shared_from_this<ChannelCore> {
    ChannelCore(asio::any_io_executor ex, ChannelSettings s, ConnectSpec c, std::string a)
        : strand(std::move(ex)), settings(std::move(s)), spec(std::move(c)), authority(std::move(a)) {}
    ~ChannelCore();

    // Everything below is touched on the strand only (except `connections`).
    asio::any_io_executor strand;
    const ChannelSettings settings;
    const ConnectSpec spec;
    const std::string authority;
    std::shared_ptr<Connection> current;
    std::shared_ptr<Attempt> attempt;
    bool closed = false;
    std::atomic<std::uint64_t> connections{0};
    // True while `current` takes new calls, as last seen on the strand: a
    // ready() that finds it set answers without going there (a connection
    // that breaks meanwhile fails the call as it would a moment later).
    std::atomic<bool> ready_hint{false};

    // `current` is this usable connection from now on.
    void use(std::shared_ptr<Connection> conn);

    static std::shared_ptr<const TransportError> closed_error();
    void finish_attempt(const std::shared_ptr<Attempt>& a, ReadyResult result);
    static asio::awaitable<void> run_attempt(std::shared_ptr<ChannelCore> self, std::shared_ptr<Attempt> a);
    // Ready: the current connection is usable, else one shared attempt succeeded.
    static asio::awaitable<ReadyResult> ready_op(std::shared_ptr<ChannelCore> self, std::shared_ptr<StrandWaiter> w);
    void close();
    // The HTTP/2 header fields of a call (its path and metadata values are
    // moved into them).
    tl::expected<Fields, Status> request_fields(CallStart& start) const;
};

// One call: its stream on a connection, its deadline and its waiter.
struct CallCore : std::enable_shared_from_this<CallCore> {
    explicit CallCore(asio::any_io_executor ex) : strand(ex), waiter(ex) {}

    asio::any_io_executor strand;
    std::shared_ptr<Connection> conn;
    std::shared_ptr<H2Stream> stream;
    StrandWaiter::TimePoint deadline = StrandWaiter::TimePoint::max();
    StrandWaiter waiter;
    std::atomic<std::uint64_t> op{0};
    bool finished = false;
    Metadata head;  // the caller's view of the head, for error statuses

    // Done with the stream: reset it unless it is over, stop listening.
    void finish() {
        if (finished) return;
        finished = true;
        if (stream) {
            stream->on_change = nullptr;
            if (!stream->closed && conn) conn->reset(*stream, kH2Cancel);
        }
    }

    Status fail(Status status) {
        finish();
        return status;
    }

    bool deadline_passed() const {
        return deadline != StrandWaiter::TimePoint::max() && std::chrono::steady_clock::now() >= deadline;
    }

    // A stream that closed without a complete response.
    Status ended_abruptly() const {
        if (deadline_passed()) return Status(StatusCode::DeadlineExceeded, "Deadline Exceeded");
        if (stream->reset_by_peer) return status_from_reset(stream->close_code);
        return Status(StatusCode::Internal, "the server ended the response without trailers");
    }

    // Waits for the stream to move; a Status when the call must end instead.
    asio::awaitable<std::optional<Status>> wait() {
        const StrandWaiter::Wake wake = co_await waiter.wait(deadline);
        if (wake == StrandWaiter::Wake::deadline) {
            co_return fail(Status(StatusCode::DeadlineExceeded, "Deadline Exceeded"));
        }
        if (wake == StrandWaiter::Wake::cancelled) {
            co_return fail(Status(StatusCode::Cancelled, "the call was cancelled"));
        }
        co_return std::nullopt;
    }

    std::function<void()> canceller(std::uint64_t id) {
        return [self = shared_from_this(), id] {
            if (self->op.load() == id) self->waiter.cancel();
        };
    }
};

struct NextItem {
    std::optional<std::string> message;
    Metadata trailers;
    // With the last message, when the response's end had arrived too: its
    // trailers, or the status it ended with.
    std::optional<tl::expected<Metadata, Status>> end;
};

using StartResult = tl::expected<CallStream, Status>;
using NextResult = tl::expected<NextItem, Status>;

// On the strand: sends the request and waits for the response head.
asio::awaitable<StartResult> start_op(std::shared_ptr<ChannelCore> channel, std::shared_ptr<CallCore> call,
                                      CallStart start);
// On the strand: the next message, the end, or the failure.
asio::awaitable<NextResult> next_op(std::shared_ptr<CallCore> call);

}  // namespace velder::grpc::detail
