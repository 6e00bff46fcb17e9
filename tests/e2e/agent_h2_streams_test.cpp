// HTTP/2 uploads through the built agent: streams whose servers stall beside
// streams that go on, and clients that reset their streams, or drop the
// connection, while request bodies are on their way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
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
    explicit ForwardingAgent(const std::vector<std::string>& extra = {})
        : service(support::held_port()), metrics(support::held_port()), proxy(support::held_port()) {
        std::vector<std::string> argv{VELDER_AGENT_PATH, "--mostrin-url", "http://127.0.0.1:9",
                                      "--service-port", std::to_string(service), "--metrics-port",
                                      std::to_string(metrics), "--http-server-port", std::to_string(proxy),
                                      "--registration-buffer", "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        agent.emplace(argv);
    }
    // The request bodies the agent's HTTP/2 connections hold (the gauge).
    long request_buffer_bytes() const {
        const auto text = curl("GET", metrics, "/metrics").body;
        const std::string prefix = "korvel_velder_http2_request_buffer_bytes{} ";
        const auto at = text.find(prefix);
        return at == std::string::npos ? -1 : std::atol(text.c_str() + at + prefix.size());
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

int loopback_listener(std::uint16_t& port, int receive_buffer = 0, int backlog = 1024) {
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
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
    port = ntohs(address.sin_port);
    return listener;
}

// Serves POST /fast at once and POST /stall... only once released: it reads
// nothing of those requests' bodies before. Each request on a connection of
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
        if (path.starts_with("/stall")) {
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

// Uploads on one HTTP/2 connection (nghttp, the nghttp2 project's own
// client): the servers of all but one read nothing until that one's body
// has arrived whole. Each stalled stream holds only its own window, and the
// connection's window keeps opening while the agent's request buffer has
// room, so the other goes on, however many stall.
TEST(H2Uploads, StalledUploadsLeaveTheOthersOnTheirConnectionGoing) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    StallingUpstream upstream;
    ForwardingAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    TempDir dir;
    const auto file = dir.path() / "upload";
    constexpr std::size_t kBody = 16 * 1024 * 1024;  // far beyond the windows and the socket buffers
    std::ofstream(file) << std::string(kBody, 'u');
    const std::string proxy = "http://127.0.0.1:" + std::to_string(agent.proxy);
    constexpr int kStalled = 40;
    const auto start = Clock::now();
    // The stalled streams first: their DATA goes out first.
    std::vector<std::string> argv{"nghttp", "-d", file.string(), "-H",
                                  ":authority: 127.0.0.1:" + std::to_string(upstream.port())};
    for (int i = 0; i < kStalled; ++i) argv.push_back(proxy + "/stall" + std::to_string(i));
    argv.push_back(proxy + "/fast");
    Child client(argv, clean_environment({}), dir.path());
    // Generous: a blocked connection never delivers it; the stalled servers
    // read on after this either way.
    const bool fast_done = upstream.wait_received("/fast", kBody, 90s);
    const double fast_seconds = seconds_since(start);
    const bool stalled_meanwhile = !upstream.wait_received("/stall0", kBody, 0ms);
    upstream.release();
    std::cout << "[ figures  ] a 16 MiB upload beside " << kStalled
              << " stalled ones on the same connection: " << fast_seconds << " s\n";
    EXPECT_TRUE(fast_done) << "the fast upload did not arrive whole";
    EXPECT_TRUE(stalled_meanwhile);
    for (int i = 0; i < kStalled; ++i) {
        EXPECT_TRUE(upstream.wait_received("/stall" + std::to_string(i), kBody, 90s))
            << "stalled upload " << i << " did not arrive whole once read";
    }
    EXPECT_EQ(client.wait(90s), std::optional<int>(0)) << client.stdout_text() << client.stderr_text();
    EXPECT_TRUE(agent.wait_for_active(0, 30s)) << agent.active_connections();
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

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
constexpr std::uint8_t kEndHeaders = 0x4, kAck = 0x1;

// An HTTP/2 connection that has opened and sits idle, as a client's pool
// keeps them: preface and SETTINGS sent, the agent's SETTINGS acknowledged.
std::optional<RawClient> idle_h2_connection(std::uint16_t proxy) {
    RawClient client(proxy);
    if (!client.connected() || !client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, ""))) {
        return std::nullopt;
    }
    // The agent's SETTINGS frame: type 4, no flags, stream 0.
    if (!client.read_until(std::string_view("\x04\x00\x00\x00\x00\x00", 6), 30s)) return std::nullopt;
    if (!client.send(frame(kSettings, kAck, 0, ""))) return std::nullopt;
    return client;
}

// One HTTP/2 connection (Python's h2): an upload to /stall until it can
// send no more (its windows used up, nothing heard for a second), then one
// to /fast beside it; exits 0 once both were answered 200, and prints how
// long /fast took from its head to its answer.
constexpr const char* kUploadBesideAStalledOne = R"(
import socket, sys, time
import h2.config, h2.connection, h2.events
proxy, authority, sizes = int(sys.argv[1]), sys.argv[2], {1: int(sys.argv[3]), 3: int(sys.argv[4])}
s = socket.create_connection(("127.0.0.1", proxy))
s.settimeout(1.0)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
def start(sid, path):
    c.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":authority", authority), (":path", path),
                         ("content-length", str(sizes[sid]))])
    left[sid] = sizes[sid]
left, status, ended, chunk, fast_start = {}, {}, set(), b"u" * 16384, None
start(1, "/stall")
while len(ended) < 2:
    moved = True
    while moved:
        moved = False
        for sid in list(left):
            n = min(left[sid], c.local_flow_control_window(sid), c.max_outbound_frame_size, len(chunk))
            if n > 0:
                left[sid] -= n
                c.send_data(sid, chunk[:n], end_stream=left[sid] == 0)
                moved = True
            if left[sid] == 0:
                del left[sid]
    s.sendall(c.data_to_send())
    try:
        data = s.recv(65536)
    except socket.timeout:
        if fast_start is None and 1 in left:
            fast_start = time.monotonic()
            start(3, "/fast")
        continue
    if not data:
        sys.exit("the agent closed the connection")
    for e in c.receive_data(data):
        if isinstance(e, h2.events.ResponseReceived):
            status[e.stream_id] = dict(e.headers)[b":status"]
            if e.stream_id == 3:
                print(f"fast {time.monotonic() - fast_start:.2f} s", flush=True)
        elif isinstance(e, h2.events.DataReceived):
            c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        elif isinstance(e, h2.events.StreamEnded):
            ended.add(e.stream_id)
        elif isinstance(e, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
            sys.exit(f"ended early: {e}")
    s.sendall(c.data_to_send())
print(status)
sys.exit(0 if status == {1: b"200", 3: b"200"} else 1)
)";

// Idle HTTP/2 connections hold nothing of the request buffer's bound, so a
// 1 MiB upload that starts beside a stalled one, on a connection of their
// own, goes on however many of them sit idle, under a small bound and under
// the default one; and what the agent holds stays within the bound plus the
// initial connection window of each connection.
TEST(H2Uploads, IdleConnectionsLeaveTheRequestBufferToUploads) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    // The stalled body goes far beyond the windows and the socket buffers.
    constexpr std::size_t kFast = 1024 * 1024, kStalled = 16 * 1024 * 1024;
    constexpr long kDefaultBound = 256L * 1024 * 1024, kInitialWindow = 65535;
    struct Case {
        long bound;  // 0: the default
        int idle;
    };
    for (const Case c : {Case{1024 * 1024, 1}, Case{1024 * 1024, 3}, Case{0, 300}}) {
        SCOPED_TRACE("bound " + std::to_string(c.bound) + ", idle connections " + std::to_string(c.idle));
        StallingUpstream upstream;
        ForwardingAgent agent(c.bound == 0 ? std::vector<std::string>{}
                                           : std::vector<std::string>{"--http2-request-buffer-bytes",
                                                                      std::to_string(c.bound)});
        ASSERT_TRUE(agent.ready()) << agent.agent->log();
        std::vector<RawClient> idle;
        for (int i = 0; i < c.idle; ++i) {
            auto client = idle_h2_connection(agent.proxy);
            ASSERT_TRUE(client) << "idle connection " << i;
            idle.push_back(std::move(*client));
        }
        TempDir dir;
        Child client({"/usr/bin/python3", "-c", kUploadBesideAStalledOne, std::to_string(agent.proxy),
                      "127.0.0.1:" + std::to_string(upstream.port()), std::to_string(kStalled), std::to_string(kFast)},
                     clean_environment({}), dir.path());
        // About a second (after the second the client waits to see the
        // first stall) on an idle machine; never, where the idle
        // connections hold the bound.
        const bool fast_done = upstream.wait_received("/fast", kFast, 30s);
        EXPECT_TRUE(fast_done) << "the upload did not arrive whole";
        const long held = agent.request_buffer_bytes();
        EXPECT_GE(held, 0);
        EXPECT_LE(held, (c.bound == 0 ? kDefaultBound : c.bound) + kInitialWindow * (c.idle + 1));
        upstream.release();
        EXPECT_TRUE(upstream.wait_received("/stall", kStalled, 90s)) << "the stalled upload did not arrive whole";
        EXPECT_EQ(client.wait(90s), std::optional<int>(0)) << client.stdout_text() << client.stderr_text();
        std::cout << "[ figures  ] a 1 MiB upload beside a stalled one and " << c.idle
                  << " idle connections: " << client.stdout_text().substr(0, client.stdout_text().find('\n')) << "\n";
        idle.clear();
        EXPECT_TRUE(agent.wait_for_active(0, 30s)) << agent.active_connections();
        EXPECT_TRUE(eventually([&] { return agent.request_buffer_bytes() == 0; }, 30s, 100ms));
        EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
    }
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

// Serves each connection (the agent's) with `script`: the request's head,
// what came after it, and the socket; records what scripts report.
class ScriptedUpstream {
public:
    using Script = std::function<void(ScriptedUpstream&, int socket, const std::string& head, std::string rest)>;
    // `receive_buffer`: see loopback_listener.
    explicit ScriptedUpstream(Script script, int receive_buffer = 0)
        : script_(std::move(script)),
          listener_(loopback_listener(port_, receive_buffer)),
          thread_([this] { accept_loop(); }) {}
    ~ScriptedUpstream() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (auto& t : served_) t.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
    void record(const std::string& what, std::size_t n) {
        std::lock_guard lock(m_);
        recorded_[what] = n;
        changed_.notify_all();
    }
    std::optional<std::size_t> wait_recorded(const std::string& what, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        if (!changed_.wait_for(lock, limit, [&] { return recorded_.count(what) != 0; })) return std::nullopt;
        return recorded_[what];
    }
    // The request's path, and its content-length (0 without one).
    static std::string path_of(const std::string& head) {
        const auto from = head.find(' ') + 1;
        return head.substr(from, head.find(' ', from) - from);
    }
    static std::size_t length_of(const std::string& head) {
        const auto at = head.find("content-length: ");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    }
    // Reads the body to `length` bytes (or the connection's end): how many came.
    static std::size_t read_body(int s, std::size_t length, std::size_t already) {
        char buf[65536];
        std::size_t got = already;
        while (got < length) {
            const ssize_t n = ::recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }
    static void send_all(int s, const std::string& bytes) { (void)::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Reads nothing more of the connection, and waits (at most `limit`) for
    // its end: true for a reset, false for a close (a FIN, even with bytes
    // still unread) or none.
    static bool wait_reset(int s, std::chrono::milliseconds limit) {
        pollfd watched{s, POLLRDHUP, 0};
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (::poll(&watched, 1, 100) > 0 && watched.revents != 0) break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
        return (watched.revents & POLLERR) != 0 && error == ECONNRESET;
    }
    // Reads a chunked body to its last chunk (or the connection's end): how
    // many bytes came, framing included.
    static std::size_t read_chunked(int s, std::string seen) {
        char buf[65536];
        std::size_t got = seen.size();
        std::string tail = seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 5));
        while (!tail.ends_with("0\r\n\r\n")) {
            const ssize_t n = ::recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            tail = (tail + std::string(buf, static_cast<std::size_t>(n)));
            tail.erase(0, tail.size() - std::min<std::size_t>(tail.size(), 5));
        }
        return got;
    }
    // Closes with a reset (no FIN): what a crashed server looks like.
    static void reset(int s) {
        const linger hard{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(s);
    }

private:
    void accept_loop() {
        for (;;) {
            const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            served_.emplace_back([this, s] {
                std::string in;
                char buf[65536];
                std::size_t end = std::string::npos;
                while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
                    if (n <= 0) return (void)::close(s);
                    in.append(buf, static_cast<std::size_t>(n));
                }
                std::string head = in.substr(0, end);
                for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                script_(*this, s, head, in.substr(end + 4));
            });
        }
    }

    Script script_;
    std::uint16_t port_ = 0;
    int listener_;
    std::mutex m_;
    std::condition_variable changed_;
    std::map<std::string, std::size_t> recorded_;
    std::vector<std::thread> served_;
    std::thread thread_;
};

// An HTTP/2 client through the agent (an explicit proxy spoken to with
// prior knowledge; :authority names the server): its command line.
std::vector<std::string> h2_client(const std::string& client, std::uint16_t proxy, const std::string& authority,
                                   const std::string& path, const std::optional<std::filesystem::path>& upload,
                                   const std::string& method = "") {
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy) + path;
    if (client == "curl") {
        std::vector<std::string> argv{"curl", "-sS", "--http2-prior-knowledge", "-o", "/dev/null", "-w",
                                      "status=%{http_code}\n", "-H", "Host: " + authority, "--max-time", "60"};
        if (upload) {
            argv.insert(argv.end(), {"--data-binary", "@" + upload->string()});
        }
        if (!method.empty()) argv.insert(argv.end(), {"-X", method});
        argv.push_back(url);
        return argv;
    }
    std::vector<std::string> argv{"nghttp", "-v", "-n", "-H", ":authority: " + authority, "-t", "60"};
    if (upload) argv.insert(argv.end(), {"-d", upload->string()});
    if (!method.empty()) argv.insert(argv.end(), {"-H", ":method: " + method});
    argv.push_back(url);
    return argv;
}

// Whether nghttp's verbose output shows a frame received with END_STREAM.
bool received_end_stream(const std::string& out) {
    bool receiving = false;
    std::size_t from = 0;
    while (from < out.size()) {
        const auto to = std::min(out.find('\n', from), out.size());
        const std::string_view line(out.data() + from, to - from);
        if (line.starts_with("[")) receiving = line.find("] recv ") != std::string_view::npos;
        if (receiving && line.find("; END_STREAM") != std::string_view::npos) return true;
        from = to + 1;
    }
    return false;
}

// One upload over HTTP/2 (Python's h2) that goes on sending its body after
// the answer came, then reads what the agent still sends (its window
// updates) until the agent closes, and only then closes: a client that
// closes with bytes unread resets the connection, and its kernel drops
// whatever it had not sent yet. Prints the status, whether the stream
// ended in order, and any reset.
constexpr const char* kUploadAndDrain = R"(
import socket, sys
import h2.config, h2.connection, h2.events
proxy, authority, path, body = int(sys.argv[1]), sys.argv[2], sys.argv[3], open(sys.argv[4], "rb").read()
s = socket.create_connection(("127.0.0.1", proxy))
s.settimeout(60)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
c.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":authority", authority), (":path", path),
                   ("content-length", str(len(body)))])
sent, status, ended, reset = 0, None, False, None
def take(data):
    global status, ended, reset
    for e in c.receive_data(data):
        if isinstance(e, h2.events.ResponseReceived):
            status = dict(e.headers)[b":status"].decode()
        elif isinstance(e, h2.events.DataReceived):
            c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        elif isinstance(e, h2.events.StreamEnded):
            ended = True
        elif isinstance(e, h2.events.StreamReset):
            reset = e.error_code
while reset is None and not (sent == len(body) and ended):
    while sent < len(body):
        n = min(len(body) - sent, c.local_flow_control_window(1), c.max_outbound_frame_size)
        if n <= 0:
            break
        c.send_data(1, body[sent:sent + n], end_stream=sent + n == len(body))
        sent += n
    s.sendall(c.data_to_send())
    if sent == len(body) and ended:
        break
    data = s.recv(65536)
    if not data:
        sys.exit("the agent closed the connection")
    take(data)
c.close_connection()
s.sendall(c.data_to_send())
s.shutdown(socket.SHUT_WR)
while True:
    data = s.recv(65536)
    if not data:
        break
    try:
        take(data)
    except Exception:
        pass
s.close()
print(f"status={status} ended={ended} reset={reset}")
)";

// The server answers at once, without a body, and then reads the whole
// upload: the HTTP/2 client's stream gets the answer (its end), while the
// rest of the request body still goes on to the server, all of it.
TEST(H2Uploads, AnEarlyAnswerWithoutABodyLetsTheWholeUploadThrough) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    constexpr std::size_t kBody = 4 * 1024 * 1024;
    ScriptedUpstream upstream([](ScriptedUpstream& self, int s, const std::string& head, std::string rest) {
        const std::string path = ScriptedUpstream::path_of(head);
        const std::string answer = path.starts_with("/302")
                                       ? "HTTP/1.1 302 Found\r\nlocation: /elsewhere\r\ncontent-length: 0\r\n\r\n"
                                       : "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n";
        ScriptedUpstream::send_all(s, answer);
        // Slowly enough that the answer is through long before the body.
        std::this_thread::sleep_for(200ms);
        self.record(path, ScriptedUpstream::read_body(s, ScriptedUpstream::length_of(head), rest.size()));
        ::close(s);
    });
    ForwardingAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    TempDir dir;
    const auto file = dir.path() / "upload";
    std::ofstream(file) << std::string(kBody, 'u');
    // curl stops sending itself on a 3xx or above ("HTTP error before end
    // of send"), so it meets the 200 only. curl and nghttp close with the
    // agent's last window updates unread: their kernel then resets the
    // connection and drops what they had written and not yet sent, so what
    // reaches the server is judged with a client that reads first; curl's
    // run shows that it hears the end of its stream and finishes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"h2", "200"}, {"h2", "302"}, {"curl", "200"}};
    for (const auto& [client, status] : cases) {
        {
            SCOPED_TRACE(client + " " + status);
            const std::string path = "/" + status + "-" + client;
            Child run(client == "curl" ? h2_client(client, agent.proxy, upstream.authority(), path, file)
                                       : std::vector<std::string>{"/usr/bin/python3", "-c", kUploadAndDrain,
                                                                  std::to_string(agent.proxy), upstream.authority(),
                                                                  path, file.string()},
                      clean_environment({}), dir.path());
            const auto received = upstream.wait_recorded(path, 60s);
            EXPECT_TRUE(received.has_value());
            if (client != "curl") EXPECT_EQ(received, std::optional<std::size_t>(kBody));
            EXPECT_EQ(run.wait(60s), std::optional<int>(0)) << run.stdout_text() << run.stderr_text();
            const std::string out = run.stdout_text();
            if (client == "curl") {
                EXPECT_NE(out.find("status=" + status), std::string::npos) << out << run.stderr_text();
            } else {
                EXPECT_EQ(out, "status=" + status + " ended=True reset=None\n") << run.stderr_text();
            }
        }
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// A relayed answer whose server breaks off before its end (a reset in the
// middle of the body, whatever its framing) reaches the HTTP/2 client as a
// reset stream, never as a stream that ended.
TEST(H2Uploads, AnAnswerThatBreaksOffResetsTheStream) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    ScriptedUpstream upstream([](ScriptedUpstream&, int s, const std::string& head, std::string) {
        const std::string path = ScriptedUpstream::path_of(head);
        const std::string part(30000, 'x');
        if (path == "/length") {
            ScriptedUpstream::send_all(s, "HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n\r\n" + part);
        } else if (path == "/chunked") {
            ScriptedUpstream::send_all(s,
                                       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n7530\r\n" + part + "\r\n");
        } else {
            // Delimited by the connection's close only.
            ScriptedUpstream::send_all(s, "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n" + part);
        }
        std::this_thread::sleep_for(300ms);
        ScriptedUpstream::reset(s);
    });
    ForwardingAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    TempDir dir;
    for (const std::string path : {"/length", "/chunked", "/close"}) {
        SCOPED_TRACE(path);
        Child run(h2_client("nghttp", agent.proxy, upstream.authority(), path, std::nullopt), clean_environment({}),
                  dir.path());
        run.wait(60s);
        const std::string out = run.stdout_text();
        EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
        EXPECT_NE(out.find("recv RST_STREAM frame"), std::string::npos) << out;
        EXPECT_NE(out.find("error_code=INTERNAL_ERROR"), std::string::npos) << out;
        EXPECT_FALSE(received_end_stream(out)) << out;
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// A server that answers at once and then breaks the upload off (a reset
// after reading 1 MiB of it): the HTTP/2 client's stream gets the answer,
// then a reset with an error, with or without a body to the answer; never
// the answer's end followed by RST_STREAM NO_ERROR, which says that the
// rest of the upload was not needed. A server that resets after an interim
// 100 Continue, before any final answer, broke its answer off: 502, over
// HTTP/2 and HTTP/1.1; so did one that resets without a byte of an answer.
TEST(H2Uploads, AServerThatBreaksOffTheUploadIsAnErrorForTheClient) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    ScriptedUpstream upstream([](ScriptedUpstream&, int s, const std::string& head, std::string rest) {
        const std::string path = ScriptedUpstream::path_of(head);
        if (path.starts_with("/silent")) {
            // No answer at all.
        } else if (path.starts_with("/continue")) {
            ScriptedUpstream::send_all(s, "HTTP/1.1 100 Continue\r\n\r\n");
        } else if (path == "/204") {
            ScriptedUpstream::send_all(s, "HTTP/1.1 204 No Content\r\n\r\n");
        } else {
            ScriptedUpstream::send_all(s, "HTTP/1.1 200 OK\r\ncontent-length: 8\r\n\r\naccepted");
        }
        (void)ScriptedUpstream::read_body(s, 1024 * 1024, rest.size());
        ScriptedUpstream::reset(s);
    });
    ForwardingAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    TempDir dir;
    const auto file = dir.path() / "upload";
    std::ofstream(file) << std::string(4 * 1024 * 1024, 'u');
    for (const std::string path : {"/200", "/204", "/continue", "/silent"}) {
        SCOPED_TRACE(path);
        Child run(h2_client("nghttp", agent.proxy, upstream.authority(), path, file), clean_environment({}),
                  dir.path());
        run.wait(60s);
        const std::string out = run.stdout_text();
        if (path == "/continue" || path == "/silent") {
            EXPECT_NE(out.find(":status: 502"), std::string::npos) << out;
            continue;
        }
        EXPECT_NE(out.find(":status: " + path.substr(1)), std::string::npos) << out;
        const auto reset = out.find("recv RST_STREAM frame");
        ASSERT_NE(reset, std::string::npos) << out;
        const auto code = out.find("error_code=", reset);
        ASSERT_NE(code, std::string::npos) << out;
        EXPECT_FALSE(out.compare(code, 20, "error_code=NO_ERROR") == 0) << out.substr(reset, 200);
    }
    for (const std::string path : {"/continue-h1", "/silent-h1"}) {
        const auto h1 = run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60", "--proxy",
                             "http://127.0.0.1:" + std::to_string(agent.proxy), "--data-binary", "@" + file.string(),
                             "http://" + upstream.authority() + path},
                            clean_environment({}));
        EXPECT_EQ(h1.out, "502") << path << ": " << h1.err;
    }
    // Without the agent, the client meets the reset.
    const auto direct = run({"curl", "-sS", "-o", "/dev/null", "--max-time", "60", "--data-binary",
                             "@" + file.string(), "http://" + upstream.authority() + "/silent-direct"},
                            clean_environment({}));
    EXPECT_NE(direct.status, 0) << direct.err;
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// Content-Length relayed to HTTP/2 clients only where it may stand: never
// on a 204 (nghttp takes one that is not 0 as a protocol error), kept on
// answers to HEAD and on 304, where it describes the representation.
TEST(H2Uploads, ContentLengthGoesOutOnlyWhereTheAnswerMayCarryIt) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    ScriptedUpstream upstream([](ScriptedUpstream&, int s, const std::string& head, std::string) {
        const std::string path = ScriptedUpstream::path_of(head);
        if (path == "/204") {
            ScriptedUpstream::send_all(s, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n");
        } else if (path == "/304") {
            ScriptedUpstream::send_all(s, "HTTP/1.1 304 Not Modified\r\netag: \"a\"\r\nContent-Length: 1234\r\n\r\n");
        } else {
            ScriptedUpstream::send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
        }
        std::this_thread::sleep_for(300ms);
        ::close(s);
    });
    ForwardingAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    TempDir dir;
    struct Case {
        std::string path, method, status;
        std::optional<std::string> length;
    };
    const std::vector<Case> cases = {
        {"/204", "", "204", std::nullopt},
        {"/304", "", "304", "1234"},
        {"/head", "HEAD", "200", "1234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Child run(h2_client("nghttp", agent.proxy, upstream.authority(), c.path, std::nullopt, c.method),
                  clean_environment({}), dir.path());
        EXPECT_EQ(run.wait(60s), std::optional<int>(0)) << run.stdout_text() << run.stderr_text();
        const std::string out = run.stdout_text();
        EXPECT_NE(out.find(":status: " + c.status), std::string::npos) << out;
        EXPECT_EQ(out.find("PROTOCOL_ERROR"), std::string::npos) << out;
        if (c.length) {
            EXPECT_NE(out.find("content-length: " + *c.length), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("content-length"), std::string::npos) << out;
        }
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// One HTTP/2 connection (Python's h2) that uploads 16 MiB to /`how` as the
// windows allow until it can send no more (nothing heard for a second),
// then gives up on it as `how` says: RST_STREAM CANCEL (the connection
// stays), the connection closed (a FIN, then it reads to the agent's end)
// or reset (SO_LINGER 0). Prints "gave up" as it does.
constexpr const char* kGiveUpOnAnUpload = R"(
import socket, struct, sys, time
import h2.config, h2.connection, h2.errors, h2.events
proxy, authority, how = int(sys.argv[1]), sys.argv[2], sys.argv[3]
size, chunk = 16 * 1024 * 1024, b"u" * 16384
s = socket.create_connection(("127.0.0.1", proxy))
s.settimeout(1.0)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
c.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":authority", authority), (":path", "/" + how),
                   ("content-length", str(size))])
left = size
while True:
    while left > 0:
        n = min(left, c.local_flow_control_window(1), c.max_outbound_frame_size, len(chunk))
        if n <= 0:
            break
        c.send_data(1, chunk[:n])
        left -= n
    s.sendall(c.data_to_send())
    try:
        data = s.recv(65536)
    except socket.timeout:
        break
    if not data:
        sys.exit("the agent closed the connection")
    for e in c.receive_data(data):
        if isinstance(e, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
            sys.exit(f"ended early: {e}")
    s.sendall(c.data_to_send())
if left == 0:
    sys.exit("the whole body went")
if how == "rst":
    c.reset_stream(1, h2.errors.ErrorCodes.CANCEL)
    s.sendall(c.data_to_send())
elif how == "close":
    s.shutdown(socket.SHUT_WR)
else:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
print("gave up", flush=True)
until = time.monotonic() + 30
while how != "reset" and time.monotonic() < until:
    try:
        if not s.recv(65536):
            break
    except socket.timeout:
        pass
    except OSError:
        break
)";

// A client that gives up on an upload its server has not read yet: the
// server's connection ends at once, with a reset, whether the client reset
// the stream or closed or reset its connection; never with a close queued
// behind the body the server did not take, which it would see only once it
// read all of that (and then as the request's end).
TEST(H2Uploads, AnUploadGivenUpResetsItsServersConnection) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    ScriptedUpstream upstream(
        [](ScriptedUpstream& self, int s, const std::string& head, std::string) {
            self.record(ScriptedUpstream::path_of(head), ScriptedUpstream::wait_reset(s, 60s) ? 1 : 0);
            ::close(s);
        },
        4096);
    ForwardingAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    TempDir dir;
    for (const std::string how : {"rst", "close", "reset"}) {
        SCOPED_TRACE(how);
        Child client({"/usr/bin/python3", "-c", kGiveUpOnAnUpload, std::to_string(agent.proxy), upstream.authority(),
                      how},
                     clean_environment({}), dir.path());
        ASSERT_TRUE(eventually([&] { return client.stdout_text().find("gave up") != std::string::npos; }, 60s, 20ms))
            << client.stdout_text() << client.stderr_text();
        // At once on an idle machine; before, not until the server read the
        // whole body, or never.
        EXPECT_EQ(upstream.wait_recorded("/" + how, 5s), std::optional<std::size_t>(1));
        // The client that reset its stream still holds its connection open.
        if (how != "rst") EXPECT_EQ(client.wait(60s), std::optional<int>(0)) << client.stderr_text();
    }
    EXPECT_TRUE(agent.wait_for_active(0, 30s)) << agent.active_connections();
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// One HTTP/2 connection (Python's h2) that first uploads 4 bodies of 2 MiB
// without a length, read as they come, so that credit ahead is left on it
// unused ("left <window>"), then waits for the file `go`, opens an upload
// of 1 MiB to /stall on `stalled` (a server that takes nothing) and sends
// it as the windows allow, for a second, and then, as `mode` says:
// "control" first opens /reset-me on `server` (sending 1 KiB of 1 MiB),
// then asks for a PING's and a SETTINGS' acknowledgement and a GET's answer
// ("ping|settings|get <seconds>"), and resets /reset-me ("reset sent");
// "big", with stream windows of 16 KiB, GETs /big (1 MiB) from `server`
// ("big <seconds> <bytes>"). Exits 0 when every answer came whole within
// 10 s and no stream was reset.
constexpr const char* kSendAgainstLeftoverCredit = R"(
import os, socket, sys, time
import h2.config, h2.connection, h2.errors, h2.events, h2.settings
proxy, server, stalled, mode, go = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
s = socket.create_connection(("127.0.0.1", proxy))
s.settimeout(0.1)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
if mode == "big":
    c.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16384})
left, status, got, ended, resets, acks = {}, {}, {}, set(), set(), {"ping": 0, "settings": 0}
chunk = b"u" * 16384
def start(sid, authority, path, size=None, length=True, send=None):
    headers = [(":method", "GET" if size is None else "POST"), (":scheme", "http"), (":authority", authority),
               (":path", path)]
    if size is not None and length:
        headers.append(("content-length", str(size)))
    c.send_headers(sid, headers, end_stream=size is None)
    if size is not None:
        left[sid] = (size if send is None else send, send is None)
def step():
    for sid in list(left):
        n_left, ends = left[sid]
        while n_left > 0:
            n = min(n_left, c.local_flow_control_window(sid), c.max_outbound_frame_size, len(chunk))
            if n <= 0:
                break
            n_left -= n
            c.send_data(sid, chunk[:n], end_stream=ends and n_left == 0)
        left[sid] = (n_left, ends)
    s.sendall(c.data_to_send())
    try:
        data = s.recv(65536)
    except socket.timeout:
        return False
    if not data:
        sys.exit("the agent closed the connection")
    for e in c.receive_data(data):
        if isinstance(e, h2.events.ResponseReceived):
            status[e.stream_id] = dict(e.headers)[b":status"]
        elif isinstance(e, h2.events.DataReceived):
            got[e.stream_id] = got.get(e.stream_id, 0) + len(e.data)
            c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        elif isinstance(e, h2.events.StreamEnded):
            ended.add(e.stream_id)
        elif isinstance(e, h2.events.StreamReset):
            resets.add(e.stream_id)
        elif isinstance(e, h2.events.PingAckReceived):
            acks["ping"] += 1
        elif isinstance(e, h2.events.SettingsAcknowledged):
            acks["settings"] += 1
        elif isinstance(e, h2.events.ConnectionTerminated):
            sys.exit(f"the agent ended the connection: {e}")
    s.sendall(c.data_to_send())
    return True
def until(done, limit):
    t = time.monotonic()
    while not done():
        if time.monotonic() - t > limit:
            return None
        step()
    return round(time.monotonic() - t, 3)
for sid in (1, 3, 5, 7):
    start(sid, server, f"/sink{sid}", 2 * 1024 * 1024, length=False)
if until(lambda: {1, 3, 5, 7} <= ended, 60) is None or any(status[i] != b"200" for i in (1, 3, 5, 7)):
    sys.exit(f"the uploads failed: {status}")
print(f"left {c.outbound_flow_control_window}", flush=True)
while not os.path.exists(go):
    step()
if mode == "control":
    start(9, server, "/reset-me", 1024 * 1024, send=1024)
start(11, stalled, "/stall", 1024 * 1024)
until(lambda: False, 1)
print(f"stalled with {left[11][0]} to send", flush=True)
if mode == "control":
    c.ping(b"12345678")
    took = until(lambda: acks["ping"] == 1, 10)
    print(f"ping {took}", flush=True)
    c.update_settings({h2.settings.SettingCodes.ENABLE_PUSH: 0})
    took2 = until(lambda: acks["settings"] == 2, 10)
    print(f"settings {took2}", flush=True)
    start(13, server, "/get")
    took3 = until(lambda: 13 in ended, 10)
    print(f"get {took3} {status.get(13)}", flush=True)
    c.reset_stream(9, h2.errors.ErrorCodes.CANCEL)
    s.sendall(c.data_to_send())
    print("reset sent", flush=True)
    until(lambda: False, 2)
    ok = None not in (took, took2, took3) and status.get(13) == b"200"
else:
    start(13, server, "/big")
    took = until(lambda: 13 in ended or 13 in resets, 10)
    print(f"big {took} {got.get(13, 0)}", flush=True)
    ok = took is not None and got.get(13) == 1024 * 1024 and status.get(13) == b"200"
sys.exit(0 if ok and not resets else 1)
)";

// A server that never takes a connection: its listener's queue is full, so
// the agent's connection attempts wait (for its connect limit) and the
// request bodies sent to it stay with the agent.
struct FullListener {
    FullListener() : listener(loopback_listener(port, 0, 0)), occupant(-1) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // The one connection the queue holds, never accepted.
        occupant = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(occupant, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error(std::string("occupant: ") + std::strerror(errno));
    }
    ~FullListener() {
        ::close(occupant);
        ::close(listener);
    }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port); }
    std::uint16_t port = 0;  // before listener: set as it is made
    int listener, occupant;
};

// Connections that uploaded without a length keep credit ahead unused; then
// uploads to a server that takes nothing fill a small request buffer, and
// on those connections too an upload goes to that server, against the
// credit left. Neither connection is frozen: a PING and a SETTINGS are
// acknowledged, a GET is answered and a reset of an upload whose server
// reads nothing reaches that server as a reset, at once; and an answer that
// needs the client's window updates comes whole.
TEST(H2Uploads, AConnectionSendingAgainstLeftoverCreditBesideAFullBufferGoesOn) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    constexpr long kBound = 1024 * 1024, kInitialWindow = 65535;
    constexpr std::size_t kBig = 1024 * 1024;
    ScriptedUpstream upstream([](ScriptedUpstream& self, int s, const std::string& head, std::string rest) {
        const std::string path = ScriptedUpstream::path_of(head);
        if (path.starts_with("/sink")) {
            const bool chunked = head.find("transfer-encoding: chunked") != std::string::npos;
            self.record(path, chunked ? ScriptedUpstream::read_chunked(s, rest)
                                      : ScriptedUpstream::read_body(s, ScriptedUpstream::length_of(head), rest.size()));
            ScriptedUpstream::send_all(s, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
        } else if (path == "/reset-me") {
            self.record(path, ScriptedUpstream::wait_reset(s, 60s) ? 1 : 0);
        } else if (path == "/big") {
            ScriptedUpstream::send_all(s, "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kBig) + "\r\n\r\n" +
                                              std::string(kBig, 'b'));
        } else {
            ScriptedUpstream::send_all(s, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
        }
        ::close(s);
    });
    FullListener stalled;
    ForwardingAgent agent({"--http2-request-buffer-bytes", std::to_string(kBound)});
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    TempDir dir;
    const auto go = dir.path() / "go";
    std::map<std::string, std::unique_ptr<Child>> clients;
    for (const std::string mode : {"control", "big"}) {
        std::filesystem::create_directories(dir.path() / mode);
        clients[mode] = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", "-c", kSendAgainstLeftoverCredit, std::to_string(agent.proxy),
                                     upstream.authority(), stalled.authority(), mode, go.string()},
            clean_environment({}), dir.path() / mode);
    }
    for (auto& [mode, c] : clients) {
        ASSERT_TRUE(eventually([&] { return c->stdout_text().find("left ") != std::string::npos; }, 60s, 50ms))
            << mode << ": " << c->stdout_text() << c->stderr_text();
        const long left = std::atol(c->stdout_text().c_str() + c->stdout_text().find("left ") + 5);
        // Well beyond what the connection holds of its own: only the budget
        // could back what the stalled upload sends against it.
        EXPECT_GT(left, 2 * kInitialWindow) << mode << ": credit ahead left unused";
    }
    // Uploads to the server that takes nothing fill the buffer.
    const auto file = dir.path() / "upload";
    std::ofstream(file) << std::string(1024 * 1024, 'u');
    std::vector<std::string> argv{"nghttp", "-d", file.string(), "-H", ":authority: " + stalled.authority()};
    for (int i = 0; i < 8; ++i) argv.push_back("http://127.0.0.1:" + std::to_string(agent.proxy) + "/fill" + std::to_string(i));
    Child filler(argv, clean_environment({}), dir.path());
    long held = 0;
    ASSERT_TRUE(eventually([&] { return (held = agent.request_buffer_bytes()) >= kBound; }, 30s, 50ms)) << held;
    std::ofstream(go) << "go";
    for (auto& [mode, c] : clients) {
        EXPECT_EQ(c->wait(60s), std::optional<int>(0)) << mode << ": " << c->stdout_text() << c->stderr_text();
        std::cout << "[ figures  ] " << mode << " beside a full request buffer (" << held
                  << " bytes held): " << c->stdout_text();
    }
    // The reset reached the server's connection as a reset.
    EXPECT_EQ(upstream.wait_recorded("/reset-me", 5s), std::optional<std::size_t>(1));
    // At most a stream window each beyond the bound and the initial windows.
    EXPECT_LE(agent.request_buffer_bytes(), kBound + 3 * (kInitialWindow + 256 * 1024));
    filler.signal(SIGKILL);
    filler.wait(30s);
    clients.clear();
    EXPECT_TRUE(agent.wait_for_active(0, 60s)) << agent.active_connections();
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace velder::e2e
