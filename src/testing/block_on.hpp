#pragma once
// Runs one awaitable to completion on a private io_context and hands back
// its value, or rethrows what ended it (a MockAbort included).
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace velder::testing {

namespace block_on_detail {
template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}
}  // namespace block_on_detail

template <class T>
T block_on(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::exception_ptr error;
    auto on_done = [&error](std::exception_ptr e) { error = e; };
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(task), on_done);
        io.run();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        boost::asio::co_spawn(io, block_on_detail::store(std::move(task), &result), on_done);
        io.run();
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

}  // namespace velder::testing
