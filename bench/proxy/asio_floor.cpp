// The least a forwarding hop built on the agent's runtime stack costs: Boost.Asio
// C++20 coroutines (asio::awaitable), one io_context per worker thread run by
// that thread alone, jemalloc. It reads a request head, turns an absolute-form
// target into origin-form, adds one header, forwards it over the client
// connection's own kept-alive connection to the origin, reads the answer's
// head and its Content-Length body and writes both back. No filters, no
// events, no checks beyond finding the message's end: a floor for
// bench/proxy/syscalls.sh (FLOOR=1) to set beside nginx and the agent.
//
//   asio_floor PORT ORIGIN_HOST ORIGIN_PORT [THREADS]
//
// Only for GET requests without a body and answers framed by Content-Length,
// as the benchmark's scenarios send and its origin answers.
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Origin {
    std::string host;
    std::string port;
};

std::size_t content_length(std::string_view head) {
    // Header names compared without case; the origin sends one such field.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        std::string_view line = head.substr(at + 2);
        constexpr std::string_view kName = "content-length:";
        if (line.size() < kName.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < kName.size() && same; ++i)
            same = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == kName[i];
        if (!same) continue;
        return static_cast<std::size_t>(std::strtoull(line.data() + kName.size(), nullptr, 10));
    }
    return 0;
}

// Reads until `buffer` holds a whole head; returns its length (with the
// blank line), or 0 when the peer ended.
asio::awaitable<std::size_t> read_head(tcp::socket& s, std::string& buffer, std::size_t& filled) {
    for (;;) {
        std::string_view seen(buffer.data(), filled);
        if (auto end = seen.find("\r\n\r\n"); end != std::string_view::npos) co_return end + 4;
        if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return 0;
        filled += n;
    }
}

asio::awaitable<void> serve(tcp::socket client, const Origin& origin) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket upstream(ex);
    tcp::resolver resolver(ex);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(origin.host, origin.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    auto [cec, connected] = co_await asio::async_connect(upstream, endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    upstream.set_option(tcp::no_delay(true));
    client.set_option(tcp::no_delay(true));
    std::string in(16384, '\0'), out, back(16384, '\0');
    std::size_t in_filled = 0, back_filled = 0;
    for (;;) {
        const std::size_t head = co_await read_head(client, in, in_filled);
        if (head == 0) co_return;
        std::string_view request(in.data(), head);
        // "GET http://host/path HTTP/1.1": the path alone goes on.
        const std::size_t sp1 = request.find(' ');
        const std::size_t sp2 = request.find(' ', sp1 + 1);
        std::string_view target = request.substr(sp1 + 1, sp2 - sp1 - 1);
        if (target.starts_with("http://")) {
            const std::size_t slash = target.find('/', 7);
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
        out.clear();
        out.append(request.substr(0, sp1 + 1)).append(target);
        const std::size_t line_end = request.find("\r\n");
        out.append(request.substr(sp2, line_end + 2 - sp2));
        out.append("Authorization: Bearer tok\r\n");
        out.append(request.substr(line_end + 2));
        std::memmove(in.data(), in.data() + head, in_filled - head);
        in_filled -= head;
        auto [wec, wn] = co_await asio::async_write(upstream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        const std::size_t rhead = co_await read_head(upstream, back, back_filled);
        if (rhead == 0) co_return;
        const std::size_t whole = rhead + content_length(std::string_view(back.data(), rhead));
        if (whole > back.size()) back.resize(whole);
        while (back_filled < whole) {
            auto [ec, n] =
                co_await upstream.async_read_some(asio::buffer(back.data() + back_filled, back.size() - back_filled),
                                                  asio::as_tuple(asio::use_awaitable));
            if (ec || n == 0) co_return;
            back_filled += n;
        }
        auto [bec, bn] =
            co_await asio::async_write(client, asio::buffer(back.data(), whole), asio::as_tuple(asio::use_awaitable));
        if (bec) co_return;
        std::memmove(back.data(), back.data() + whole, back_filled - whole);
        back_filled -= whole;
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Origin& origin) {
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) continue;
        asio::co_spawn(acceptor.get_executor(), serve(std::move(s), origin), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: asio_floor PORT ORIGIN_HOST ORIGIN_PORT [THREADS]\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const Origin origin{argv[2], argv[3]};
    const unsigned threads =
        argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : std::max(1u, std::thread::hardware_concurrency());
    // Each worker its own context and its own listening socket on the port
    // (the kernel spreads connections over them), as nginx's workers do.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        auto a = std::make_unique<tcp::acceptor>(*contexts.back());
        const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
        a->open(at.protocol());
        a->set_option(asio::socket_base::reuse_address(true));
        const int one = 1;
        ::setsockopt(a->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        a->bind(at);
        a->listen(4096);
        asio::co_spawn(*contexts.back(), accept_loop(*a, origin), asio::detached);
        acceptors.push_back(std::move(a));
    }
    std::vector<std::thread> running;
    for (auto& c : contexts) running.emplace_back([&c] { c->run(); });
    for (auto& t : running) t.join();
}
