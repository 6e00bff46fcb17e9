// Where an HTTP/1.1 message ends, as the codec reads it: raw bytes in, and
// what a strict reader of the same bytes must see out. A reader that ends a
// body elsewhere than its neighbours lets a second request ride inside a
// first one, or one client's response reach another over a kept-alive
// connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/h1_codec.hpp"
#include "http/h1_test_support.hpp"
#include "http/transfer_coding.hpp"

namespace velder::http {
namespace {

using test::drain;
using test::Pair;
using test::PiecesSource;
using test::PiecesStream;
namespace asio = boost::asio;

// Every request the server reads from `bytes`, each as "METHOD target
// [body]", then the error that ended the reading, if any.
struct Served {
    std::vector<std::string> requests;
    std::vector<std::string> trailers;  // "name=value;" of each request
    std::optional<ErrorKind> error;
};

Served serve_all(const std::string& bytes) {
    Pair p;
    return p.run([&]() -> asio::awaitable<Served> {
        Served out;
        H1Server server(std::make_unique<PiecesStream>(std::vector<std::string>{bytes}), H1Limits{});
        for (;;) {
            auto request = co_await server.read_request();
            if (!request) {
                out.error = request.error().kind;
                co_return out;
            }
            if (!*request) co_return out;
            auto& r = **request;
            auto body = co_await r.body.read_all(std::nullopt);
            if (!body) {
                out.error = body.error().kind;
                co_return out;
            }
            out.requests.push_back(r.head.method + " " + r.head.target + " [" + *body + "]");
            std::string trailers;
            for (const auto& t : r.body.trailers()) trailers += t.name + "=" + t.value + ";";
            out.trailers.push_back(trailers);
            Response response;
            response.body = Body::from(std::string("ok"));
            auto written = co_await server.write_response(std::move(response));
            if (!written || !server.keep_alive()) co_return out;
        }
    }());
}

const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";

std::string post_with(const std::string& te, const std::string& body) {
    return "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + te + "\r\n\r\n" + body;
}

TEST(H1Framing, ARequestTransferEncodingIsReadByItsGrammarAlone) {
    const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
    struct Case {
        std::string name, bytes;
        std::vector<std::string> requests;  // what a strict reader sees
        std::optional<ErrorKind> error;
    };
    const std::vector<Case> cases = {
        // Lists the grammar cannot read, or that apply chunked twice: the
        // parser saw no chunked body in them and took the chunk as the next
        // request.
        {"chunked twice", post_with("chunked, chunked", "0\r\n\r\n" + kSmuggled), {}, ErrorKind::Protocol},
        {"space inside a coding", post_with("x y, chunked", "0\r\n\r\n" + kSmuggled), {}, ErrorKind::Protocol},
        {"an open quote", post_with("\"x, chunked", "0\r\n\r\n" + kSmuggled), {}, ErrorKind::Protocol},
        {"a parameter without value", post_with("x;y, chunked", "0\r\n\r\n" + kSmuggled), {}, ErrorKind::Protocol},
        {"a value without parameter", post_with("x=1, chunked", "0\r\n\r\n" + kSmuggled), {}, ErrorKind::Protocol},
        {"chunked in two fields", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {}, ErrorKind::Protocol},
        {"only commas", post_with(" , ,", ""), {}, ErrorKind::Protocol},
        {"HTTP/1.0", "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, {}, ErrorKind::Protocol},
        // A coding beside chunked is one the agent does not implement.
        {"gzip before chunked", post_with("gzip, chunked", chunked_body), {}, ErrorKind::Unsupported},
        {"gzip in its own field", "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                      chunked_body,
         {}, ErrorKind::Unsupported},
        // What the grammar reads as chunked alone is a chunked body.
        {"empty elements and case", post_with(", Chunked ,", chunked_body + kSmuggled),
         {"POST /p [hello]", "GET /smuggled []"}, std::nullopt},
        {"chunked with a parameter", post_with("chunked;x=\"a,b\"", chunked_body + kSmuggled),
         {"POST /p [hello]", "GET /smuggled []"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = serve_all(c.bytes);
        EXPECT_EQ(got.requests, c.requests);
        EXPECT_EQ(got.error, c.error);
    }
}

TEST(H1Framing, ARequestTrailerSectionIsHeldToTheHeadsRules) {
    // Folding is refused wherever the trailer section arrives.
    const auto folded =
        serve_all(post_with("chunked", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n 2\r\n\r\n" + kSmuggled));
    EXPECT_EQ(folded.error, ErrorKind::Protocol);
    EXPECT_TRUE(folded.requests.empty());

    // Fields that must come before the content are left out of the
    // trailers; framing fields there are refused as conflicting.
    const auto got = serve_all(post_with("chunked",
                                         "5\r\nhello\r\n0\r\nHost: evil.test\r\nX-Sum: 7\r\n"
                                         "Authorization: Bearer x\r\nContent-Type: text/plain\r\nX-Other: 8\r\n\r\n"));
    ASSERT_EQ(got.requests, std::vector<std::string>{"POST /p [hello]"});
    EXPECT_EQ(got.trailers, std::vector<std::string>{"X-Sum=7;X-Other=8;"});
    EXPECT_EQ(got.error, std::nullopt);
    for (const std::string field : {"Content-Length: 9", "Transfer-Encoding: gzip"}) {
        SCOPED_TRACE(field);
        const auto framing = serve_all(post_with("chunked", "5\r\nhello\r\n0\r\n" + field + "\r\n\r\n"));
        EXPECT_EQ(framing.error, ErrorKind::Protocol);
    }
}

// What a client reads from a server's `reply` to a GET.
struct Read {
    std::string error;
    std::optional<std::string> coding;  // the response's Transfer-Encoding
    std::string body;
    bool reusable = false;
};

Read read_reply(const std::string& reply) {
    Pair p;
    return p.run([&]() -> asio::awaitable<Read> {
        H1Client client(std::make_unique<PiecesStream>(std::vector<std::string>{reply}), H1Limits{});
        co_await client.write_request(RequestHead{}, Body());
        auto response = co_await client.read_response();
        if (!response) co_return Read{.error = response.error().text};
        Read out;
        if (auto te = response->head.headers.get("transfer-encoding")) out.coding = std::string(*te);
        out.body = co_await drain(response->body);
        out.reusable = client.reusable();
        co_return out;
    }());
}

TEST(H1Framing, AResponseIsFramedByItsFinalTransferCoding) {
    const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled";
    struct Case {
        std::string name, reply;
        std::string body;  // "" with an error
        bool reusable;
        bool refused = false;
    };
    const std::vector<Case> cases = {
        // A final coding other than chunked ends with the connection, the
        // length beside it notwithstanding.
        {"gzip then a length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nA" + next,
         "A" + next, false},
        {"gzip alone", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nA" + next, "A" + next, false},
        {"chunked then gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + next,
         "0\r\n\r\n" + next, false},
        // Chunked last: chunked, whatever came before it.
        {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n", "zz", true},
        // Unreadable lists, chunked twice, and lists the parser would read
        // another way are refused.
        {"unreadable", "HTTP/1.1 200 OK\r\nTransfer-Encoding: x y, chunked\r\n\r\n0\r\n\r\n" + next, "", false, true},
        {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + next, "", false,
         true},
        {"empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\nContent-Length: 1\r\n\r\nA" + next, "", false, true},
        {"a parameter before chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip;level=1, chunked\r\n\r\n0\r\n\r\n" + next,
         "", false, true},
        // A length first, then a coding: the parser refuses the conflict.
        {"a length then gzip", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: gzip\r\n\r\nA" + next, "",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read_reply(c.reply);
        EXPECT_EQ(!got.error.empty(), c.refused) << got.error;
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.reusable, c.reusable);
    }
}

// Relayed to an HTTP/1.1 client, a coded body keeps its codings; to an
// HTTP/1.0 client it cannot go at all.
TEST(H1Framing, ARelayedResponseKeepsItsTransferCodings) {
    for (const std::string version : {"1.1", "1.0"}) {
        SCOPED_TRACE(version);
        Pair p;
        const auto [written, error] = p.run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
            auto stream = std::make_unique<PiecesStream>(std::vector<std::string>{"GET / HTTP/" + version + "\r\n\r\n"});
            auto* raw = stream.get();
            H1Server server(std::move(stream), H1Limits{});
            (void)co_await server.read_request();
            Response response;
            response.head.headers.append("Transfer-Encoding", "gzip;level=1, chunked");
            response.head.headers.append("Content-Length", "3");
            response.body = Body::from(std::make_unique<PiecesSource>(std::vector<std::string>{"\x1f\x8b", "x"}));
            auto sent = co_await server.write_response(std::move(response));
            co_return std::pair<std::string, std::string>{raw->written, sent ? "" : sent.error().text};
        }());
        if (version == "1.1") {
            EXPECT_EQ(error, "");
            EXPECT_NE(written.find("\r\ntransfer-encoding: gzip;level=1, chunked\r\n"), std::string::npos) << written;
            EXPECT_EQ(written.find("ontent-length"), std::string::npos) << written;
            EXPECT_TRUE(written.ends_with("\r\n\r\n2\r\n\x1f\x8b\r\n1\r\nx\r\n0\r\n\r\n")) << written;
        } else {
            EXPECT_NE(error, "");
            EXPECT_EQ(written, "");
        }
    }
}

TEST(H1Framing, TransferCodingsAreReadAsTheirGrammarSays) {
    struct Case {
        std::vector<std::string> values;
        std::string read;  // codings as "name|text" joined by " ", or the failure
    };
    const std::vector<Case> cases = {
        {{"chunked"}, "chunked|chunked"},
        {{" gzip ;  q = \"a\\\"b\" ,, CHUNKED\t"}, "gzip|gzip ;  q = \"a\\\"b\" chunked|CHUNKED"},
        {{"gzip", "chunked"}, "gzip|gzip chunked|chunked"},
        {{"gzip;a=b;c=d"}, "gzip|gzip;a=b;c=d"},
        {{""}, "error"},
        {{"gzip,", ""}, "gzip|gzip"},
        {{"gzip;"}, "error"},
        {{"gzip;a="}, "error"},
        {{"gzip;a=\"x"}, "error"},
        {{"gzip;a=\"\x01\""}, "error"},
        {{"gzip chunked"}, "error"},
        {{"chunked", "Chunked"}, "error"},
        {{"g\xffzip"}, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.values));
        HeaderList fields;
        for (const auto& v : c.values) fields.append("Transfer-Encoding", v);
        const auto got = read_transfer_codings(fields);
        std::string read = "error";
        if (got && *got) {
            read.clear();
            for (const auto& coding : (*got)->codings) read += (read.empty() ? "" : " ") + coding.name + "|" + coding.text;
        }
        EXPECT_EQ(read, c.read);
    }
    EXPECT_EQ(read_transfer_codings(HeaderList{{"Content-Length", "1"}}).value(), std::nullopt);
}

}  // namespace
}  // namespace velder::http
