#pragma once
// The built agent against the fake control plane, a small Python origin
// (plain on 127.0.0.1, TLS for tun.test) that says what it got and when
// each connection ended, and workloads over plain sockets (OpenSSL inside
// a decrypted tunnel, or straight to the origin): for tests of workloads
// that leave, half-close or stall.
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
// /slow: answers after 3 s, /late after 1.5 s; /stall: reads nothing after
// the head, and tells when its connection ends without reading;
// /gaps/{length,chunked,close}: 20 pieces of 1,000 bytes ('a', 'b', ...),
// 0.1 s apart but for a pause of 1.5 s before the 13th, framed by a length,
// chunks or the close; /waitread: reads its body only 2 s after the head,
// then answers with its size; /slowread: reads its body slowly, then
// answers nothing until its connection ends; anything else at once.
// Answers say what they answer ("answer to <path>: <body>"); lines on
// standard output tell each request as it arrives ("got <path> <body>";
// the size for a body read late or slowly) and each connection's end
// after /hold, /stream or /slowread ("end <path>").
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
            if path in ("/waitread", "/slowread"):
                if path == "/waitread":
                    time.sleep(2)
                total = min(len(buf), length)
                buf = b""
                while total < length:
                    d = c.recv(min(65536 if path == "/waitread" else 16384, length - total))
                    if not d:
                        break
                    total += len(d)
                    if path == "/slowread":
                        time.sleep(0.02)
                say("got", path, total)
                if path == "/slowread":
                    wait_end(c)
                    say("end", path)
                    return
                reply = b"answer to /waitread: %d bytes" % total
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(reply) + reply)
                continue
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
            if path.startswith("/gaps/"):
                framing = path[len("/gaps/"):]
                if framing == "length":
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n")
                elif framing == "chunked":
                    c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                else:
                    c.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
                for i in range(20):
                    time.sleep(1.5 if i == 12 else 0.1)
                    piece = bytes([97 + i]) * 1000
                    c.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n" if framing == "chunked" else piece)
                if framing == "chunked":
                    c.sendall(b"0\r\n\r\n")
                say("sent", path)
                if framing == "close":
                    return
                continue
            if path == "/slow":
                time.sleep(3)
            if path == "/late":
                time.sleep(1.5)
            reply = b"answer to " + path.encode() + b": " + body
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(reply) + reply)
    except Exception as e:
        say("error", repr(e))
    finally:
        c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((host, port))
s.listen(1024)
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

int connect_to(std::uint16_t port, const char* address = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The workload: a connection to the proxy port, plain or a decrypted
// tunnel (CONNECT, then TLS trusting only the fake's CA); or, `direct`, the
// same straight to the origin (TLS to tun.test at 127.0.0.5).
class Workload {
public:
    Workload(std::uint16_t port, const std::optional<std::string>& tunnel_to, const std::string& ca_file,
             bool direct = false) {
        fd_ = connect_to(port, direct && tunnel_to ? "127.0.0.5" : "127.0.0.1");
        if (fd_ < 0 || !tunnel_to) return;
        if (!direct && !tunnel_open(*tunnel_to)) return;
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

private:
    bool tunnel_open(const std::string& tunnel_to) {
        const std::string connect = "CONNECT " + tunnel_to + " HTTP/1.1\r\nHost: " + tunnel_to + "\r\n\r\n";
        if (!raw_send(connect)) {
            close_now();
            return false;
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
            return false;
        }
        return true;
    }

public:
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
    // Everything that arrives until the connection ends (or `limit` has
    // passed): what read_until left, then the rest.
    std::string read_to_end(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        std::string out = std::move(buffered_);
        buffered_.clear();
        while (fd_ >= 0 && Clock::now() < until) {
            if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) != 1) continue;
            }
            char buf[16384];
            const int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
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

[[maybe_unused]] std::string text_at(const boost::json::object& o, std::initializer_list<const char*> path) {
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

// How a workload reaches the origin.
struct Way {
    const char* name;
    bool tunnel;          // a decrypted tunnel (the TLS origin), else plain
    bool direct = false;  // straight to the origin, for comparison
};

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

    static constexpr Way kWays[] = {{"proxy port", false}, {"decrypted tunnel", true}};
    // The same ways, each beside the same client straight to the origin.
    static constexpr Way kWaysAndDirect[] = {{"proxy port", false},
                                             {"directly, plain", false, true},
                                             {"decrypted tunnel", true},
                                             {"directly, TLS", true, true}};

    std::unique_ptr<Workload> workload(bool tunnel) { return workload(Way{"", tunnel}); }
    std::unique_ptr<Workload> workload(const Way& way) {
        return std::make_unique<Workload>(
            way.direct ? origin(way.tunnel).port : agent->proxy_port(),
            way.tunnel ? std::optional<std::string>("tun.test:" + std::to_string(tls->port)) : std::nullopt,
            fake.ca_file().string(), way.direct);
    }
    Origin& origin(bool tunnel) { return tunnel ? *tls : *plain; }
    // A request on the workload's connection: absolute form on the proxy
    // port, origin form in the tunnel and straight to the origin.
    std::string request(bool tunnel, const std::string& method, const std::string& path,
                        const std::string& body = "") {
        return request(Way{"", tunnel}, method, path, body);
    }
    std::string request(const Way& way, const std::string& method, const std::string& path,
                        const std::string& body = "", const char* version = "HTTP/1.1") {
        const std::string authority =
            way.tunnel ? "tun.test:" + std::to_string(tls->port) : "127.0.0.1:" + std::to_string(plain->port);
        const std::string target = way.tunnel || way.direct ? path : "http://" + authority + path;
        std::string r = method + " " + target + " " + version + "\r\nHost: " + authority + "\r\n";
        if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    }

    FakeControlPlane fake;
    httpclient::test::TempDir dir;
    std::optional<Origin> plain;
    std::optional<Origin> tls;
    std::optional<AgentAgainstFake> agent;
};

}  // namespace
}  // namespace velder::e2e
