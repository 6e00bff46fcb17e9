#include "runtime/accept_loop.hpp"

#include <chrono>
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

}  // namespace

asio::awaitable<tl::expected<void, std::string>> accept_connections(asio::ip::tcp::acceptor& listener,
                                                                    ConnectionServer serve,
                                                                    AcceptErrorReporter report) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Each connection lives on the next worker in turn, its task and its
        // socket alike, so that its I/O completes on the thread that runs it.
        auto worker = spread_executor(executor);
        auto [ec, socket] = co_await listener.async_accept(worker, use_tuple);
        if (!ec) {
            spawn(worker, serve(std::move(socket))).detach();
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
