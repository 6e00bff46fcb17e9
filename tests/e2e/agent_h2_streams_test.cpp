// HTTP/2 uploads through the built agent: streams whose servers stall beside
// streams that go on, and clients that reset their streams, or drop the
// connection, while request bodies are on their way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "raw_client.hpp"
#include "support/eventually.hpp"
#include "support/reserved_port.hpp"

#ifndef VELDER_AGENT_PATH
#error "VELDER_AGENT_PATH must name the built agent"
#endif

namespace velder::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::eventually;

// An unregistered agent (its control plane refuses at once) that forwards
// without delay, with metrics on so its connection gauge can be read.
struct ForwardingAgent {
    ForwardingAgent() : service(support::held_port()), metrics(support::held_port()), proxy(support::held_port()) {
        agent.emplace(std::vector<std::string>{VELDER_AGENT_PATH, "--mostrin-url", "http://127.0.0.1:9",
                                               "--service-port", std::to_string(service), "--metrics-port",
                                               std::to_string(metrics), "--http-server-port", std::to_string(proxy),
                                               "--registration-buffer", "0"});
    }
    long active_connections() const {
        const auto text = curl("GET", metrics, "/metrics").body;
        const std::string prefix =
            "korvel_velder_active_incoming_connections{proxy_port=\"" + std::to_string(proxy) + "\"} ";
        const auto at = text.find(prefix);
        return at == std::string::npos ? -1 : std::atol(text.c_str() + at + prefix.size());
    }
    bool wait_for_active(long n, std::chrono::milliseconds limit) const {
        return eventually([&] { return active_connections() == n; }, limit, 100ms);
    }
    bool ready() const {
        return eventually([&] { return curl("GET", metrics, "/metrics").status == 200 && RawClient(proxy).connected(); },
                          30s, 100ms) &&
               wait_for_active(0, 30s);
    }
    pid_t pid() { return agent->child().pid(); }
    std::string stderr_text() { return agent->child().stderr_text(); }

    std::uint16_t service, metrics, proxy;
    std::optional<LoggedAgent> agent;
};

int loopback_listener(std::uint16_t& port, int receive_buffer = 0) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Inherited by the accepted connections: a server that does not read
    // lets little pile up in its socket.
    if (receive_buffer > 0) ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1024) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
    port = ntohs(address.sin_port);
    return listener;
}

// Serves POST /fast at once and POST /stall only once released: it reads
// nothing of that request's body before. Each request on a connection of
// its own (the agent's), answered 200 with the body's length, then closed.
class StallingUpstream {
public:
    StallingUpstream() : listener_(loopback_listener(port_, 4096)), thread_([this] { accept_loop(); }) {}
    ~StallingUpstream() {
        release();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (auto& t : served_) t.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    void release() {
        std::lock_guard lock(m_);
        released_ = true;
        changed_.notify_all();
    }
    // Whether `path`'s body arrived whole (of `length` bytes) within `limit`.
    bool wait_received(const std::string& path, std::size_t length, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        return changed_.wait_for(lock, limit, [&] { return received_.count(path) && received_[path] == length; });
    }
    bool released() {
        std::lock_guard lock(m_);
        return released_;
    }

private:
    void accept_loop() {
        for (;;) {
            const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            served_.emplace_back([this, s] { serve(s); });
        }
    }
    void serve(int s) {
        std::string in;
        char buf[65536];
        std::size_t end = std::string::npos;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(s, buf, sizeof buf, 0);
            if (n <= 0) return (void)::close(s);
            in.append(buf, static_cast<std::size_t>(n));
        }
        const std::string head = in.substr(0, end);
        const std::string path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
        std::size_t length = 0;
        if (auto at = head.find("content-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
        if (path == "/stall") {
            std::unique_lock lock(m_);
            changed_.wait(lock, [&] { return released_; });
        }
        std::size_t got = in.size() - end - 4;
        while (got < length) {
            const ssize_t n = ::recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        {
            std::lock_guard lock(m_);
            received_[path] = got;
            changed_.notify_all();
        }
        const std::string reply = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok";
        (void)::send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(s);
    }

    std::uint16_t port_ = 0;
    int listener_;
    std::mutex m_;
    std::condition_variable changed_;
    bool released_ = false;
    std::map<std::string, std::size_t> received_;
    std::vector<std::thread> served_;
    std::thread thread_;
};

// Two uploads on one HTTP/2 connection (nghttp, the nghttp2 project's own
// client): the server of one reads nothing until the other's body has
// arrived whole. The stalled stream holds only its own window, so the other
// goes on.
TEST(H2Uploads, AStalledUploadLeavesTheOthersOnItsConnectionGoing) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    StallingUpstream upstream;
    ForwardingAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    TempDir dir;
    const auto file = dir.path() / "upload";
    constexpr std::size_t kBody = 16 * 1024 * 1024;  // far beyond the windows and the socket buffers
    std::ofstream(file) << std::string(kBody, 'u');
    const std::string proxy = "http://127.0.0.1:" + std::to_string(agent.proxy);
    const auto start = Clock::now();
    // The stalled stream first: its DATA goes out first.
    Child client({"nghttp", "-d", file.string(), "-H", ":authority: 127.0.0.1:" + std::to_string(upstream.port()),
                  proxy + "/stall", proxy + "/fast"},
                 clean_environment({}), dir.path());
    // Generous: a blocked connection never delivers it; the stalled server
    // reads on after this either way.
    const bool fast_done = upstream.wait_received("/fast", kBody, 90s);
    const double fast_seconds = seconds_since(start);
    const bool stalled_meanwhile = !upstream.wait_received("/stall", kBody, 0ms);
    upstream.release();
    std::cout << "[ figures  ] a 16 MiB upload beside a stalled one on the same connection: " << fast_seconds << " s\n";
    EXPECT_TRUE(fast_done) << "the fast upload did not arrive whole";
    EXPECT_TRUE(stalled_meanwhile);
    EXPECT_TRUE(upstream.wait_received("/stall", kBody, 90s)) << "the stalled upload did not arrive whole once read";
    EXPECT_EQ(client.wait(90s), std::optional<int>(0)) << client.stdout_text() << client.stderr_text();
    EXPECT_TRUE(agent.wait_for_active(0, 30s)) << agent.active_connections();
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// Reads and drops whatever its connections send, answering nothing, until
// they close: a server still taking request bodies when the workload gives up.
class SinkUpstream {
public:
    SinkUpstream() : listener_(loopback_listener(port_)), thread_([this] { run(); }) {}
    ~SinkUpstream() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    std::size_t accepted() const { return accepted_; }

private:
    void run() {
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        char buf[65536];
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t i = fds.size(); i-- > 1;) {
                if (fds[i].revents == 0) continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            if (fds[0].revents & POLLIN) {
                const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (s >= 0) {
                    fds.push_back({s, POLLIN, 0});
                    ++accepted_;
                }
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
    }

    std::uint16_t port_ = 0;
    int listener_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

// HTTP/2 frames written by hand: a client that gives up on its streams.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    return be32(static_cast<std::uint32_t>(payload.size())).substr(1) + static_cast<char>(type) +
           static_cast<char>(flags) + be32(stream) + payload;
}
// A field as an HPACK literal without indexing (short names and values).
std::string literal(const std::string& name, const std::string& value) {
    return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}
constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4;
constexpr std::uint8_t kEndHeaders = 0x4;

// One connection: `streams` uploads announcing 1 MB, each sending its head
// and 16 KiB, then, after `wait`, every stream reset (CANCEL) or, with
// `drop`, the connection closed without a word.
void give_up_on_uploads(std::uint16_t proxy, std::uint16_t upstream, int streams, std::chrono::milliseconds wait,
                        bool drop) {
    RawClient client(proxy);
    if (!client.connected()) return;
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, "");
    const std::string piece(16 * 1024, 'b');
    for (int i = 0; i < streams; ++i) {
        const auto id = static_cast<std::uint32_t>(2 * i + 1);
        out += frame(kHeaders, kEndHeaders, id,
                     literal(":method", "POST") + literal(":scheme", "http") + literal(":path", "/upload") +
                         literal(":authority", "127.0.0.1:" + std::to_string(upstream)) +
                         literal("content-length", "1000000"));
        out += frame(kData, 0, id, piece);
    }
    client.send(out);
    std::this_thread::sleep_for(wait);
    if (drop) return client.close();
    std::string resets;
    for (int i = 0; i < streams; ++i) resets += frame(kRstStream, 0, static_cast<std::uint32_t>(2 * i + 1), be32(0x8));
    client.send(resets);
    std::this_thread::sleep_for(wait);
    client.close();
}

// Streams reset, and connections dropped, while their bodies are on the way
// to the server: every exchange ends in order (nothing escapes onto
// standard error), and the agent lets go of every connection on both sides.
TEST(H2Uploads, StreamsGivenUpWithBodiesInFlightLeaveNothingBehind) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    SinkUpstream upstream;
    ForwardingAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    // One round first: what the process sets up once is in place.
    give_up_on_uploads(agent.proxy, upstream.port(), 2, 50ms, false);
    ASSERT_TRUE(agent.wait_for_active(0, 30s)) << agent.active_connections();
    const std::size_t baseline = open_descriptors(agent.pid());

    constexpr int kConnections = 25, kStreams = 40;
    std::vector<std::thread> clients;
    for (int round = 0; round < 4; ++round) {
        for (int c = 0; c < kConnections; ++c) {
            // Spread over the moments an exchange goes through, and half the
            // connections simply dropped.
            const auto wait = std::chrono::milliseconds(5 + (c * 7 + round * 3) % 40);
            clients.emplace_back(give_up_on_uploads, agent.proxy, upstream.port(), kStreams, wait, c % 2 == 1);
        }
        for (auto& t : clients) t.join();
        clients.clear();
    }
    EXPECT_GT(upstream.accepted(), 0u);
    EXPECT_TRUE(agent.wait_for_active(0, 60s)) << agent.active_connections();
    std::size_t now = 0;
    EXPECT_TRUE(eventually([&] { return (now = open_descriptors(agent.pid())) <= baseline; }, 60s, 100ms))
        << now << " descriptors open, " << baseline << " before";
    EXPECT_EQ(count_of(agent.stderr_text(), "exception escaped"), 0u) << agent.stderr_text();
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace velder::e2e
