// The client against real peers on loopback: nginx (plain and TLS, with the
// echo module for raw requests, chunked and slow bodies) and a listener that
// never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "http/h1_test_support.hpp"
#include "httpclient/http_client.hpp"
#include "httpclient/peers.hpp"
#include "httpclient/status.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "testing/block_on.hpp"
#include "base/error_chain.hpp"
#include "support/reserved_port.hpp"

namespace velder::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using base::format_error_chain;

net::Url url(const std::string& text) { return *net::Url::parse(text); }

struct Peers {
    test::TempDir dir;
    test::TestPki pki = test::make_test_pki(dir.path());
    // Held until nginx has bound them: no other test gets them meanwhile.
    support::ReservedPort plain_port, other_port, tls_port;
    std::uint16_t plain = plain_port.port();
    std::uint16_t other = other_port.port();
    std::uint16_t tls = tls_port.port();
    std::unique_ptr<test::Nginx> nginx;

    Peers() {
        const auto port = [](std::uint16_t p) { return std::to_string(p); };
        const std::string raw =
            "location = /raw { echo_read_request_body; echo -n $echo_client_request_headers; "
            "echo -n \"body=$request_body\"; }\n";
        std::string hops;
        for (int n = 1; n <= 11; ++n) {
            hops += "location = /hops/" + std::to_string(n) + " { return 302 /hops/" + std::to_string(n - 1) + "; }\n";
        }
        const std::string block =
            "server {\nlisten 127.0.0.1:" + port(plain) + ";\n" + raw + hops +
            "location = /hops/0 { return 200 \"arrived\"; }\n"
            "location = /hello { default_type text/plain; return 200 \"hello\"; }\n"
            "location = /chunked { echo \"chunk one\"; echo_flush; echo \"chunk two\"; }\n"
            "location = /status/404 { return 404 \"missing\"; }\n"
            "location = /latin1 { default_type \"text/plain; charset=ISO-8859-1\"; return 200 \"caf\xE9\"; }\n"
            "location = /odd-type { default_type \"text/\xE9\"; return 200 \"x\"; }\n"
            "location = /big { echo_duplicate 100000 \"x\"; }\n"
            "location = /big-length { return 200 \"" + std::string(2000, 'y') + "\"; }\n"
            "location = /slow-body { echo \"start\"; echo_flush; echo_sleep 5; echo \"end\"; }\n"
            "location = /relative { return 302 hello; }\n"
            "location = /loop { return 301 /loop; }\n"
            "location = /see-other { return 303 /raw; }\n"
            "location = /temporary { return 307 /raw; }\n"
            "location = /same-origin { return 302 /raw; }\n"
            "location = /cross-origin { return 302 http://127.0.0.1:" + port(other) + "/raw; }\n"
            "}\n"
            "server {\nlisten 127.0.0.1:" + port(other) + ";\n" + raw + "}\n"
            "server {\nlisten 127.0.0.1:" + port(tls) + " ssl;\n"
            "ssl_certificate " + pki.server_cert.string() + ";\nssl_certificate_key " + pki.server_key.string() + ";\n"
            "location = /hello { return 200 \"secure hello sni=$ssl_server_name\"; }\n"
            "location = /to-plain { return 302 http://127.0.0.1:" + port(plain) + "/hello; }\n"
            "}\n";
        nginx = std::make_unique<test::Nginx>(dir.path(), block, std::initializer_list<std::uint16_t>{plain, other, tls});
    }

    std::string plain_url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(plain) + path; }
    std::string tls_url(const std::string& host, const std::string& path) const {
        return "https://" + host + ":" + std::to_string(tls) + path;
    }
};

class HttpClientE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peers_ = new Peers(); }
    static void TearDownTestSuite() {
        delete peers_;
        peers_ = nullptr;
    }
    static const Peers& peers() { return *peers_; }

    static HttpClient client(ClientOptions options = {}) {
        auto built = HttpClient::build(std::move(options));
        if (!built) throw std::runtime_error(format_error_chain(built.error()));
        return std::move(*built);
    }

private:
    static Peers* peers_;
};

Peers* HttpClientE2e::peers_ = nullptr;

TEST_F(HttpClientE2e, ReadsContentLengthChunkedAndHeadResponses) {
    const auto c = client();
    auto hello = block_on(c.send(HttpRequest::get(url(peers().plain_url("/hello")))));
    ASSERT_TRUE(hello) << format_error_chain(hello.error());
    EXPECT_EQ(hello->status, 200);
    EXPECT_EQ(hello->reason, "OK");
    EXPECT_EQ(hello->body, "hello");
    EXPECT_EQ(hello->headers.get("Content-Length"), "5");
    EXPECT_EQ(hello->final_url.href(), peers().plain_url("/hello"));

    auto chunked = block_on(c.send(HttpRequest::get(url(peers().plain_url("/chunked")))));
    ASSERT_TRUE(chunked) << format_error_chain(chunked.error());
    EXPECT_EQ(chunked->headers.get("transfer-encoding"), "chunked");
    EXPECT_EQ(chunked->body, "chunk one\nchunk two\n");

    auto head = block_on(c.send(HttpRequest{"HEAD", url(peers().plain_url("/hello")), {}, {}, {}}));
    ASSERT_TRUE(head) << format_error_chain(head.error());
    EXPECT_EQ(head->headers.get("content-length"), "5");
    EXPECT_EQ(head->body, "");

    auto missing = block_on(c.send(HttpRequest::get(url(peers().plain_url("/status/404")))));
    ASSERT_TRUE(missing) << "an error status is a response, not a failure";
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "missing");

    auto latin1 = block_on(c.send(HttpRequest::get(url(peers().plain_url("/latin1")))));
    ASSERT_TRUE(latin1);
    EXPECT_EQ(latin1->text(), "caf\xC3\xA9");

    auto odd = block_on(c.send(HttpRequest::get(url(peers().plain_url("/odd-type")))));
    ASSERT_TRUE(odd) << format_error_chain(odd.error());
    EXPECT_EQ(odd->headers.get("content-type"), "text/\xE9") << "field values reach the caller byte for byte";
}

TEST_F(HttpClientE2e, SendsFieldsInOrderWithHostUserAgentAndLength) {
    const std::string port = std::to_string(peers().plain);
    auto post = HttpRequest::post(url(peers().plain_url("/raw?q=1#frag")), "payload");
    post.headers.append("x-a", "1");
    post.headers.append("x-a", "2");
    post.headers.append("content-type", "application/json");
    post.headers.append("Content-Length", "999");
    auto sent = block_on(client({.user_agent = "Korvel/1.25.3544"}).send(std::move(post)));
    ASSERT_TRUE(sent) << format_error_chain(sent.error());
    EXPECT_EQ(sent->body,
              "POST /raw?q=1 HTTP/1.1\r\nhost: 127.0.0.1:" + port +
                  "\r\nx-a: 1\r\nx-a: 2\r\ncontent-type: application/json\r\nuser-agent: Korvel/1.25.3544\r\n"
                  "content-length: 7\r\n\r\nbody=payload");

    // No user agent of the client's own; the request's own one and an empty POST.
    auto own = HttpRequest::post(url(peers().plain_url("/raw")));
    own.headers.append("User-Agent", "mine");
    auto plain = block_on(client().send(std::move(own)));
    ASSERT_TRUE(plain) << format_error_chain(plain.error());
    EXPECT_EQ(plain->body, "POST /raw HTTP/1.1\r\nhost: 127.0.0.1:" + port +
                               "\r\nUser-Agent: mine\r\ncontent-length: 0\r\n\r\nbody=");
}

TEST_F(HttpClientE2e, FollowsRedirectsUpToTheLimit) {
    const auto c = client();
    struct Case {
        std::string path;
        std::string final_path;
        std::string body;
    };
    const std::vector<Case> followed = {
        {"/relative", "/hello", "hello"},
        {"/hops/10", "/hops/0", "arrived"},
    };
    for (const auto& f : followed) {
        auto r = block_on(c.send(HttpRequest::get(url(peers().plain_url(f.path)))));
        ASSERT_TRUE(r) << f.path << ": " << format_error_chain(r.error());
        EXPECT_EQ(r->final_url.href(), peers().plain_url(f.final_path));
        EXPECT_EQ(r->body, f.body);
    }
    for (const std::string path : {"/hops/11", "/loop"}) {
        auto r = block_on(c.send(HttpRequest::get(url(peers().plain_url(path)))));
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind(), HttpErrorKind::TooManyRedirects);
        EXPECT_TRUE(format_error_chain(r.error()).ends_with("; too many redirects (limit 10)"));
    }
    auto unfollowed = block_on(client({.max_redirects = 0}).send(HttpRequest::get(url(peers().plain_url("/relative")))));
    ASSERT_TRUE(unfollowed) << format_error_chain(unfollowed.error());
    EXPECT_EQ(unfollowed->status, 302);
    EXPECT_EQ(unfollowed->headers.get("location"), "hello");
}

TEST_F(HttpClientE2e, RedirectsRewriteMethodAndDropCredentialsAcrossOrigins) {
    const auto c = client();
    auto send = [&c](std::string method, const std::string& path) {
        HttpRequest r{std::move(method), url(peers().plain_url(path)), {}, http::Body::from("data"), std::nullopt};
        r.headers.append("authorization", "Bearer secret");
        r.headers.append("cookie", "session=1");
        auto response = block_on(c.send(std::move(r)));
        if (!response) throw std::runtime_error(format_error_chain(response.error()));
        return response->body;
    };
    const auto see_other = send("POST", "/see-other");
    EXPECT_TRUE(see_other.starts_with("GET /raw HTTP/1.1\r\n")) << see_other;
    EXPECT_TRUE(see_other.ends_with("body=")) << see_other;
    const auto temporary = send("POST", "/temporary");
    EXPECT_TRUE(temporary.starts_with("POST /raw HTTP/1.1\r\n")) << temporary;
    EXPECT_TRUE(temporary.ends_with("body=data")) << temporary;

    const auto same = send("GET", "/same-origin");
    EXPECT_NE(same.find("authorization: Bearer secret\r\n"), std::string::npos) << same;
    const auto cross = send("GET", "/cross-origin");
    EXPECT_NE(cross.find("host: 127.0.0.1:" + std::to_string(peers().other) + "\r\n"), std::string::npos) << cross;
    EXPECT_EQ(cross.find("authorization"), std::string::npos) << cross;
    EXPECT_EQ(cross.find("cookie"), std::string::npos) << cross;
}

// A streamed body goes out once: a redirect that keeps the body fails
// rather than sending an empty one; one that turns the request into a GET
// still goes on.
TEST_F(HttpClientE2e, AStreamedBodyIsNeverSentAgainEmpty) {
    const auto c = client();
    auto send = [&c](const std::string& path) {
        auto source = std::make_unique<http::test::PiecesSource>(std::vector<std::string>{"da", "ta"});
        HttpRequest r{"POST", url(peers().plain_url(path)), {}, http::Body::from(std::move(source)), std::nullopt};
        return block_on(c.send(std::move(r)));
    };
    const auto temporary = send("/temporary");
    ASSERT_FALSE(temporary) << temporary->body;
    EXPECT_EQ(temporary.error().kind(), HttpErrorKind::Redirect);
    EXPECT_TRUE(format_error_chain(temporary.error()).ends_with("; a streamed request body cannot be sent again"))
        << format_error_chain(temporary.error());
    const auto see_other = send("/see-other");
    ASSERT_TRUE(see_other) << format_error_chain(see_other.error());
    EXPECT_TRUE(see_other->body.starts_with("GET /raw HTTP/1.1\r\n")) << see_other->body;
}

TEST_F(HttpClientE2e, VerifiesTheServerAgainstExtraRootsAndItsName) {
    const auto trusting = client({.extra_root_pems = {peers().pki.ca_pem}});
    // "localhost" may resolve to ::1 first, where nothing listens: the next address is tried.
    auto ok = block_on(trusting.send(HttpRequest::get(url(peers().tls_url("localhost", "/hello")))));
    ASSERT_TRUE(ok) << format_error_chain(ok.error());
    EXPECT_EQ(ok->body, "secure hello sni=localhost");

    struct Case {
        const HttpClient* client;
        std::string host;
        std::string root_cause;
    };
    const auto system_only = client();
    const std::vector<Case> refused = {
        {&system_only, "localhost", "certificate verify failed: self-signed certificate in certificate chain"},
        {&trusting, "127.0.0.1", "certificate verify failed: IP address mismatch"},
    };
    for (const auto& r : refused) {
        const auto target = peers().tls_url(r.host, "/hello");
        auto result = block_on(r.client->send(HttpRequest::get(url(target))));
        ASSERT_FALSE(result) << r.host;
        EXPECT_TRUE(result.error().is_tls());
        EXPECT_TRUE(result.error().is_connect());
        EXPECT_EQ(format_error_chain(result.error()), "error sending request for url (" + target +
                                                          "); error trying to connect; TLS handshake failed; " +
                                                          r.root_cause);
    }

    auto downgrade = block_on(trusting.send(HttpRequest::get(url(peers().tls_url("localhost", "/to-plain")))));
    ASSERT_FALSE(downgrade);
    EXPECT_EQ(downgrade.error().kind(), HttpErrorKind::Redirect);
    EXPECT_EQ(format_error_chain(downgrade.error()), "error following redirect for url (" +
                                                         peers().tls_url("localhost", "/to-plain") +
                                                         "); refused redirect from https to http");
}

TEST_F(HttpClientE2e, RefusedConnectionIsAConnectError) {
    const support::ReservedPort refusing;  // bound, never listening
    const auto target = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
    auto r = block_on(client({.total_timeout = 5s}).send(HttpRequest::get(url(target))));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_connect());
    EXPECT_FALSE(r.error().is_timeout());
    EXPECT_EQ(format_error_chain(r.error()),
              "error sending request for url (" + target + "); error trying to connect; Connection refused");
}

TEST_F(HttpClientE2e, DeadlinesEndStalledExchanges) {
    test::SilentListener silent;
    const auto port = std::to_string(silent.port());
    struct Case {
        ClientOptions options;
        std::optional<std::chrono::milliseconds> request_timeout;
        std::string target;
        std::string causes;
    };
    const std::vector<Case> cases = {
        // No response head: the total time-out.
        {{.total_timeout = 300ms}, std::nullopt, "http://127.0.0.1:" + port + "/", "operation timed out"},
        // The request's own time-out replaces the client's.
        {{.total_timeout = 60s}, 300ms, "http://127.0.0.1:" + port + "/", "operation timed out"},
        // A TLS handshake that never completes: the connect time-out.
        {{.total_timeout = 60s, .connect_timeout = 300ms}, std::nullopt, "https://127.0.0.1:" + port + "/",
         "error trying to connect; operation timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto request = HttpRequest::get(url(c.target));
        request.timeout = c.request_timeout;
        const auto started = std::chrono::steady_clock::now();
        auto r = block_on(client(c.options).send(std::move(request)));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_timeout());
        EXPECT_FALSE(r.error().is_connect());
        EXPECT_EQ(format_error_chain(r.error()), "error sending request for url (" + c.target + "); " + c.causes);
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 10s);
    }
}

TEST_F(HttpClientE2e, HeadArrivesWithoutTheBodyWhichStaysUnderTheDeadline) {
    const auto c = client({.total_timeout = 1500ms});
    const auto target = peers().plain_url("/slow-body");
    struct Outcome {
        std::chrono::steady_clock::duration head_took;
        tl::expected<std::string, HttpError> body;
        tl::expected<std::string, HttpError> again;
    };
    auto run = [&]() -> boost::asio::awaitable<Outcome> {
        const auto started = std::chrono::steady_clock::now();
        auto head = co_await c.send_head(HttpRequest::get(url(target)));
        if (!head) throw std::runtime_error(format_error_chain(head.error()));
        const auto took = std::chrono::steady_clock::now() - started;
        auto body = co_await head->read_body();
        auto again = co_await head->read_body();
        co_return Outcome{took, std::move(body), std::move(again)};
    };
    auto outcome = block_on(run());
    EXPECT_LT(outcome.head_took, 1000ms);
    ASSERT_FALSE(outcome.body);
    EXPECT_TRUE(outcome.body.error().is_body());
    EXPECT_TRUE(outcome.body.error().is_timeout());
    EXPECT_EQ(format_error_chain(outcome.body.error()),
              "error reading response body for url (" + target + "); operation timed out");
    EXPECT_FALSE(outcome.again) << "a body is read once";
}

TEST_F(HttpClientE2e, BodyLargerThanTheLimitFails) {
    const auto c = client({.max_body_bytes = 1000});
    for (const std::string path : {"/big", "/big-length"}) {
        auto r = block_on(c.send(HttpRequest::get(url(peers().plain_url(path)))));
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind(), HttpErrorKind::BodyLimit);
        EXPECT_TRUE(r.error().is_body());
        EXPECT_TRUE(format_error_chain(r.error()).ends_with("; response body is larger than 1000 bytes"));
    }
    // The head alone is fine, whatever length it announces.
    auto announced = block_on([&]() -> boost::asio::awaitable<std::string> {
        auto head = co_await c.send_head(HttpRequest::get(url(peers().plain_url("/big-length"))));
        co_return head ? std::string(head->headers().get("content-length").value_or("")) : "failed";
    }());
    EXPECT_EQ(announced, "2000");
}

TEST_F(HttpClientE2e, CancelledRequestStopsAtOnce) {
    test::SilentListener silent;
    const auto c = client();
    const auto started = std::chrono::steady_clock::now();
    auto r = block_on(runtime::with_timeout(
        200ms, c.send(HttpRequest::get(url("http://127.0.0.1:" + std::to_string(silent.port()) + "/")))));
    // Either the wait ended first, or the request gave up as cancelled.
    if (r) {
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().kind(), HttpErrorKind::Cancelled);
        EXPECT_EQ(format_error_chain(r->error()), "error sending request for url (http://127.0.0.1:" +
                                                      std::to_string(silent.port()) + "/); request cancelled");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(HttpClientE2e, ConcurrentRequestsOnAThreadPool) {
    test::SilentListener silent;
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 4});
    // The stalled requests end at their 2 s limit; the answered ones have a
    // limit that a loaded machine cannot reach.
    const auto c = client({.total_timeout = 30s});
    const auto stalling = client({.total_timeout = 2s});
    const auto hello = peers().plain_url("/hello");
    const auto stalled = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    std::vector<runtime::TaskHandle<std::string>> tasks;
    for (int i = 0; i < 24; ++i) {
        auto one = [](HttpClient client, std::string target) -> boost::asio::awaitable<std::string> {
            auto r = co_await client.send(HttpRequest::get(*net::Url::parse(target)));
            co_return r ? r->body : std::string(to_string(r.error().kind()));
        };
        tasks.push_back(rt.spawn(i % 3 == 0 ? one(stalling, stalled) : one(c, hello)));
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        auto result = runtime::block_on(rt, tasks[i].join());
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, i % 3 == 0 ? "Timeout" : "hello");
    }
}

// Callers cancelled just as their request completes: the cancellation must
// not reach into the finished exchange (Asio's own forwarding through
// co_spawn did, a use after free that the sanitizers report).
TEST_F(HttpClientE2e, CancellationRacingCompletionIsHarmless) {
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 4});
    const auto c = client({.total_timeout = 10s});
    const auto hello = peers().plain_url("/hello");
    std::vector<runtime::TaskHandle<int>> tasks;
    for (int i = 0; i < 400; ++i) {
        auto one = [](HttpClient client, std::string target, int wait_us) -> boost::asio::awaitable<int> {
            auto r = co_await runtime::with_timeout(std::chrono::microseconds(wait_us),
                                                     client.send(HttpRequest::get(*net::Url::parse(target))));
            co_return r && r->has_value() && (*r)->body == "hello" ? 1 : 0;
        };
        tasks.push_back(rt.spawn(one(c, hello, 100 + (i * 37) % 3000)));
    }
    int completed = 0;
    for (auto& task : tasks) {
        auto result = runtime::block_on(rt, task.join());
        ASSERT_TRUE(result);
        completed += *result;
    }
    // Whichever won each race, the client still serves.
    auto after = runtime::block_on(rt, c.send(HttpRequest::get(*net::Url::parse(hello))));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->body, "hello");
    EXPECT_LE(completed, 400);
}

// Answers one connection's request with canned bytes, then closes it.
class CannedServer {
public:
    explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
        thread_ = std::thread([this] {
            boost::system::error_code ec;
            auto socket = acceptor_.accept(ec);
            if (ec) return;
            std::string request;
            boost::asio::read_until(socket, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
            boost::asio::write(socket, boost::asio::buffer(reply_), ec);
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
            char drain[256];
            while (!ec) socket.read_some(boost::asio::buffer(drain), ec);
        });
    }
    ~CannedServer() { thread_.join(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
    std::string reply_;
    std::thread thread_;
};

TEST(HttpClientFraming, AResponseWithoutBodyEndsAtItsHeadWhateverFollows) {
    for (const std::string reply : {"HTTP/1.1 204 No Content\r\n\r\n\r\n",
                                    "HTTP/1.1 304 Not Modified\r\n\r\nstray",
                                    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n\r\n"}) {
        SCOPED_TRACE(reply);
        CannedServer server(reply);
        auto c = HttpClient::build({});
        ASSERT_TRUE(c);
        auto r = block_on(c->send(HttpRequest::get(url(server.url()))));
        ASSERT_TRUE(r) << format_error_chain(r.error());
        EXPECT_EQ(r->body, "");
    }
}

TEST(HttpClientFraming, AnAnnouncedLengthIsNotReservedBeforeItsBytesArrive) {
    // No body limit, a terabyte announced and five bytes sent: the read
    // fails at the early close instead of allocating the announced size.
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\nhello");
    auto c = HttpClient::build({.max_body_bytes = std::nullopt});
    ASSERT_TRUE(c);
    auto r = block_on(c->send(HttpRequest::get(url(server.url()))));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_body());
    EXPECT_EQ(format_error_chain(r.error()),
              "error reading response body for url (" + server.url() + "); connection closed before message completed");
}

TEST(HttpClientFraming, TheBodyCanBeReadInPiecesAsItArrives) {
    CannedServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    auto c = HttpClient::build({});
    ASSERT_TRUE(c);
    auto pieces = block_on([&]() -> boost::asio::awaitable<std::string> {
        auto head = co_await c->send_head(HttpRequest::get(url(server.url())));
        if (!head) co_return "failed";
        std::string out;
        for (;;) {
            auto piece = co_await head->read_piece();
            if (!piece) co_return format_error_chain(piece.error());
            if (!*piece) break;
            out += **piece + "|";
        }
        auto whole = co_await head->read_body();
        co_return out + (whole ? "read twice" : "");
    }());
    EXPECT_EQ(pieces, "abcde|");
}

}  // namespace
}  // namespace velder::httpclient
