#pragma once
// The accept loop of the agent's small HTTP endpoints: every accepted
// connection is served by its own runtime task, on the runtime's workers in
// turn.
//
//   auto r = co_await accept_connections(listener, [router](tcp::socket s) { return serve(std::move(s), router); },
//                                        [](const error_code& ec) { log_warn(ec); });
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

namespace velder::runtime {

using ConnectionServer = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
using AcceptErrorReporter = std::function<void(const boost::system::error_code&)>;

// How many connections are served at once. A connection accepted while
// `max_connections` are being served is closed at once; `on_full` hears of
// the first one refused since the count was last below the cap.
struct ConnectionCap {
    std::size_t max_connections = SIZE_MAX;
    std::function<void(std::size_t max_connections)> on_full;
};

// Accepts until the listener fails for good (an error that retrying cannot
// cure; its text is the result) or the caller is cancelled. Any other accept
// error goes to `report` and the loop goes on, after a second's pause when
// the process or system ran out of descriptors or memory. Connections are
// not cancelled when the loop ends. `listener` is by reference (an acceptor
// cannot be copied): the caller owns it and co_awaits this at once.
boost::asio::awaitable<tl::expected<void, std::string>> accept_connections(boost::asio::ip::tcp::acceptor& listener,
                                                                           ConnectionServer serve,
                                                                           AcceptErrorReporter report,
                                                                           ConnectionCap cap = {});

}  // namespace velder::runtime
