// The server side of the HTTP/1.1 codec: curl as the peer, and raw bytes for
// what curl never sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/h1_codec.hpp"
#include "http/h1_test_support.hpp"
#include "runtime/time.hpp"

namespace velder::http {
namespace {

using test::drain;
using test::run_command;
using test::Pair;
using test::PiecesSource;
namespace asio = boost::asio;
using asio::ip::tcp;

// Answers each request with its method, target and body size: /hello with
// a known length, everything else streamed (chunked).
asio::awaitable<void> serve(net::BoxedStream stream) {
    H1Server server(std::move(stream), H1Limits{});
    for (;;) {
        auto request = co_await server.read_request();
        if (!request || !*request) co_return;
        auto& r = **request;
        const std::string body = co_await drain(r.body);
        Response response;
        response.head.headers.append("X-Served", "yes");
        if (r.head.target == "/hello") {
            response.body = Body::from(std::string("hello"));
        } else {
            const std::string text = r.head.method + " " + r.head.target + " " + std::to_string(body.size());
            response.body = Body::from(std::make_unique<PiecesSource>(std::vector<std::string>{text, "\n"}));
        }
        auto written = co_await server.write_response(std::move(response));
        if (!written || !server.keep_alive()) co_return;
    }
}

struct CurlPeer : ::testing::Test {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::atomic<int> connections{0};
    std::thread thread;

    void SetUp() override {
        asio::co_spawn(io, accept_loop(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        asio::post(io, [this] { acceptor.close(); });
        io.stop();
        thread.join();
    }
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            ++connections;
            asio::co_spawn(io, serve(net::box_tcp_stream(std::move(socket))), asio::detached);
        }
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + path;
    }
};

TEST_F(CurlPeer, ServesKeepAliveRequestsAndStreamsBodiesBothWays) {
    const auto two = run_command("curl -sS --http1.1 -D - " + url("/hello") + " " + url("/other?q=1"));
    EXPECT_NE(two.find("content-length: 5\r\n"), std::string::npos) << two;
    EXPECT_NE(two.find("hello"), std::string::npos) << two;
    EXPECT_NE(two.find("transfer-encoding: chunked\r\n"), std::string::npos) << two;
    EXPECT_NE(two.find("GET /other?q=1 0\n"), std::string::npos) << two;
    EXPECT_EQ(connections.load(), 1) << "the second request reused the connection";

    // A large upload of unknown length comes chunked, in pieces.
    const auto upload = run_command("head -c 3000000 /dev/zero | curl -sS --http1.1 -T - " + url("/upload"));
    EXPECT_EQ(upload, "PUT /upload 3000000\n");
    const auto sized = run_command("head -c 100000 /dev/zero | curl -sS --http1.1 --data-binary @- " + url("/post"));
    EXPECT_EQ(sized, "POST /post 100000\n");
}

// Runs one server exchange over raw bytes: reads a request, answers it
// without reading its body unless told, and reports what happened.
struct Outcome {
    std::string request_line;
    ErrorKind error = ErrorKind::Io;
    bool failed = false;
    bool keep_alive = false;
    std::string tunnel;  // after a CONNECT: what the taken stream delivers first
};

TEST(H1Server, MalformedAndOversizedHeadsFailWithTheirKind) {
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    many += "\r\n";
    struct Case {
        std::string bytes;
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", ErrorKind::HeadTooLarge},
        {many, ErrorKind::TooManyFields},
        {"GET / HTTP/1.1\r\nBad Field: x\r\n\r\n", ErrorKind::Protocol},
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", ErrorKind::Protocol},
        {"GET / HTTP/1.1\r\nHost: a\r\n", ErrorKind::Closed},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", ErrorKind::Protocol},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", ErrorKind::Protocol},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: \r\n\r\nabc", ErrorKind::Protocol},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: ,\r\n\r\n", ErrorKind::Protocol},
        {"GET / HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n", ErrorKind::Protocol},
        {"GET / HTTP/1.1\nHost: a\n\n", ErrorKind::Protocol},
        {"GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", ErrorKind::Protocol},
        {"GET / HTTP/1.1\r\nX-A: a\x01b\r\n\r\n", ErrorKind::Protocol},
        // Only CRLF lines may come before a request line.
        {"\r\rGET /b HTTP/1.1\r\nHost: a\r\n\r\n", ErrorKind::Protocol},
        {"\r\n\rGET /b HTTP/1.1\r\nHost: a\r\n\r\n", ErrorKind::Protocol},
        {"\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n", ErrorKind::Protocol},
        {"\r\n\r", ErrorKind::Closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 40));
        Pair p;
        p.send(c.bytes);
        p.end();
        const auto got = p.run([&]() -> asio::awaitable<Outcome> {
            H1Server server(std::move(p.stream), H1Limits{});
            auto request = co_await server.read_request();
            Outcome o;
            if (!request) {
                o.failed = true;
                o.error = request.error().kind;
            }
            o.keep_alive = server.keep_alive();
            co_return o;
        }());
        EXPECT_TRUE(got.failed);
        EXPECT_EQ(got.error, c.kind);
        EXPECT_FALSE(got.keep_alive);
    }
}

// Empty lines (CRLF) before a request line are passed over, also when they
// arrive apart from it.
TEST(H1Server, EmptyLinesBeforeARequestLineAreSkipped) {
    for (const std::vector<std::string>& parts : std::vector<std::vector<std::string>>{
             {"\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n"}, {"\r", "\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n"}}) {
        Pair p;
        const auto got = p.run([&]() -> asio::awaitable<std::string> {
            H1Server server(std::move(p.stream), H1Limits{});
            // The rest comes once the server has read the first part.
            p.send(parts.front());
            asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
            later.async_wait([&](boost::system::error_code) {
                for (std::size_t i = 1; i < parts.size(); ++i) p.send(parts[i]);
            });
            auto request = co_await server.read_request();
            co_return request && *request ? (*request)->head.target : std::string("refused");
        }());
        EXPECT_EQ(got, "/a");
    }
}

// A writer trusts the fields the parser read (it does not check them again):
// whatever byte stands in a name or a value, a head the server accepts holds
// only fields the writer's own checks pass.
TEST(H1Server, EveryFieldReadPassesTheWritersChecks) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        for (const std::string& field : {"X-" + std::string(1, c) + "y: v", "X-A: a" + std::string(1, c) + "b"}) {
            Pair p;
            p.send("GET / HTTP/1.1\r\nHost: a\r\n" + field + "\r\n\r\n");
            p.end();
            const auto fault = p.run([&]() -> asio::awaitable<std::string> {
                H1Server server(std::move(p.stream), H1Limits{});
                auto request = co_await server.read_request();
                if (!request || !*request) co_return std::string();
                const HeaderList& fields = (*request)->head.headers;
                if (fields.known_valid() != fields.size()) co_return std::string("not all known valid");
                for (const auto& f : fields) {
                    if (!is_valid_field_name(f.name) || !is_valid_field_value(f.value)) co_return f.name + ": " + f.value;
                }
                co_return std::string();
            }());
            ASSERT_EQ(fault, "") << "byte " << b;
        }
    }
}

TEST(H1Server, AnEmptyChunkedBodyArrivingByteByByteIsRead) {
    // The last chunk split as "0\r\n", "\r", "\n" once tripped the parser's
    // own assertion; a body cut short is still a connection closed early.
    struct Case {
        std::vector<std::string> body_pieces;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {{"0\r\n", "\r", "\n"}, "body ''"},
        {{"0", "\r", "\n", "\r", "\n"}, "body ''"},
        {{"0\r\n", "X-T: 1\r\n", "\r", "\n"}, "body ''"},
        {{"0\r\n", "\r"}, "error: connection closed before message completed"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> pieces = {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"};
        pieces.insert(pieces.end(), c.body_pieces.begin(), c.body_pieces.end());
        SCOPED_TRACE(::testing::PrintToString(pieces));
        asio::io_context io;
        std::string outcome;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                H1Server server(std::make_unique<test::PiecesStream>(pieces), H1Limits{});
                auto request = co_await server.read_request();
                if (!request || !*request) {
                    outcome = "no request";
                    co_return;
                }
                const std::string body = co_await drain((*request)->body);
                outcome = body.starts_with("error: ") ? body : "body '" + body + "'";
            },
            asio::detached);
        io.run();
        EXPECT_EQ(outcome, c.outcome);
    }
}

// The kind of error a server meets reading a request and then its whole
// body from a stream that delivers `pieces` and then ends; none if neither fails.
std::optional<ErrorKind> read_error_kind(const std::vector<std::string>& pieces) {
    asio::io_context io;
    std::optional<ErrorKind> kind;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            H1Server server(std::make_unique<test::PiecesStream>(pieces), H1Limits{});
            auto request = co_await server.read_request();
            if (!request) {
                kind = request.error().kind;
                co_return;
            }
            if (!*request) co_return;
            auto whole = co_await (*request)->body.read_all(std::nullopt);
            if (!whole) kind = whole.error().kind;
        },
        asio::detached);
    io.run();
    return kind;
}

// A chunk header or a trailer section that never ends is held to the head
// limit instead of being buffered for as long as the peer sends it.
TEST(H1Server, AnEndlessChunkHeaderOrTrailerSectionFailsAtTheHeadLimit) {
    const std::string endless(200 * 1024, 'a');
    for (const std::string& body : {"5;ext=" + endless, "5\r\nhello\r\n0\r\nX-T: " + endless}) {
        SCOPED_TRACE(body.substr(0, 16));
        std::vector<std::string> pieces = {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"};
        for (std::size_t i = 0; i < body.size(); i += 4096) pieces.push_back(body.substr(i, 4096));
        EXPECT_EQ(read_error_kind(pieces), ErrorKind::HeadTooLarge);
    }
}

// The head limit counts the whole head, its request line with its fields,
// however the head arrives: one byte over fails, whatever part of the head
// holds the bytes.
TEST(H1Server, TheHeadLimitCountsTheRequestLineWithTheFields) {
    const std::size_t limit = H1Limits{}.max_head_bytes;
    // "GET /<line> HTTP/1.1\r\n" and "X-F: <field>\r\n\r\n": `total` bytes,
    // `line_share` of them in the target.
    const auto head_of = [](std::size_t total, std::size_t line_share) {
        return "GET /" + std::string(line_share, 'p') + " HTTP/1.1\r\nX-F: " +
               std::string(total - line_share - 25, 'f') + "\r\n\r\n";
    };
    for (const std::size_t line_share : {std::size_t(100), limit / 2, limit - 200}) {
        for (const std::size_t total : {limit, limit + 1}) {
            const std::string head = head_of(total, line_share);
            ASSERT_EQ(head.size(), total);
            const std::size_t line_end = head.find("\r\n") + 2;
            const std::vector<std::vector<std::string>> splits = {
                {head},
                {head.substr(0, line_end), head.substr(line_end)},
                {head.substr(0, line_end + 10), head.substr(line_end + 10)},
            };
            for (const auto& pieces : splits) {
                SCOPED_TRACE(std::to_string(total) + " bytes, " + std::to_string(line_share) + " in the target, " +
                             std::to_string(pieces.size()) + " pieces");
                const auto kind = read_error_kind(pieces);
                if (total <= limit) {
                    EXPECT_EQ(kind, std::nullopt);
                } else {
                    EXPECT_EQ(kind, std::optional<ErrorKind>(ErrorKind::HeadTooLarge));
                }
            }
        }
    }
}

// A head that arrives in pieces is taken by the parser line by line: a
// folded field is refused wherever the pieces split the head.
TEST(H1Server, ObsoleteLineFoldingIsRefusedHoweverTheHeadArrives) {
    const std::vector<std::vector<std::string>> splits = {
        {"GET / HTTP/1.1\r\nX-A: 1\r\n folded\r\nX-B: 2", "\r\n\r\n"},
        {"GET / HTTP/1.1\r\nX-A: 1\r\n\tfolded\r\nX-B: 2\r\nX-C", ": 3\r\n", "\r\n"},
    };
    for (const auto& pieces : splits) {
        SCOPED_TRACE(::testing::PrintToString(pieces));
        EXPECT_EQ(read_error_kind(pieces), ErrorKind::Protocol);
    }
}

TEST(H1Server, BytesAfterAConnectHeadStayInFrontOfTheTunnel) {
    Pair p;
    p.send("CONNECT db.test:5432 HTTP/1.1\r\nHost: db.test:5432\r\n\r\n\x16\x03\x01hello");
    const auto got = p.run([&]() -> asio::awaitable<Outcome> {
        H1Server server(std::move(p.stream), H1Limits{});
        auto request = co_await server.read_request();
        Outcome o;
        if (!request || !*request) co_return o;
        o.request_line = (*request)->head.method + " " + (*request)->head.target;
        Response ok;
        ok.head.headers.append("Content-Length", "0");  // never sent with a 2xx to CONNECT
        co_await server.write_response(std::move(ok));
        o.keep_alive = server.keep_alive();
        auto tunnel = server.take_stream();
        char buf[64];
        auto n = co_await tunnel->read_some(asio::buffer(buf));
        o.tunnel.assign(buf, n.bytes);
        tunnel->close();
        co_return o;
    }());
    EXPECT_EQ(got.request_line, "CONNECT db.test:5432");
    EXPECT_FALSE(got.keep_alive);
    EXPECT_EQ(got.tunnel, "\x16\x03\x01hello");
    EXPECT_EQ(p.received(), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST(H1Server, PipelinedRequestsAreServedInOrderAndAnUnreadBodyEndsReuse) {
    Pair p;
    p.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"
           "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 30\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n");
    const auto served = p.run([&]() -> asio::awaitable<std::string> {
        H1Server server(std::move(p.stream), H1Limits{});
        std::string targets;
        for (;;) {
            auto request = co_await server.read_request();
            if (!request || !*request) break;
            targets += (*request)->head.target + " ";
            Response response;
            response.body = Body::from((*request)->head.target);  // the body of /c is never read
            co_await server.write_response(std::move(response));
        }
        server.close();
        co_return targets;
    }());
    EXPECT_EQ(served, "/a /b /c ");
    const auto wire = p.received();
    EXPECT_NE(wire.find("content-length: 2\r\n\r\n/a"), std::string::npos) << wire;
    // The answer may have gone out while the body was read: it says nothing
    // that would stop the peer, and the connection ends after it.
    EXPECT_NE(wire.find("content-length: 2\r\n\r\n/c"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("connection: close"), std::string::npos) << wire;
}

// Offers the sizes of the buffers it is asked to read into to `sizes`.
class ReadSizeRecorder final : public net::ByteStream {
public:
    ReadSizeRecorder(net::BoxedStream inner, std::vector<std::size_t>& sizes) : inner_(std::move(inner)), sizes_(sizes) {}
    asio::awaitable<net::IoResult> read_some(asio::mutable_buffer buffer) override {
        sizes_.push_back(buffer.size());
        return inner_->read_some(buffer);
    }
    net::IoResult try_read_some(asio::mutable_buffer buffer) override { return inner_->try_read_some(buffer); }
    asio::awaitable<net::IoResult> write_all(asio::const_buffer buffer) override { return inner_->write_all(buffer); }
    asio::awaitable<boost::system::error_code> shutdown_write() override { return inner_->shutdown_write(); }
    void close() noexcept override { inner_->close(); }

private:
    net::BoxedStream inner_;
    std::vector<std::size_t>& sizes_;
};

// Thousands of connections may wait for their next request at once: that
// wait holds a small buffer, while a body still streams in large reads.
TEST(H1Server, WaitingForARequestHoldsASmallBufferAndBodiesAreReadInLargeChunks) {
    Pair p;
    std::vector<std::size_t> sizes;
    const std::string body(64 * 1024, 'b');
    std::size_t before_second = 0;
    p.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto read = p.run([&]() -> asio::awaitable<std::string> {
        H1Server server(std::make_unique<ReadSizeRecorder>(std::move(p.stream), sizes), H1Limits{});
        auto request = co_await server.read_request();
        if (!request || !*request) co_return std::string("no request");
        auto received = co_await (*request)->body.read_all(std::nullopt);
        Response response;
        response.body = Body::from(std::string("ok"));
        co_await server.write_response(std::move(response));
        before_second = sizes.size();
        p.end();
        auto next = co_await server.read_request();  // the peer is done: no further request
        if (!next || *next) co_return std::string("a second request");
        co_return received.value_or("unreadable");
    }());
    EXPECT_EQ(read, body);
    ASSERT_GE(sizes.size(), before_second + 1);
    EXPECT_LE(sizes.front(), 512u);
    EXPECT_LE(sizes.at(before_second), 512u);
    EXPECT_GE(*std::max_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(before_second)), 16u * 1024);
}

TEST(H1Server, AnHttp10PeerGetsABodyDelimitedByTheClose) {
    Pair p;
    p.send("GET /old HTTP/1.0\r\n\r\n");
    p.run([&]() -> asio::awaitable<int> {
        H1Server server(std::move(p.stream), H1Limits{});
        auto request = co_await server.read_request();
        Response response;
        response.body = Body::from(std::make_unique<PiecesSource>(std::vector<std::string>{"streamed"}));
        co_await server.write_response(std::move(response));
        co_return server.keep_alive() ? 1 : 0;
    }());
    EXPECT_EQ(p.received(), "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nstreamed");
}

// A response that ends the connection shuts the write side at once: the
// peer sees the end while the server still holds the stream (over TLS this
// is the close_notify that tells a complete response from a cut one).
TEST(H1Server, AClosingResponseEndsTheWriteSideAtOnce) {
    Pair p;
    p.send("GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const auto seen = p.run([&]() -> asio::awaitable<std::string> {
        H1Server server(std::move(p.stream), H1Limits{});
        auto request = co_await server.read_request();
        Response response;
        response.body = Body::from(std::string("done"));
        co_await server.write_response(std::move(response));
        // Loopback has delivered what was sent by now; read without waiting.
        p.peer.non_blocking(true);
        std::string out;
        char buf[512];
        for (;;) {
            boost::system::error_code ec;
            const auto n = p.peer.read_some(asio::buffer(buf), ec);
            out.append(buf, n);
            if (ec == asio::error::eof) co_return out + "<eof>";
            if (ec) co_return out + "<" + ec.message() + ">";
        }
    }());
    EXPECT_TRUE(seen.ends_with("\r\n\r\ndone<eof>")) << seen;
}

// A peer that ends its sending while its request is under way has left
// only when nothing it sent is unread here and its end did not come with
// its last bytes: otherwise it half-closed, sent what it meant to, and
// waits for its answers; from then on only its reset is leaving. A body
// cut short is a leave whose server connection is reset.
TEST(H1Server, APeerEndingItsSendingHasLeftOnlyWithNothingUnread) {
    struct Case {
        const char* name;
        std::string sent;
        bool end_later;  // a second after its bytes, once they were read
        bool gone;
        bool reset;  // ... and its server's connection is to be reset
    };
    const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    const Case cases[] = {
        {"a request alone, its end with it", get, false, false, false},
        {"a request alone, its end a second later", get, true, true, false},
        {"a request behind", get + "GET /b HTTP/1.1\r\nHost: h\r\n\r\n", true, false, false},
        {"a whole body unread", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", true, false,
         false},
        {"a body cut short", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234", false, true, true},
        {"a chunked body unread",
         "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", true, false,
         false},
        {"a chunked body with nothing more", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        H1Server server(std::move(p.stream), H1Limits{});
        std::vector<bool> left;
        server.watch_peer([&](bool reset) { left.push_back(reset); });
        p.send(c.sent);
        if (!c.end_later) p.end();
        auto request = p.finish(server.read_request());
        ASSERT_TRUE(request && *request);
        if (c.end_later) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            p.end();
        }
        // The verdict comes as the end does.
        p.settle(std::chrono::milliseconds(500));
        EXPECT_EQ(server.peer_left(), c.gone);
        ASSERT_EQ(left.size(), c.gone ? 1u : 0u);
        if (c.gone) {
            EXPECT_EQ(left[0], c.reset);
            continue;
        }
        // Half-closed: its reset is leaving all the same.
        p.peer.set_option(asio::socket_base::linger(true, 0));
        p.peer.close();
        p.settle(std::chrono::milliseconds(500));
        EXPECT_TRUE(server.peer_left());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(left[0]);
    }
}

// A peer that sends the rest of its body and ends its sending while its
// request is under way has half-closed, even when the body's reader takes
// those last bytes at once: the end came behind them. A judgement taken is
// kept: the same end seen again a second later is still no leave.
TEST(H1Server, AnEndRightBehindTheBodysLastBytesIsAHalfClose) {
    Pair p;
    H1Server server(std::move(p.stream), H1Limits{});
    bool gone = false;
    server.watch_peer([&](bool) { gone = true; });
    p.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234");
    auto request = p.finish(server.read_request());
    ASSERT_TRUE(request && *request);
    const auto body = p.finish([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer pause(ex, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
        p.send("56789");
        p.end();
        auto read = co_await (*request)->body.read_all(std::nullopt);
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(asio::use_awaitable);
        co_return read.value_or("unreadable");
    }());
    EXPECT_EQ(body, "0123456789");
    EXPECT_FALSE(gone);
    EXPECT_FALSE(server.peer_left());
}

}  // namespace
}  // namespace velder::http
