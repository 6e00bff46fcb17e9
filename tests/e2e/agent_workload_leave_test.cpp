// A workload that leaves while the built agent waits for its server: for the
// answer's head (a long poll), or between the pieces of an answer that
// streams (server-sent events). Its end (FIN) or reset ends the server's
// connection within a second or two, on the proxy port and inside a
// decrypted tunnel; nothing of its connection is left half closed, and the
// access event tells a workload's failure (400), as for a workload whose
// request body broke off. A next request the workload
// pipelined behind a request that waits is still answered, its bytes intact.
//
// The server is a small Python one (plain, or TLS with a certificate of the
// fake's CA for tun.test) that says what it got and when each connection
// ended; the workload is this test, over plain sockets (OpenSSL inside the
// tunnel).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "agent_against_fake.hpp"
#include "agent_process.hpp"
#include "httpclient/peers.hpp"
#include "korvel/zarv_commander.pb.h"
#include "support/eventually.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"
#include "support/fake_control_plane/hosts_file.hpp"
#include "support/reserved_port.hpp"

namespace velder::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakecp::FakeControlPlane;
using fakecp::GrpcCall;
using fakecp::Rpc;
using support::eventually;

// /hold: never answers; /stream: the head and one event, then nothing;
// /slow: answers after 3 s; /stall: reads nothing after the head, and tells
// when its connection ends without reading; anything else at once. Answers say what they
// answer ("answer to <path>: <body>"); lines on standard output tell each
// request as it arrives ("got <path> <body>") and each connection's end
// after /hold or /stream ("end <path>").
constexpr const char* kOriginScript = R"PY(
import select, socket, ssl, sys, threading, time
host, port = sys.argv[1], int(sys.argv[2])
ctx = None
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
lock = threading.Lock()
def say(*words):
    with lock:
        print(*words, flush=True)
def wait_end(c):
    try:
        while c.recv(65536):
            pass
    except Exception:
        pass
def wait_hangup(c):
    p = select.poll()
    p.register(c.fileno(), select.POLLRDHUP | select.POLLHUP | select.POLLERR)
    while not p.poll(1000):
        pass
def serve(c):
    try:
        if ctx:
            c = ctx.wrap_socket(c, server_side=True)
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                d = c.recv(65536)
                if not d:
                    return
                buf += d
            head, _, buf = buf.partition(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            path = lines[0].split(b" ")[1].decode()
            if path == "/stall":
                say("got", path, "")
                wait_hangup(c)
                say("end", path)
                return
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(buf) < length:
                d = c.recv(65536)
                if not d:
                    return
                buf += d
            body, buf = buf[:length], buf[length:]
            say("got", path, body.decode(errors="replace"))
            if path == "/hold":
                wait_end(c)
                say("end", path)
                return
            if path == "/stream":
                event = b"data: 1\n\n"
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                          + b"%x\r\n" % len(event) + event + b"\r\n")
                wait_end(c)
                say("end", path)
                return
            if path == "/slow":
                time.sleep(3)
            reply = b"answer to " + path.encode() + b": " + body
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(reply) + reply)
    except Exception as e:
        say("error", repr(e))
    finally:
        c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((host, port))
s.listen(64)
say("listening")
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

struct Origin {
    Origin(const std::string& host, std::uint16_t port, const std::vector<std::string>& tls_files) : port(port) {
        httpclient::test::write_file(dir.path() / "origin.py", kOriginScript);
        std::vector<std::string> argv = {"/usr/bin/python3", (dir.path() / "origin.py").string(), host,
                                         std::to_string(port)};
        argv.insert(argv.end(), tls_files.begin(), tls_files.end());
        child.emplace(argv, clean_environment({}), dir.path());
        ready = eventually([&] { return said("listening") == 1; }, 20s, 20ms);
    }
    ~Origin() {
        if (!child) return;
        child->signal(SIGKILL);
        (void)child->wait(10s);
    }
    std::size_t said(const std::string& line) const { return count_of(child->stdout_text(), line + "\n"); }
    std::string out() const { return child->stdout_text() + child->stderr_text(); }

    httpclient::test::TempDir dir;
    std::uint16_t port;
    std::optional<Child> child;
    bool ready = false;
};

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The workload: a connection to the proxy port, plain or a decrypted
// tunnel (CONNECT, then TLS trusting only the fake's CA).
class Workload {
public:
    Workload(std::uint16_t proxy, const std::optional<std::string>& tunnel_to, const std::string& ca_file) {
        fd_ = connect_to(proxy);
        if (fd_ < 0 || !tunnel_to) return;
        const std::string connect = "CONNECT " + *tunnel_to + " HTTP/1.1\r\nHost: " + *tunnel_to + "\r\n\r\n";
        if (!raw_send(connect)) {
            close_now();
            return;
        }
        std::string head;
        char ch;
        const auto until = Clock::now() + 30s;
        while (!head.ends_with("\r\n\r\n") && Clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            if (::recv(fd_, &ch, 1, 0) != 1) break;
            head += ch;
        }
        if (!head.starts_with("HTTP/1.1 200")) {
            close_now();
            return;
        }
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        const std::string name = tunnel_to->substr(0, tunnel_to->find(':'));
        SSL_set_tlsext_host_name(ssl_, name.c_str());
        SSL_set1_host(ssl_, name.c_str());
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) close_now();
    }
    ~Workload() {
        close_now();
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }
    Workload(const Workload&) = delete;
    Workload& operator=(const Workload&) = delete;

    bool open() const { return fd_ >= 0; }
    bool send(const std::string& bytes) {
        if (ssl_ == nullptr) return raw_send(bytes);
        return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    // What arrived once it holds `text` (taken), else nullopt.
    std::optional<std::string> read_until(const std::string& text, std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (buffered_.find(text) == std::string::npos) {
            if (Clock::now() >= until || fd_ < 0) return std::nullopt;
            if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) != 1) continue;
            }
            char buf[16384];
            const int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
            if (n <= 0) return std::nullopt;
            buffered_.append(buf, static_cast<std::size_t>(n));
        }
        const auto end = buffered_.find(text) + text.size();
        std::string out = buffered_.substr(0, end);
        buffered_.erase(0, end);
        return out;
    }
    // Sends what the connection takes of `bytes` without waiting more than
    // `patience` for room at a time; how many bytes went.
    std::size_t send_while_taken(const std::string& bytes, std::chrono::milliseconds patience) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(patience.count())) != 1) break;
            const std::size_t n = std::min<std::size_t>(bytes.size() - sent, 16384);
            if (ssl_ != nullptr) {
                // A record once begun goes whole (the socket has room: poll).
                const int w = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(n));
                if (w <= 0) break;
                sent += static_cast<std::size_t>(w);
            } else {
                const ssize_t w = ::send(fd_, bytes.data() + sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w <= 0) break;
                sent += static_cast<std::size_t>(w);
            }
        }
        return sent;
    }
    // Ends its sending (FIN, no close_notify) and reads on.
    void half_close() { ::shutdown(fd_, SHUT_WR); }
    // Leaves: the end of the connection (FIN, no close_notify) or a reset.
    void leave(bool reset) {
        if (reset) {
            linger l{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close_now();
    }

private:
    bool raw_send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    void close_now() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        ssl_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buffered_;
};

// Connections of the agent's proxy port in CLOSE-WAIT: their workload has
// gone, the agent has not closed them.
std::size_t close_waits(std::uint16_t proxy) {
    char local[8];
    std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(proxy));
    std::istringstream lines(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(lines, line);
    std::size_t n = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state;
        fields >> slot >> local_address >> remote_address >> state;
        if (local_address.ends_with(local) && state == "08") ++n;
    }
    return n;
}

std::string text_at(const boost::json::object& o, std::initializer_list<const char*> path) {
    const boost::json::value* v = nullptr;
    const boost::json::object* at = &o;
    for (const char* key : path) {
        if (at == nullptr) return {};
        v = at->if_contains(key);
        if (v == nullptr) return {};
        at = v->if_object();
    }
    if (v == nullptr) return {};
    if (const auto* s = v->if_string()) return std::string(*s);
    return boost::json::serialize(*v);
}

// The agent against the fake control plane, whose one directive has every
// tunnel decrypted; a plain server on 127.0.0.1 and a TLS one for tun.test.
class WorkloadLeaves : public ::testing::Test {
protected:
    void SetUp() override {
        VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
        std::string why;
        if (!private_hosts_available(fake, why)) GTEST_SKIP() << "no private mount namespace: " << why;
        auto hosts = fake.hosts_entries();
        hosts.push_back({"127.0.0.5", {"tun.test"}});
        fakecp::write_hosts_file(fake.hosts_file(), hosts);
        const auto identity = fake.ca().issue_server({{"tun.test"}, {}});
        httpclient::test::write_file(dir.path() / "tun.pem", identity.certificate_chain_pem);
        httpclient::test::write_file(dir.path() / "tun.key", identity.private_key_pem);
        plain.emplace("127.0.0.1", support::held_port(), std::vector<std::string>{});
        tls.emplace("127.0.0.5", support::held_port(),
                    std::vector<std::string>{(dir.path() / "tun.pem").string(), (dir.path() / "tun.key").string()});
        ASSERT_TRUE(plain->ready) << plain->out();
        ASSERT_TRUE(tls->ready) << tls->out();
        const std::string directive =
            R"({"version":"1.0.0","id":"d-leave","issuedAt":"t0","expirationTime":"t1",)"
            R"("clientWorkload":{"id":"cw","name":"client","tls":true},"targetWorkload":{"action":"forward"}})";
        fake.commander().set_responder(
            Rpc::GetPolicy, [directive](const GrpcCall&) { return FakeControlPlane::policy_reply(directive, 300); });
        agent.emplace(fake);
        ASSERT_TRUE(agent->wait_for_health("Healthy", 60s)) << agent->log();
        ASSERT_TRUE(eventually(
            [&] {
                const int fd = connect_to(agent->proxy_port());
                if (fd >= 0) ::close(fd);
                return fd >= 0;
            },
            30s, 50ms));
    }

    struct Way {
        const char* name;
        bool tunnel;
    };
    static constexpr Way kWays[] = {{"proxy port", false}, {"decrypted tunnel", true}};

    std::unique_ptr<Workload> workload(bool tunnel) {
        return std::make_unique<Workload>(
            agent->proxy_port(),
            tunnel ? std::optional<std::string>("tun.test:" + std::to_string(tls->port)) : std::nullopt,
            fake.ca_file().string());
    }
    Origin& origin(bool tunnel) { return tunnel ? *tls : *plain; }
    // A request on the workload's connection: absolute form on the proxy
    // port, origin form in the tunnel.
    std::string request(bool tunnel, const std::string& method, const std::string& path,
                        const std::string& body = "") {
        const std::string authority =
            tunnel ? "tun.test:" + std::to_string(tls->port) : "127.0.0.1:" + std::to_string(plain->port);
        const std::string target = tunnel ? path : "http://" + authority + path;
        std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    }

    FakeControlPlane fake;
    httpclient::test::TempDir dir;
    std::optional<Origin> plain;
    std::optional<Origin> tls;
    std::optional<AgentAgainstFake> agent;
};

// An upload whose server reads nothing for a while: its bytes wait in the
// agent's sockets, and the agent waits without spending a core on them. A
// workload that resets its connection then still ends the exchange, and
// the server sees its connection reset at once, not behind the request
// bytes queued for it.
TEST_F(WorkloadLeaves, AnUploadTheServerDoesNotReadCostsNothingAndEndsWithItsWorkloadsReset) {
    // More than every buffer on the way takes, whatever the kernel's autotuning.
    const std::string body(32 * 1024 * 1024, 'u');
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        Origin& o = origin(way.tunnel);
        const auto got_before = o.said("got /stall ");
        const auto ended_before = o.said("end /stall");
        auto w = workload(way.tunnel);
        ASSERT_TRUE(w->open()) << agent->log();
        std::string head = request(way.tunnel, "POST", "/stall");
        head.replace(head.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(body.size()));
        ASSERT_TRUE(w->send(head));
        ASSERT_TRUE(eventually([&] { return o.said("got /stall ") == got_before + 1; }, 30s, 20ms))
            << o.out() << agent->log();
        const std::size_t sent = w->send_while_taken(body, 2000ms);
        ASSERT_LT(sent, body.size()) << "the sockets took the whole body";
        const auto cpu_before = cpu_seconds(agent->pid());
        std::this_thread::sleep_for(3s);
        const auto cpu_after = cpu_seconds(agent->pid());
        ASSERT_TRUE(cpu_before && cpu_after);
        std::cout << "[ figures  ] " << way.name << ": " << sent << " bytes of the body sent; agent CPU over 3 s "
                  << "with them unread: " << *cpu_after - *cpu_before << " s\n";
        EXPECT_LT(*cpu_after - *cpu_before, 1.0) << "the agent spins while the upload waits";
        ASSERT_EQ(o.said("end /stall"), ended_before) << "the server's connection ended early";
        w->leave(true);
        EXPECT_TRUE(eventually([&] { return o.said("end /stall") == ended_before + 1; }, 10s, 20ms))
            << "the server's connection stays open" << o.out();
    }
}

TEST_F(WorkloadLeaves, ItsServerConnectionEndsWithinSecondsWhereverTheAgentWaits) {
    struct Wait {
        const char* name;
        const char* path;
        const char* seen_first;  // what the workload gets before it leaves
    };
    const Wait waits[] = {{"for the answer's head", "/hold", nullptr},
                          {"between the pieces of a streamed answer", "/stream", "data: 1\n\n\r\n"}};
    std::size_t left_in_head_wait = 0;
    for (const Way& way : kWays) {
        for (const Wait& wait : waits) {
            for (const bool reset : {false, true}) {
                SCOPED_TRACE(std::string(way.name) + ", waiting " + wait.name + (reset ? ", reset" : ", FIN"));
                Origin& o = origin(way.tunnel);
                const std::string path = wait.path;
                const auto got_before = o.said("got " + path + " ");
                const auto ended_before = o.said("end " + path);
                auto w = workload(way.tunnel);
                ASSERT_TRUE(w->open()) << agent->log();
                ASSERT_TRUE(w->send(request(way.tunnel, "GET", path)));
                ASSERT_TRUE(eventually([&] { return o.said("got " + path + " ") == got_before + 1; }, 30s, 20ms))
                    << o.out() << agent->log();
                if (wait.seen_first != nullptr) ASSERT_TRUE(w->read_until(wait.seen_first, 30s)) << agent->log();
                // Long enough for any watch to have started.
                std::this_thread::sleep_for(1s);
                ASSERT_EQ(o.said("end " + path), ended_before) << "the server's connection ended early";
                w->leave(reset);
                const auto left_at = Clock::now();
                EXPECT_TRUE(eventually([&] { return o.said("end " + path) == ended_before + 1; }, 10s, 20ms))
                    << "the server's connection stays open" << o.out();
                std::cout << "[ figures  ] " << way.name << ", " << wait.name << (reset ? ", reset" : ", FIN")
                          << ": the server's connection ended "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left_at).count()
                          << " ms after the workload left\n";
                EXPECT_TRUE(eventually([&] { return close_waits(agent->proxy_port()) == 0; }, 10s, 50ms))
                    << close_waits(agent->proxy_port()) << " workload connections in CLOSE-WAIT";
                if (wait.seen_first == nullptr) ++left_in_head_wait;
            }
        }
    }
    // Each workload that left before its answer's head is reported as one
    // whose request body broke off is: an answer of 400, graded Error (the
    // response chain starts afresh, so no reason text reaches the event).
    std::size_t reported = 0;
    EXPECT_TRUE(eventually(
        [&] {
            reported = 0;
            for (const auto& e : reported_events(fake)) {
                reported += text_at(e, {"meta", "eventType"}) == "http.response" &&
                            text_at(e, {"application", "http", "httpResponseCode"}) == "400" &&
                            text_at(e, {"meta", "severity"}) == "Error";
            }
            if (reported >= left_in_head_wait) return true;
            agent->flush_events();
            return false;
        },
        30s, 200ms))
        << reported << " of " << left_in_head_wait << " events say that the workload left; the answers' events:\n"
        << [&] {
               std::string out;
               for (const auto& e : reported_events(fake))
                   if (text_at(e, {"meta", "eventType"}) == "http.response") out += boost::json::serialize(e) + "\n";
               return out;
           }();
    EXPECT_EQ(agent->stop(), std::optional<int>(0)) << agent->stderr_text();
}

// A request pipelined behind one whose answer takes 3 s (long enough for the
// watch to start), sent with it or while it waits, is answered after it,
// its body reaching the server whole.
TEST_F(WorkloadLeaves, APipelinedRequestBehindAWatchedWaitIsAnswered) {
    for (const Way& way : kWays) {
        for (const bool while_waiting : {false, true}) {
            SCOPED_TRACE(std::string(way.name) + (while_waiting ? ", sent while the first waits" : ", sent with it"));
            Origin& o = origin(way.tunnel);
            const std::string body = std::string(while_waiting ? "later-" : "at-once-") + std::string(3000, 'p');
            auto w = workload(way.tunnel);
            ASSERT_TRUE(w->open()) << agent->log();
            const std::string first = request(way.tunnel, "GET", "/slow");
            const std::string second = request(way.tunnel, "POST", "/next", body);
            if (while_waiting) {
                ASSERT_TRUE(w->send(first));
                std::this_thread::sleep_for(1500ms);
                ASSERT_TRUE(w->send(second));
            } else {
                ASSERT_TRUE(w->send(first + second));
            }
            auto one = w->read_until("answer to /slow: ", 30s);
            ASSERT_TRUE(one) << agent->log();
            EXPECT_TRUE(one->starts_with("HTTP/1.1 200")) << *one;
            auto two = w->read_until("answer to /next: " + body, 30s);
            ASSERT_TRUE(two) << o.out() << agent->log();
            EXPECT_TRUE(two->starts_with("HTTP/1.1 200")) << *two;
            EXPECT_EQ(o.said("got /next " + body), 1u) << o.out();
        }
    }
    EXPECT_EQ(agent->stop(), std::optional<int>(0)) << agent->stderr_text();
}

// A workload that sends its requests and then ends its sending at once (a
// half-close, as socat and nc -N do) has them answered, the first after a
// wait long enough for the watch to start: its end is no leaving, whether
// a second request is still unread behind the first or the first is all it
// sent (its end then came right behind its last bytes), and the second's
// wait is not taken for one either. (Inside a tunnel, an end behind TLS
// records not yet read counts as leaving: they are most often a closing
// client's close_notify.)
TEST_F(WorkloadLeaves, RequestsSentBeforeAHalfCloseAreAnswered) {
    for (const Way& way : {kWays[0]}) {
        for (const bool second : {true, false}) {
            SCOPED_TRACE(std::string(way.name) + (second ? ", two requests" : ", one request"));
            Origin& o = origin(way.tunnel);
            const std::string body = "half-closed-" + std::string(3000, 'h');
            auto w = workload(way.tunnel);
            ASSERT_TRUE(w->open()) << agent->log();
            ASSERT_TRUE(w->send(request(way.tunnel, "GET", "/slow") +
                                (second ? request(way.tunnel, "POST", "/next", body) : "")));
            w->half_close();
            auto one = w->read_until("answer to /slow: ", 30s);
            ASSERT_TRUE(one) << o.out() << agent->log();
            EXPECT_TRUE(one->starts_with("HTTP/1.1 200")) << *one;
            if (!second) continue;
            auto two = w->read_until("answer to /next: " + body, 30s);
            ASSERT_TRUE(two) << o.out() << agent->log();
            EXPECT_TRUE(two->starts_with("HTTP/1.1 200")) << *two;
            EXPECT_EQ(o.said("got /next " + body), 1u) << o.out();
        }
    }
    EXPECT_TRUE(eventually([&] { return close_waits(agent->proxy_port()) == 0; }, 10s, 50ms))
        << close_waits(agent->proxy_port()) << " workload connections in CLOSE-WAIT";
    EXPECT_EQ(agent->stop(), std::optional<int>(0)) << agent->stderr_text();
}

}  // namespace
}  // namespace velder::e2e
