#include "app/ares_resolver.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace velder::app {

namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

tl::expected<void, std::string> init_library() {
    static const int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status != ARES_SUCCESS) return tl::unexpected(std::string(ares_strerror(status)));
    return {};
}

// One channel; reads the resolver configuration when built.
class Channel {
public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (channel_ != nullptr) ares_destroy(channel_);
    }
    int init() { return ares_init(&channel_); }
    ares_channel get() const noexcept { return channel_; }

private:
    ares_channel channel_ = nullptr;
};

struct Query {
    bool done = false;
    int status = ARES_SUCCESS;
    HostAnswer answer;
};

void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* q = static_cast<Query*>(arg);
    q->done = true;
    q->status = status;
    if (result == nullptr) return;
    if (status == ARES_SUCCESS) {
        int ttl = std::numeric_limits<int>::max();
        for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
            ttl = std::min(ttl, n->ai_ttl);
            if (n->ai_family == AF_INET) {
                const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
                net::Ipv4Address a;
                std::memcpy(a.data(), &sin->sin_addr, 4);
                q->answer.addresses.emplace_back(a);
            } else if (n->ai_family == AF_INET6) {
                const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
                net::Ipv6Address a;
                std::memcpy(a.data(), &sin6->sin6_addr, 16);
                q->answer.addresses.emplace_back(a);
            }
        }
        for (const ares_addrinfo_cname* c = result->cnames; c != nullptr; c = c->next) ttl = std::min(ttl, c->ttl);
        if (ttl == std::numeric_limits<int>::max()) ttl = 0;
        q->answer.valid_until = runtime::Clock::now() + std::chrono::seconds(std::max(ttl, 0));
    }
    ares_freeaddrinfo(result);
}

// Waits until one of the channel's sockets is ready or c-ares's next
// time-out is due, then lets c-ares process what happened.
asio::awaitable<void> drive_once(ares_channel channel) {
    const auto ex = co_await asio::this_coro::executor;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    timeval tv{};
    timeval* next = ares_timeout(channel, nullptr, &tv);
    const auto wait = next ? std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec)
                           : std::chrono::microseconds(std::chrono::seconds(1));

    // Shared with the wait handlers, which may run after this returns.
    struct Ready {
        explicit Ready(const asio::any_io_executor& e) : timer(e) {}
        asio::steady_timer timer;
        bool over = false;
        ares_socket_t read = ARES_SOCKET_BAD;
        ares_socket_t write = ARES_SOCKET_BAD;
    };
    auto ready = std::make_shared<Ready>(ex);
    ready->timer.expires_after(wait);
    // c-ares owns the sockets: stop watching them without closing them,
    // before c-ares may close or reuse them.
    struct Watched {
        std::vector<std::unique_ptr<asio::posix::stream_descriptor>> ds;
        void release() {
            for (auto& d : ds) d->release();
            ds.clear();
        }
        ~Watched() { release(); }
    } watched;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        const bool r = ARES_GETSOCK_READABLE(bits, i);
        const bool w = ARES_GETSOCK_WRITABLE(bits, i);
        if (!r && !w) continue;
        auto d = std::make_unique<asio::posix::stream_descriptor>(ex, sockets[i]);
        const ares_socket_t fd = sockets[i];
        auto wake = [ready, fd](bool readable) {
            return [ready, fd, readable](const boost::system::error_code& ec) {
                if (ec || ready->over) return;
                (readable ? ready->read : ready->write) = fd;
                ready->timer.cancel();
            };
        };
        if (r) d->async_wait(asio::posix::stream_descriptor::wait_read, wake(true));
        if (w) d->async_wait(asio::posix::stream_descriptor::wait_write, wake(false));
        watched.ds.push_back(std::move(d));
    }
    auto [ec] = co_await ready->timer.async_wait(use_tuple);
    (void)ec;
    ready->over = true;
    watched.release();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    ares_process_fd(channel, ready->read, ready->write);
}

class AresResolver final : public HostResolver {
public:
    asio::awaitable<tl::expected<HostAnswer, ResolveError>> lookup(std::string host) override {
        if (auto ip = net::parse_ip_text(host)) {
            co_return HostAnswer{{*ip}, runtime::Clock::now() + kIpLiteralValidity};
        }
        // Declared before the channel: destroying a channel with a lookup
        // in flight (a cancelled lookup) calls back into the query.
        Query query;
        Channel channel;
        if (const int status = channel.init(); status != ARES_SUCCESS) {
            co_return tl::unexpected(ResolveError{false, ares_strerror(status)});
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, on_answer, &query);
        while (!query.done) co_await drive_once(channel.get());
        if (query.status == ARES_SUCCESS) co_return std::move(query.answer);
        const bool none = query.status == ARES_ENOTFOUND || query.status == ARES_ENODATA;
        co_return tl::unexpected(ResolveError{none, ares_strerror(query.status)});
    }
};

}  // namespace

tl::expected<std::shared_ptr<HostResolver>, std::string> make_ares_resolver() {
    if (auto lib = init_library(); !lib) return tl::unexpected("Unable to initialise the DNS resolver: " + lib.error());
    // Reads the configuration once now, so a resolver that cannot work is
    // known at start-up; every look-up reads it again (changes are seen).
    Channel probe;
    if (const int status = probe.init(); status != ARES_SUCCESS) {
        return tl::unexpected(std::string("Unable to read the DNS resolver configuration: ") + ares_strerror(status));
    }
    return std::make_shared<AresResolver>();
}

}  // namespace velder::app
