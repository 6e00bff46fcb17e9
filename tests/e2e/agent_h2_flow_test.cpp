// HTTP/2 flow control through the built agent: a stream read slowly holds
// about its send queue in the agent however much passes through it (a
// relayed answer, a CONNECT tunnel), and an upload from a few milliseconds
// away is not held to the initial connection window a round trip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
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
// without delay. The sanitizer build's quarantine would hold freed memory
// back and hide what the agent gives back; the variable means nothing
// elsewhere.
struct FlowAgent {
    explicit FlowAgent(const std::vector<std::string>& extra = {})
        : service(support::held_port()), metrics(support::held_port()), proxy(support::held_port()) {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        const std::string no_quarantine = (sanitizer != nullptr ? std::string(sanitizer) + ":" : std::string()) +
                                          "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        std::vector<std::string> argv{VELDER_AGENT_PATH, "--mostrin-url", "http://127.0.0.1:9",
                                      "--service-port", std::to_string(service), "--metrics-port",
                                      std::to_string(metrics), "--http-server-port", std::to_string(proxy),
                                      "--registration-buffer", "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        agent.emplace(argv, std::map<std::string, std::string>{{"ASAN_OPTIONS", no_quarantine}});
    }
    bool ready() const {
        return eventually([&] { return curl("GET", metrics, "/metrics").status == 200 && RawClient(proxy).connected(); },
                          30s, 100ms);
    }
    // The request bodies the agent's HTTP/2 connections hold (the gauge).
    long request_buffer_bytes() const {
        const auto text = curl("GET", metrics, "/metrics").body;
        const std::string prefix = "korvel_velder_http2_request_buffer_bytes{} ";
        const auto at = text.find(prefix);
        return at == std::string::npos ? -1 : std::atol(text.c_str() + at + prefix.size());
    }
    pid_t pid() { return agent->child().pid(); }

    std::uint16_t service, metrics, proxy;
    std::optional<LoggedAgent> agent;
};

int loopback_listener(std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
    port = ntohs(address.sin_port);
    return listener;
}

bool send_all(int s, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(s, data, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

// The byte at offset `i` of what the origin sends: a period that no power
// of two divides, so a piece lost, doubled or moved shows.
constexpr std::size_t kPeriod = 251;
char pattern(std::uint64_t i) { return static_cast<char>(i % kPeriod); }

// A server on loopback, a thread per connection: `Answer` sends `bytes`
// of the pattern as the body of a 200 to whatever request comes; `Stream`
// sends them as soon as the connection opens (a tunnel's far end), then
// closes; `Sink` reads each request's body (content-length, or chunked) to
// its end, then answers 200.
class Origin {
public:
    enum class Mode { Answer, Stream, Sink };
    Origin(Mode mode, std::size_t bytes)
        : mode_(mode), bytes_(bytes), listener_(loopback_listener(port_)), thread_([this] { accept_loop(); }) {}
    ~Origin() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (auto& t : served_) t.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
    // Request body bytes the sink read, once a whole body came.
    std::optional<std::size_t> wait_received(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        if (!changed_.wait_for(lock, limit, [&] { return received_.has_value(); })) return std::nullopt;
        return received_;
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
                serve(s);
                ::close(s);
            });
        }
    }
    void send_pattern(int s) {
        // Whole periods a block, so every block continues the pattern.
        std::string block(kPeriod * 4096, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern(i);
        for (std::size_t sent = 0; sent < bytes_;) {
            const std::size_t n = std::min(block.size(), bytes_ - sent);
            if (!send_all(s, block.data(), n)) return;
            sent += n;
        }
    }
    void serve(int s) {
        if (mode_ == Mode::Stream) return send_pattern(s);
        std::string in;
        std::vector<char> buf(1 << 20);
        std::size_t end = std::string::npos;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
            if (n <= 0) return;
            in.append(buf.data(), static_cast<std::size_t>(n));
        }
        if (mode_ == Mode::Answer) {
            const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(bytes_) + "\r\n\r\n";
            if (send_all(s, head.data(), head.size())) send_pattern(s);
            return;
        }
        std::string head = in.substr(0, end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("content-length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        std::size_t got = in.size() - end - 4;
        if (head.find("transfer-encoding: chunked") != std::string::npos) {
            // To the last chunk (the bodies sent here hold no CR or LF).
            std::string tail = in.substr(end + 4);
            while (tail.find("\r\n0\r\n\r\n") == std::string::npos && !tail.starts_with("0\r\n\r\n")) {
                const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
                if (n <= 0) return;
                tail.append(buf.data(), static_cast<std::size_t>(n));
                if (tail.size() > 16) tail.erase(0, tail.size() - 16);
            }
        }
        while (got < length) {
            const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        {
            std::lock_guard lock(m_);
            received_ = got;
            changed_.notify_all();
        }
        const std::string reply = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok";
        send_all(s, reply.data(), reply.size());
    }

    Mode mode_;
    std::size_t bytes_;
    std::uint16_t port_ = 0;
    int listener_;
    std::mutex m_;
    std::condition_variable changed_;
    std::optional<std::size_t> received_;
    std::vector<std::thread> served_;
    std::thread thread_;
};

// What a slow reader saw, and the agent's resident set meanwhile.
struct SlowRead {
    int status = 0;
    std::uint64_t bytes = 0;
    bool intact = true;  // every byte where the pattern puts it
    bool ended = false;  // the body's (or the tunnel's) end came in order
    long rss_before_kib = -1;
    long rss_most_kib = -1;
};

// Whether `n` bytes at `piece` are the pattern's from offset `at`.
bool matches(const char* piece, std::size_t n, std::uint64_t at) {
    // The pattern over a period and a piece's worth, compared a run at a time.
    static const std::string expected = [] {
        std::string text(kPeriod + 64 * 1024, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = pattern(i);
        return text;
    }();
    while (n > 0) {
        const std::size_t run = std::min<std::size_t>(n, 64 * 1024);
        if (std::memcmp(piece, expected.data() + at % kPeriod, run) != 0) return false;
        piece += run;
        at += run;
        n -= run;
    }
    return true;
}

// HTTP/2 frames written by hand.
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
constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

// One HTTP/2 connection to the agent (prior knowledge), its windows the
// protocol's initial 64 KiB, on which one stream is read slowly: each DATA
// frame is credited back on its own as it is read, with a millisecond's
// pause every 32 KiB (at most 32 MB/s), so the agent always has more than
// the reader takes. `connect`: a CONNECT tunnel to the origin, read to its end;
// else a GET of the origin's answer. The agent's resident set is sampled
// every 4 MiB.
SlowRead read_slowly(std::uint16_t proxy, pid_t agent, const std::string& authority, bool connect) {
    SlowRead out;
    out.rss_before_kib = resident_kib(agent).value_or(-1);
    out.rss_most_kib = out.rss_before_kib;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(proxy);
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A second's wait at most for each read.
    const timeval wait{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct Closer {
        int s;
        ~Closer() { ::close(s); }
    } closer{s};
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return out;
    const auto send = [s](const std::string& bytes) { return send_all(s, bytes.data(), bytes.size()); };
    std::string head = literal(":method", connect ? "CONNECT" : "GET") + literal(":authority", authority);
    if (!connect) head += literal(":scheme", "http") + literal(":path", "/");
    if (!send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, "") +
                     frame(kHeaders, kEndHeaders | (connect ? 0 : kEndStream), 1, head))) {
        return out;
    }
    std::string in;
    std::vector<char> buf(256 * 1024);
    std::uint64_t next_sample = 4 << 20;
    std::size_t since_pause = 0;
    const auto deadline = Clock::now() + 120s;
    while (!out.ended && Clock::now() < deadline) {
        const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) break;
        in.append(buf.data(), static_cast<std::size_t>(n));
        std::size_t at = 0;
        bool over = false;
        while (in.size() - at >= 9) {
            const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[at + i]); };
            const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
            if (in.size() - at < 9 + length) break;
            const std::uint8_t type = byte(3), flags = byte(4);
            const char* payload = in.data() + at + 9;
            if (type == kData) {
                if (!matches(payload, length, out.bytes)) out.intact = false;
                out.bytes += length;
                if ((flags & kEndStream) != 0) out.ended = true;
                // Each frame's credit on its own, a pause every 32 KiB.
                if (length > 0 && !out.ended) {
                    send(frame(8, 0, 1, be32(static_cast<std::uint32_t>(length))) +
                         frame(8, 0, 0, be32(static_cast<std::uint32_t>(length))));
                }
                since_pause += length;
                if (since_pause >= 32 * 1024) {
                    since_pause = 0;
                    std::this_thread::sleep_for(1ms);
                }
            } else if (type == kHeaders && out.status == 0) {
                // The agent's encoder sends ":status: 200" as static entry 8.
                out.status = length > 0 && static_cast<std::uint8_t>(payload[0]) == 0x88 ? 200 : -1;
                if ((flags & kEndStream) != 0) over = true;
            } else if (type == kSettings && (flags & kAck) == 0) {
                send(frame(kSettings, kAck, 0, ""));
            } else if (type == kPing && (flags & kAck) == 0) {
                send(frame(kPing, kAck, 0, std::string(payload, length)));
            } else if (type == kRstStream || type == kGoaway) {
                over = true;
            }
            at += 9 + length;
        }
        in.erase(0, at);
        if (out.bytes >= next_sample) {
            next_sample += 4 << 20;
            out.rss_most_kib = std::max(out.rss_most_kib, resident_kib(agent).value_or(-1));
        }
        if (over) break;
    }
    return out;
}

// A relayed answer and a CONNECT tunnel, each read slowly by a client whose
// windows are the protocol's initial ones: the agent's stream holds about
// its 64 KiB send queue however much has passed (the consumed bytes go as
// they are taken), so its resident set grows by at most 24 MiB, and the
// client gets every byte in order.
TEST(H2Flow, AStreamReadSlowlyHoldsItsQueueNotWhatPassedThroughIt) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    constexpr long kMostGrowthKib = 24 * 1024;
    FlowAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    struct Case {
        const char* name;
        Origin::Mode mode;
        std::size_t bytes;
    };
    for (const Case c : {Case{"answer", Origin::Mode::Answer, 128u << 20}, Case{"tunnel", Origin::Mode::Stream, 96u << 20}}) {
        SCOPED_TRACE(c.name);
        const bool connect = c.mode == Origin::Mode::Stream;
        // A short one first: what the agent sets up once is in place.
        {
            Origin warm(c.mode, 1 << 20);
            const auto first = read_slowly(agent.proxy, agent.pid(), warm.authority(), connect);
            ASSERT_EQ(first.status, 200) << agent.agent->log();
            ASSERT_EQ(first.bytes, 1u << 20);
        }
        Origin origin(c.mode, c.bytes);
        const auto start = Clock::now();
        const auto got = read_slowly(agent.proxy, agent.pid(), origin.authority(), connect);
        std::cout << "[ figures  ] " << (c.bytes >> 20) << " MiB " << c.name << " read slowly in "
                  << seconds_since(start) << " s: agent RSS " << got.rss_before_kib / 1024 << " MiB before, at most "
                  << got.rss_most_kib / 1024 << " MiB meanwhile\n";
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.bytes, c.bytes);
        EXPECT_TRUE(got.intact);
        EXPECT_TRUE(got.ended);
        ASSERT_GT(got.rss_before_kib, 0);
        EXPECT_LE(got.rss_most_kib - got.rss_before_kib, kMostGrowthKib);
    }
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// Between the client and the agent: every byte goes on `delay` after it
// arrived, both ways (a client a few milliseconds away), at no lower pace.
class DelayingRelay {
public:
    DelayingRelay(std::uint16_t target, std::chrono::milliseconds delay)
        : target_(target), delay_(delay), listener_(loopback_listener(port_)), thread_([this] { accept_loop(); }) {}
    ~DelayingRelay() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (auto& t : pumps_) t.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    struct Piece {
        Clock::time_point due;
        std::string bytes;  // empty: the end
    };
    struct Pipe {
        std::mutex m;
        std::condition_variable changed;
        std::deque<Piece> pieces;
    };
    void accept_loop() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(target_);
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            for (const int s : {client, server}) {
                const int one = 1;
                ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            // Each direction: one thread reads and stamps, one writes when due.
            auto up = std::make_shared<Pipe>(), down = std::make_shared<Pipe>();
            pumps_.emplace_back([this, client, up] { take(client, *up); });
            pumps_.emplace_back([server, up] { give(server, *up); });
            pumps_.emplace_back([this, server, down] { take(server, *down); });
            pumps_.emplace_back([client, down] { give(client, *down); });
        }
    }
    void take(int from, Pipe& pipe) {
        std::vector<char> buf(256 * 1024);
        for (;;) {
            const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
            std::lock_guard lock(pipe.m);
            pipe.pieces.push_back({Clock::now() + delay_, n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n))
                                                                 : std::string()});
            pipe.changed.notify_all();
            if (n <= 0) return;
        }
    }
    static void give(int to, Pipe& pipe) {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(pipe.m);
                pipe.changed.wait(lock, [&] { return !pipe.pieces.empty(); });
                piece = std::move(pipe.pieces.front());
                pipe.pieces.pop_front();
            }
            std::this_thread::sleep_until(piece.due);
            if (piece.bytes.empty() || !send_all(to, piece.bytes.data(), piece.bytes.size())) {
                // The end goes on as the end; the other direction ends on its own.
                ::shutdown(to, SHUT_WR);
                return;
            }
        }
    }

    std::uint16_t target_;
    std::chrono::milliseconds delay_;
    std::uint16_t port_ = 0;
    int listener_;
    std::vector<std::thread> pumps_;
    std::thread thread_;
};

// One 16 MiB upload over HTTP/2 (nghttp) from a client 10 ms away from the
// agent each way: the connection is given credit ahead of its data, so the
// upload is not held to 64 KiB a round trip (3.3 MB/s): at least 8 MB/s.
TEST(H2Flow, AnUploadFromAfarIsNotHeldToTheInitialWindowARoundTrip) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    constexpr std::size_t kBody = 16 << 20;
    FlowAgent agent;
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    DelayingRelay relay(agent.proxy, 10ms);
    TempDir dir;
    const auto file = dir.path() / "upload";
    std::ofstream(file) << std::string(kBody, 'u');
    const auto upload = [&](const std::vector<std::string>& argv, Origin& origin) {
        const auto start = Clock::now();
        Child client(argv, clean_environment({}), dir.path());
        const auto received = origin.wait_received(60s);
        const double seconds = seconds_since(start);
        EXPECT_EQ(client.wait(60s), std::optional<int>(0)) << client.stdout_text() << client.stderr_text();
        EXPECT_EQ(received, std::optional<std::size_t>(kBody));
        return kBody / seconds / 1e6;
    };
    const std::string url = "http://127.0.0.1:" + std::to_string(relay.port()) + "/upload";
    // A busy machine (the rest of the suite beside) can hold one upload
    // back: the best of up to three counts.
    double h2 = 0;
    for (int attempt = 0; attempt < 3 && h2 < 8.0; ++attempt) {
        Origin h2_origin(Origin::Mode::Sink, 0);
        h2 = std::max(h2, upload({"nghttp", "-n", "-H", ":authority: " + h2_origin.authority(), "-d", file.string(),
                                  url},
                                 h2_origin));
    }
    // The same path over HTTP/1.1, for the figures.
    Origin h1_origin(Origin::Mode::Sink, 0);
    const double h1 = upload({"curl", "-sS", "-o", "/dev/null", "--max-time", "60", "--proxy",
                              "http://127.0.0.1:" + std::to_string(relay.port()), "--data-binary", "@" + file.string(),
                              "http://" + h1_origin.authority() + "/upload"},
                             h1_origin);
    std::cout << "[ figures  ] 16 MiB upload, 10 ms each way between client and agent: HTTP/2 " << h2
              << " MB/s, HTTP/1.1 " << h1 << " MB/s\n";
    EXPECT_GE(h2, 8.0);
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

// HTTP/2 connections (Python's h2), each uploading 8 bodies of 2 MiB
// without a length at once, as the windows allow: first one alone, then
// `idle` more that stay open once answered, then a fresh one beside them.
// Prints the widest connection window the first and the fresh one had
// ("usual", "beside") and what each idle one was left ("left"); exits 0
// once every upload was answered 200.
constexpr const char* kUploadsBesideIdleConnections = R"(
import socket, sys
import h2.config, h2.connection, h2.events
proxy, authority, idle_count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
SIZE, CHUNK = 2 * 1024 * 1024, b"u" * 16384

def upload():
    s = socket.create_connection(("127.0.0.1", proxy))
    s.settimeout(60)
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    c.initiate_connection()
    left, status, ended, widest = {}, {}, set(), 0
    for _ in range(8):
        sid = c.get_next_available_stream_id()
        c.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":authority", authority), (":path", "/")])
        left[sid] = SIZE
    while len(ended) < 8:
        for sid in list(left):
            while left[sid] > 0:
                n = min(left[sid], c.local_flow_control_window(sid), c.max_outbound_frame_size, len(CHUNK))
                if n <= 0:
                    break
                left[sid] -= n
                c.send_data(sid, CHUNK[:n], end_stream=left[sid] == 0)
            if left[sid] == 0:
                del left[sid]
        s.sendall(c.data_to_send())
        data = s.recv(1 << 20)
        if not data:
            sys.exit("the agent closed a connection")
        for e in c.receive_data(data):
            if isinstance(e, h2.events.ResponseReceived):
                status[e.stream_id] = dict(e.headers)[b":status"]
            elif isinstance(e, h2.events.DataReceived):
                c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            elif isinstance(e, h2.events.StreamEnded):
                ended.add(e.stream_id)
            elif isinstance(e, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                sys.exit(f"ended early: {e}")
        widest = max(widest, c.outbound_flow_control_window)
        s.sendall(c.data_to_send())
    if any(v != b"200" for v in status.values()):
        sys.exit(f"answered {status}")
    return s, c, widest

first, _, usual = upload()
first.close()
idle = [upload() for _ in range(idle_count)]
left = [c.outbound_flow_control_window for _, c, _ in idle]
_, _, beside = upload()
print(f"usual {usual} beside {beside} left {left}", flush=True)
)";

// Connections that uploaded and sit idle keep the credit ahead their
// uploads left unused, but none of the request buffer's bound: under a
// small bound, a fresh connection beside several of them still gets credit
// ahead (a connection window at least half as wide as one alone gets, or
// 1 MiB where one alone got more than twice that: how far the window of
// one alone grows depends on the machine's pace), and every upload is
// answered. Without credit ahead its window stays at the initial 64 KiB.
TEST(H2Flow, IdleConnectionsThatUploadedLeaveAFreshOneItsCreditAhead) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    constexpr long kInitialWindow = 65535;
    FlowAgent agent({"--http2-request-buffer-bytes", "8388608"});
    ASSERT_TRUE(agent.ready()) << agent.agent->log();
    Origin origin(Origin::Mode::Sink, 0);
    TempDir dir;
    Child client({"/usr/bin/python3", "-c", kUploadsBesideIdleConnections, std::to_string(agent.proxy),
                  origin.authority(), "5"},
                 clean_environment({}), dir.path());
    EXPECT_EQ(client.wait(120s), std::optional<int>(0)) << client.stdout_text() << client.stderr_text();
    const std::string out = client.stdout_text();
    long usual = 0, beside = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "usual %ld beside %ld", &usual, &beside), 2) << out;
    std::cout << "[ figures  ] uploads of 8 x 2 MiB under a bound of 8 MiB, widest connection window: "
              << out.substr(0, out.find('\n')) << "\n";
    EXPECT_GT(usual, 4 * kInitialWindow) << "credit ahead";
    EXPECT_GE(beside, std::min(usual / 2, 16 * kInitialWindow)) << "credit ahead beside the idle connections";
    EXPECT_TRUE(eventually([&] { return agent.request_buffer_bytes() == 0; }, 30s, 100ms));
    EXPECT_EQ(agent.agent->stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace velder::e2e
