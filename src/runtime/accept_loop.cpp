#include "runtime/accept_loop.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace velder::runtime {

namespace asio = boost::asio;

namespace {

// Errors after which the listener can never accept again.
bool listener_is_broken(const boost::system::error_code& ec) {
    return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
           ec == asio::error::not_socket || ec == asio::error::operation_not_supported ||
           ec == asio::error::operation_aborted;
}

// Errors that a moment's wait may cure (the process or system ran out of something).
bool out_of_resources(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

// The connections being served, counted by the tasks that serve them.
struct LiveCount {
    std::atomic<std::size_t> served{0};
    std::atomic<bool> full_reported{false};
};

// Holds one place in the count for as long as the task's frame lives, so
// that the place is given back however the task ends.
class Place {
public:
    explicit Place(std::shared_ptr<LiveCount> count) : count_(std::move(count)) {}
    ~Place() {
        if (!count_) return;
        count_->served.fetch_sub(1, std::memory_order_acq_rel);
        count_->full_reported.store(false, std::memory_order_release);
    }
    Place(Place&& other) noexcept : count_(std::move(other.count_)) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

private:
    std::shared_ptr<LiveCount> count_;
};

asio::awaitable<void> served_in_place(Place place, asio::awaitable<void> connection) {
    (void)place;
    co_await std::move(connection);
}

}  // namespace

asio::awaitable<tl::expected<void, std::string>> accept_connections(asio::ip::tcp::acceptor& listener,
                                                                    ConnectionServer serve,
                                                                    AcceptErrorReporter report,
                                                                    ConnectionCap cap) {
    auto count = std::make_shared<LiveCount>();
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Each connection lives on the next worker in turn, its task and its
        // socket alike, so that its I/O completes on the thread that runs it.
        auto worker = spread_executor(executor);
        auto [ec, socket] = co_await listener.async_accept(worker, use_tuple);
        if (!ec) {
            if (count->served.load(std::memory_order_acquire) >= cap.max_connections) {
                boost::system::error_code ignored;
                socket.close(ignored);
                if (!count->full_reported.exchange(true, std::memory_order_acq_rel) && cap.on_full) {
                    cap.on_full(cap.max_connections);
                }
                continue;
            }
            count->served.fetch_add(1, std::memory_order_acq_rel);
            spawn(worker, served_in_place(Place(count), serve(std::move(socket)))).detach();
            continue;
        }
        const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none || listener_is_broken(ec)) {
            co_return tl::unexpected(ec.message());
        }
        report(ec);
        if (out_of_resources(ec)) {
            asio::steady_timer pause(executor, std::chrono::seconds(1));
            co_await pause.async_wait(use_tuple);
        }
    }
}

}  // namespace velder::runtime
