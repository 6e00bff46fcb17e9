// The client side of the HTTP/1.1 codec against a raw peer on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/h1_codec.hpp"
#include "http/h1_test_support.hpp"
#include "http/h1_wire.hpp"

namespace velder::http {
namespace {

using test::drain;
using test::Pair;
using test::PiecesSource;
namespace asio = boost::asio;

struct Exchange {
    int status = 0;
    HeaderList headers;
    bool body_present = false;
    std::string body;
    std::string trailers;
    bool reusable = false;
    std::string after;  // what the stream delivers after the message
    std::string error;
};

// Sends `method` to the peer's canned `reply`, reads the response and its
// body, then what the stream still holds.
Exchange exchange(const std::string& method, const std::string& reply, bool end = true) {
    Pair p;
    p.send(reply);
    if (end) p.end();
    return p.run([&]() -> asio::awaitable<Exchange> {
        Exchange out;
        H1Client client(std::move(p.stream), H1Limits{});
        RequestHead head;
        head.method = method;
        head.target = method == "CONNECT" ? "example.test:443" : "/x";
        head.headers.append("Host", "example.test");
        auto written = co_await client.write_request(std::move(head), Body());
        if (!written) co_return Exchange{.error = written.error().text};
        auto response = co_await client.read_response();
        if (!response) co_return Exchange{.error = response.error().text};
        out.status = response->head.status;
        out.headers = response->head.headers;
        out.body_present = response->body.present();
        out.body = co_await drain(response->body);
        for (const auto& t : response->body.trailers()) out.trailers += t.name + "=" + t.value + ";";
        out.reusable = client.reusable();
        auto rest = client.take_stream();
        char buf[64];
        auto now = rest->try_read_some(asio::buffer(buf));
        if (!now.ec) out.after.assign(buf, now.bytes);
        co_return out;
    }());
}

// Relaying a streamed response: body bytes that came with the head go out in
// the same write as the head; a body still to come lets the head go first.
TEST(H1Client, ARelayedHeadWaitsOnlyForBodyBytesNotYetRead) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // as the server's bytes arrive
        std::size_t writes;               // when relayed
    };
    const Case cases[] = {
        {"body read with the head", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 1},
        {"body in a later read", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello"}, 2},
        {"chunked, read with the head", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, 1},
        // The parser takes the first bytes of a chunk before it has to wait
        // for the rest: they go out with the head, the rest follows.
        {"chunk split across reads",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe", "l", "lo\r\n0\r", "\n\r\n"}, 3},
        {"chunk header split across reads",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5", "\r\nhello\r\n0\r\n\r\n"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        const auto [writes, relayed] = p.run([&]() -> asio::awaitable<std::pair<std::size_t, std::string>> {
            H1Client client(std::make_unique<test::PiecesStream>(c.pieces), H1Limits{});
            co_await client.write_request(RequestHead{}, Body());
            auto response = co_await client.read_response();
            if (!response) co_return std::pair<std::size_t, std::string>{0, response.error().text};
            test::PiecesStream out({});
            auto sent = co_await detail::write_message(out, "HEAD\r\n\r\n", std::move(response->body),
                                                       detail::Framing::Length);
            if (!sent) co_return std::pair<std::size_t, std::string>{0, sent.error().text};
            co_return std::pair<std::size_t, std::string>{out.writes, out.written};
        }());
        EXPECT_EQ(relayed, "HEAD\r\n\r\nhello");
        EXPECT_EQ(writes, c.writes);
    }
}

// A writer takes a body's pieces into its own buffer (append_now) where it
// can: every piece, end, error, trailer and the connection's state must be
// what next_now() gives, whatever the framing, the reads and the limits.
TEST(H1Client, AppendedPiecesAgreeWithTakenOnes) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // as the server's bytes arrive
        std::optional<std::uint64_t> max_body_bytes;
    };
    const Case cases[] = {
        {"length, read with the head", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, std::nullopt},
        {"length, in reads of its own",
         {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhe", "llo ", "world"},
         std::nullopt},
        {"length, the next message behind it",
         {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\n"},
         std::nullopt},
        {"length, cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"}, std::nullopt},
        {"length within the limit", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe", "llo"}, 5},
        {"length announced over the limit", {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhe", "llo!"}, 5},
        {"length 0", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, std::nullopt},
        {"chunked with trailers",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\nX-T: 1\r\n\r\n"},
         std::nullopt},
        {"chunked over the limit",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n"},
         5},
        {"chunked, broken", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, std::nullopt},
        {"until close", {"HTTP/1.1 200 OK\r\n\r\nall ", "of it"}, std::nullopt},
        {"until close, over the limit", {"HTTP/1.1 200 OK\r\n\r\nall ", "of it"}, 6},
        {"length with a coding: until close",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nabc"},
         std::nullopt},
    };
    // Each step of reading the body: a piece, its end or its error, then
    // the length still to come; at the end the trailers and whether the
    // connection may carry another message.
    const auto read = [](const Case& c, bool append) {
        Pair p;
        return p.run([&]() -> asio::awaitable<std::string> {
            H1Client client(std::make_unique<test::PiecesStream>(c.pieces),
                            H1Limits{.max_body_bytes = c.max_body_bytes});
            co_await client.write_request(RequestHead{}, Body());
            auto response = co_await client.read_response();
            if (!response) co_return "response: " + response.error().text;
            Body& body = response->body;
            std::string log;
            for (;;) {
                std::optional<PieceResult> now;
                if (append) {
                    // Behind bytes already there, as a head is.
                    std::string out = "head";
                    auto got = body.append_now(out);
                    if (!got) {
                        now = tl::make_unexpected(got.error());
                    } else if (got->bytes != out.size() - 4) {
                        co_return "miscounted";
                    } else if (got->bytes > 0) {
                        // The last piece may bring the end with it: the
                        // next step gives the end again.
                        now = std::optional<std::string>(out.substr(4));
                    } else if (got->end) {
                        now = std::optional<std::string>();
                    }
                } else {
                    now = body.next_now();
                }
                auto piece = now ? std::move(*now) : co_await body.next();
                const auto left = body.length();
                const std::string rest = left ? std::to_string(*left) : "?";
                if (!piece) {
                    log += "error " + piece.error().text + " " + rest;
                    break;
                }
                if (!*piece) {
                    log += "end " + rest;
                    break;
                }
                log += "[" + **piece + "] " + rest + ";";
            }
            for (const auto& t : body.trailers()) log += " " + t.name + "=" + t.value;
            log += client.reusable() ? " reusable" : " not reusable";
            co_return log;
        }());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto taken = read(c, false);
        EXPECT_EQ(read(c, true), taken);
    }
    // The table reaches each way a piece can come.
    EXPECT_EQ(read(cases[1], true), "[he] 9;[llo ] 5;[world] 0;end 0 reusable");
    EXPECT_EQ(read(cases[5], true), "error the body is larger than 5 bytes ? not reusable");
    EXPECT_EQ(read(cases[7], true), "[abc] ?;[de] ?;end 0 X-T=1 reusable");
}

TEST(H1Client, EachResponseStopsAtItsOwnEnd) {
    struct Case {
        std::string name, method, reply;
        int status;
        bool body_present;
        std::string body, after;
    };
    const std::vector<Case> cases = {
        {"204 then a stray CRLF", "GET", "HTTP/1.1 204 No Content\r\n\r\n\r\n", 204, false, "", "\r\n"},
        {"304 with a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\nnext", 304, false, "", "next"},
        {"length 0 then bytes", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1", 200, true, "", "HTTP/1.1"},
        {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, false, "", ""},
        {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, true, "hello", "EXTRA"},
        {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nX", 200,
         true, "abcde", "X"},
        {"until close", "GET", "HTTP/1.1 200 OK\r\n\r\nall of it", 200, true, "all of it", ""},
        {"interim first", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nz", 201,
         true, "z", ""},
        {"CONNECT 200 keeps the tunnel's bytes", "CONNECT", "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01", 200,
         false, "", "\x16\x03\x01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = exchange(c.method, c.reply);
        ASSERT_EQ(got.error, "");
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body_present, c.body_present);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.after, c.after);
    }
}

// A body whose bytes were all taken, but not its end, still holds its
// source while the connection carries the next messages: each body comes
// from its own message whichever of them outlives the others, the client
// included (the last one to go takes the connection with it).
TEST(H1Client, BodiesOfSuccessiveResponsesOutliveEachOtherAndTheClient) {
    Pair p;
    p.send(
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"
        "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthird"
        "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfourth");
    p.end();
    const auto got = p.run([&]() -> asio::awaitable<std::string> {
        auto client = std::make_unique<H1Client>(std::move(p.stream), H1Limits{});
        std::string out;
        const auto next = [&]() -> asio::awaitable<std::optional<Body>> {
            RequestHead head;
            head.headers.append("Host", "example.test");
            if (auto written = co_await client->write_request(head, Body()); !written) co_return std::nullopt;
            auto response = co_await client->read_response();
            if (!response) co_return std::nullopt;
            co_return std::move(response->body);
        };
        // The message's bytes but not its end.
        const auto bytes_of = [](Body& body) -> std::string {
            auto piece = body.next_now();
            return piece && *piece && **piece ? ***piece : "none";
        };
        auto first = co_await next();
        if (!first) co_return "failed";
        out += bytes_of(*first) + ";";
        auto second = co_await next();
        if (!second) co_return "failed";
        out += bytes_of(*second) + ";";
        first.reset();
        auto third = co_await next();
        if (!third) co_return "failed";
        out += co_await drain(*third) + ";";
        auto fourth = co_await next();
        if (!fourth) co_return "failed";
        out += bytes_of(*fourth) + ";";
        client.reset();
        second.reset();
        fourth.reset();
        co_return out;
    }());
    EXPECT_EQ(got, "first;second;third;fourth;");
}

TEST(H1Client, KeepsFieldOrderCaseDuplicatesAndTrailers) {
    const auto got = exchange("GET",
                              "HTTP/1.1 200 OK\r\nX-B: 1\r\nSet-Cookie: a=1\r\nx-a: 2\r\nSet-Cookie: b=2\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n1\r\nq\r\n0\r\nX-Checksum: 7\r\n\r\n",
                              false);
    ASSERT_EQ(got.error, "");
    std::vector<std::string> names;
    for (const auto& h : got.headers) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"X-B", "Set-Cookie", "x-a", "Set-Cookie", "Transfer-Encoding"}));
    EXPECT_EQ(got.headers.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_EQ(got.trailers, "X-Checksum=7;");
    EXPECT_TRUE(got.reusable) << "read to its end, HTTP/1.1, no close";
}

// A response may fold a field over lines: the parser joins them, and the
// field it gives (trusted by the writer) is one the writer's checks pass.
TEST(H1Client, AFoldedResponseFieldIsReadAsOneValidLine) {
    const auto got = exchange("GET", "HTTP/1.1 200 OK\r\nX-A: a\r\n\t b \r\n  c\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.headers.get("x-a"), "a b c");
    EXPECT_EQ(got.headers.known_valid(), got.headers.size());
    for (const auto& f : got.headers) EXPECT_TRUE(is_valid_field_name(f.name) && is_valid_field_value(f.value));
}

TEST(H1Client, BadAndCutResponsesFailWithTheirKind) {
    struct Case {
        std::string reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "error: connection closed before message completed"},
        {"HTTP/1.1 200 OK\r\nContent", "connection closed before message completed"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "error: bad chunk"},
        {"NOT HTTP\r\n\r\n", "bad version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto got = exchange("GET", c.reply);
        EXPECT_EQ(got.error.empty() ? got.body : got.error, c.error);
    }
}

TEST(H1Client, AnnouncedLengthIsNoReservationAndLimitsHold) {
    // A terabyte announced, five bytes sent: nothing is reserved up front.
    Pair p;
    p.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\nhello");
    p.end();
    const auto whole = p.run([&]() -> asio::awaitable<std::string> {
        H1Client client(std::move(p.stream), H1Limits{});
        co_await client.write_request(RequestHead{}, Body());
        auto response = co_await client.read_response();
        if (!response) co_return response.error().text;
        auto all = co_await response->body.read_all(std::nullopt);
        co_return all ? *all : all.error().text;
    }());
    EXPECT_EQ(whole, "connection closed before message completed");

    Pair q;
    q.send("HTTP/1.1 200 OK\r\nX-1: a\r\nX-2: b\r\nX-3: c\r\n\r\n");
    q.end();
    const auto kind = q.run([&]() -> asio::awaitable<ErrorKind> {
        H1Client client(std::move(q.stream), H1Limits{.max_head_bytes = 1024, .max_fields = 2});
        co_await client.write_request(RequestHead{}, Body());
        auto response = co_await client.read_response();
        co_return response ? ErrorKind::Unusable : response.error().kind;
    }());
    EXPECT_EQ(kind, ErrorKind::TooManyFields);
}

TEST(H1Client, RequestBodiesAreFramedByWhatIsKnown) {
    struct Case {
        std::string name;
        std::function<Body()> body;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {"streamed, unknown length",
         [] {
             return Body::from(std::make_unique<PiecesSource>(std::vector<std::string>{"ab", "cde"}, std::nullopt,
                                                              HeaderList{{"X-Sum", "5"}}));
         },
         "POST /u HTTP/1.1\r\nHost: h\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\nX-Sum: 5\r\n\r\n"},
        {"streamed, known length",
         [] { return Body::from(std::make_unique<PiecesSource>(std::vector<std::string>{"ab", "cde"}, 5)); },
         "POST /u HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\n\r\nabcde"},
        {"held", [] { return Body::from(std::string("xyz")); }, "POST /u HTTP/1.1\r\nHost: h\r\ncontent-length: 3\r\n\r\nxyz"},
        {"none", [] { return Body(); }, "POST /u HTTP/1.1\r\nHost: h\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.run([&]() -> asio::awaitable<int> {
            H1Client client(std::move(p.stream), H1Limits{});
            RequestHead head{.method = "POST", .target = "/u"};
            head.headers.append("Host", "h");
            head.headers.append("Content-Length", "999");  // replaced by the body's own framing
            co_await client.write_request(std::move(head), c.body());
            client.close();
            co_return 0;
        }());
        EXPECT_EQ(p.received(), c.wire);
    }
}

TEST(H1Client, HeadsThatWouldSplitTheMessageAreRefused) {
    Pair p;
    const auto error = p.run([&]() -> asio::awaitable<std::string> {
        H1Client client(std::move(p.stream), H1Limits{});
        RequestHead head;
        head.headers.append("X-Token", "secret\r\nInjected: 1");
        auto written = co_await client.write_request(std::move(head), Body());
        co_return written ? std::string() : written.error().text;
    }());
    EXPECT_EQ(error, "invalid value of header field \"X-Token\"");
}

// A head read from a workload goes out again without its fields checked a
// second time; whatever changed since is checked as any field is.
TEST(H1Client, AParsedHeadChangedAfterReadingIsCheckedAgain) {
    struct Case {
        std::string name;
        void (*change)(HeaderList&);
        std::string outcome;  // the error, or the fields as written
    };
    const std::vector<Case> cases = {
        {"unchanged", [](HeaderList&) {}, "Host: example.test\r\nX-Token: a b\r\n"},
        {"appended", [](HeaderList& f) { f.append("X-Token", "secret\r\nInjected: 1"); },
         "invalid value of header field \"X-Token\""},
        {"set", [](HeaderList& f) { f.set("Bad Name", "v"); }, "invalid header field name \"Bad Name\""},
        {"value rewritten", [](HeaderList& f) { f.begin()->value = "a\nInjected: 1"; },
         "invalid value of header field \"Host\""},
        {"name rewritten", [](HeaderList& f) { (f.end() - 1)->name = "X:Token"; },
         "invalid header field name \"X:Token\""},
        {"one removed", [](HeaderList& f) { f.remove("host"); }, "X-Token: a b\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair in;
        in.send("GET /x HTTP/1.1\r\nHost: example.test\r\nX-Token:  a b \r\n\r\n");
        auto request = in.run([&]() -> asio::awaitable<tl::expected<std::optional<Request>, Error>> {
            H1Server server(std::move(in.stream), H1Limits{});
            co_return co_await server.read_request();
        }());
        ASSERT_TRUE(request && *request);
        RequestHead head = std::move((*request)->head);
        ASSERT_EQ(head.headers.known_valid(), 2u);
        c.change(head.headers);
        Pair out;
        const auto error = out.run([&]() -> asio::awaitable<std::string> {
            H1Client client(std::move(out.stream), H1Limits{});
            auto written = co_await client.write_request(head, Body());
            co_return written ? std::string() : written.error().text;
        }());
        if (c.outcome.starts_with("invalid")) {
            EXPECT_EQ(error, c.outcome);
            continue;
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(out.received(), "GET /x HTTP/1.1\r\n" + c.outcome + "\r\n");
    }
}

}  // namespace
}  // namespace velder::http
