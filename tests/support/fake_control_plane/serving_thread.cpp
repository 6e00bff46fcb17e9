#include "support/fake_control_plane/serving_thread.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velder::fakecp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, ServingThread::Serve serve) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            continue;
        }
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

}  // namespace

std::uint16_t ServingThread::start(const std::string& address, std::uint16_t port, Serve serve) {
    auto io = std::make_unique<asio::io_context>(1);
    tcp::acceptor acceptor(*io);
    tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    const std::uint16_t bound = acceptor.local_endpoint().port();
    asio::co_spawn(*io, accept_loop(std::move(acceptor), std::move(serve)), asio::detached);
    io_ = std::move(io);
    thread_ = std::thread([io = io_.get()] { io->run(); });
    return bound;
}

void ServingThread::stop() {
    if (!io_) return;
    io_->stop();
    thread_.join();
    io_.reset();
}

}  // namespace velder::fakecp
