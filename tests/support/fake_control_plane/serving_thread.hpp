#pragma once
// The listener and thread under the fake's own loopback servers: a bound
// acceptor whose connections are served on an io_context of its own, run by
// one thread, until stop().
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velder::fakecp {

class ServingThread {
public:
    using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

    ServingThread() = default;
    ~ServingThread() { stop(); }
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    // Binds `address`:`port` (0: a free port) and serves each accepted
    // connection with `serve`, as a coroutine of its own; gives the bound
    // port. Throws std::system_error when it cannot bind.
    std::uint16_t start(const std::string& address, std::uint16_t port, Serve serve);
    // Destroys the suspended connection coroutines, which closes their
    // sockets and the listener.
    void stop();
    bool running() const { return io_ != nullptr; }

private:
    std::unique_ptr<boost::asio::io_context> io_;
    std::thread thread_;
};

}  // namespace velder::fakecp
