#pragma once
// Loopback pairs and body sources for the codec's tests.
#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <deque>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http/body.hpp"
#include "net/byte_stream.hpp"

namespace velder::http::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// The stream under test and the raw peer socket, connected on loopback.
struct Pair {
    asio::io_context io;
    tcp::socket peer{io};
    net::BoxedStream stream;

    Pair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        peer = acceptor.accept();
        stream = net::box_tcp_stream(std::move(client));
    }

    void send(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }
    void end() { peer.shutdown(tcp::socket::shutdown_send); }

    // Everything the peer receives until the other side closes.
    std::string received() {
        std::string out;
        boost::system::error_code ec;
        asio::read(peer, asio::dynamic_buffer(out), ec);
        return out;
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> out;
        std::exception_ptr failure;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e) out.emplace(std::move(value));
        });
        io.run();
        io.restart();
        if (failure) std::rethrow_exception(failure);
        return std::move(*out);
    }
    // The same for a context that keeps work of its own (a watched peer):
    // runs until the task is done, not until the context has no work.
    template <class T>
    T finish(asio::awaitable<T> task) {
        std::optional<T> out;
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e) out.emplace(std::move(value));
            done = true;
        });
        while (!done) io.run_one();
        if (failure) std::rethrow_exception(failure);
        return std::move(*out);
    }
    // Runs whatever comes for `d`.
    void settle(std::chrono::steady_clock::duration d) {
        io.restart();
        io.run_for(d);
        io.restart();
    }
};

// A body that arrives in the given pieces, of unknown length unless told.
class PiecesSource final : public BodySource {
public:
    explicit PiecesSource(std::vector<std::string> pieces, std::optional<std::uint64_t> length = std::nullopt,
                          HeaderList trailers = {})
        : pieces_(pieces.begin(), pieces.end()), length_(length), trailers_(std::move(trailers)) {}
    asio::awaitable<PieceResult> read() override {
        if (pieces_.empty()) co_return std::optional<std::string>();
        std::string p = std::move(pieces_.front());
        pieces_.pop_front();
        co_return std::optional<std::string>(std::move(p));
    }
    std::optional<std::uint64_t> length() const override { return length_; }
    HeaderList take_trailers() override { return std::move(trailers_); }

private:
    std::deque<std::string> pieces_;
    std::optional<std::uint64_t> length_;
    HeaderList trailers_;
};

// A stream that delivers the given pieces one read at a time, then eof, and
// takes whatever is written: a peer whose bytes arrive split at chosen places.
class PiecesStream final : public net::ByteStream {
public:
    explicit PiecesStream(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
    asio::awaitable<net::IoResult> read_some(asio::mutable_buffer buffer) override { co_return try_read_some(buffer); }
    net::IoResult try_read_some(asio::mutable_buffer buffer) override {
        if (pieces_.empty()) return {asio::error::eof, 0};
        std::string& front = pieces_.front();
        const std::size_t n = std::min(buffer.size(), front.size());
        std::memcpy(buffer.data(), front.data(), n);
        front.erase(0, n);
        if (front.empty()) pieces_.pop_front();
        return {{}, n};
    }
    asio::awaitable<net::IoResult> write_all(asio::const_buffer buffer) override {
        written.append(static_cast<const char*>(buffer.data()), buffer.size());
        ++writes;
        co_return net::IoResult{{}, buffer.size()};
    }
    asio::awaitable<boost::system::error_code> shutdown_write() override { co_return boost::system::error_code{}; }
    void close() noexcept override {}

    std::string written;
    std::size_t writes = 0;

private:
    std::deque<std::string> pieces_;
};

// What a shell command writes to its standard output.
inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::array<char, 4096> buf;
    while (const auto n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    pclose(pipe);
    return out;
}

// Every piece of a body, joined; the error text on failure.
inline asio::awaitable<std::string> drain(Body& body) {
    std::string out;
    for (;;) {
        auto piece = co_await body.next();
        if (!piece) co_return "error: " + piece.error().text;
        if (!*piece) co_return out;
        out += **piece;
    }
}

}  // namespace velder::http::test
