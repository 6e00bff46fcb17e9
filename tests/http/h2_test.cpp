// The HTTP/2 session and connection: the server role against nghttp (the
// nghttp2 project's own client) and against the kit's client role, over
// loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/h1_test_support.hpp"
#include "http/h2_frames.hpp"
#include "http/h2_connection.hpp"
#include "http/h2_stream.hpp"
#include "runtime/notify.hpp"
#include "support/temp_dir.hpp"

namespace velder::http {
namespace {

using test::budgeted;
using test::drain;
using test::frame_bytes;
using test::hpack_literal;
using test::run_command;
using test::PiecesSource;
namespace asio = boost::asio;
using asio::ip::tcp;

// One served stream: /hello answers "hello"; a CONNECT echoes the tunnel's
// bytes upper-cased; anything else answers with the method, the path, the
// body size and its trailers, streamed, with a trailer of its own.
asio::awaitable<void> serve_stream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream) {
    Request request = h2_request(conn, stream);
    Response response;
    if (request.head.method == "CONNECT") {
        co_await h2_write_response(conn, stream, std::move(response));
        auto tunnel = h2_byte_stream(conn, stream);
        std::array<char, 4096> buf;
        for (;;) {
            auto r = co_await tunnel->read_some(asio::buffer(buf));
            if (r.ec) break;
            for (std::size_t i = 0; i < r.bytes; ++i) buf[i] = static_cast<char>(std::toupper(buf[i]));
            co_await tunnel->write_all(asio::buffer(buf.data(), r.bytes));
        }
        co_await tunnel->shutdown_write();
        co_return;
    }
    const std::string body = co_await drain(request.body);
    response.head.headers.append("X-Served-By", "velder");
    response.head.headers.append("Connection", "keep-alive");  // never goes out on HTTP/2
    if (request.head.target == "/hello") {
        response.body = Body::from(std::string("hello"));
    } else {
        std::string text = request.head.method + " " + request.head.target + " " + request.head.authority.value_or("") +
                           " " + std::to_string(body.size());
        for (const auto& t : request.body.trailers()) text += " " + t.name + "=" + t.value;
        response.body = Body::from(std::make_unique<PiecesSource>(std::vector<std::string>{text, "\n"}, std::nullopt,
                                                                  HeaderList{{"X-Done", "1"}}));
    }
    co_await h2_write_response(conn, stream, std::move(response));
}

using StreamServer = std::function<asio::awaitable<void>(std::shared_ptr<H2Connection>, std::shared_ptr<H2Stream>)>;

std::shared_ptr<H2Connection> serve_connection(asio::io_context& io, tcp::socket socket, H2Settings settings,
                                               StreamServer server = serve_stream) {
    auto conn = H2Connection::make(net::box_tcp_stream(std::move(socket)), H2Role::Server, settings);
    conn->on_request([&io, server, weak = std::weak_ptr<H2Connection>(conn)](std::shared_ptr<H2Stream> stream) {
        if (auto c = weak.lock()) asio::co_spawn(io, server(c, std::move(stream)), asio::detached);
    });
    asio::co_spawn(io, [conn]() -> asio::awaitable<void> { co_await conn->run(); }, asio::detached);
    return conn;
}

TEST(H2Server, ServesNghttpWithPriorKnowledge) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto accept = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            serve_connection(io, std::move(socket), H2Settings{});
        }
    };
    asio::co_spawn(io, accept, asio::detached);
    std::thread thread([&] { io.run(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

    support::TempDir dir;
    const auto upload = dir.path() / "upload";
    std::ofstream(upload) << std::string(3 * 1024 * 1024, 'u');  // beyond every window
    const auto got = run_command("nghttp -v -d " + upload.string() + " " + base + "/upload " + base + "/hello 2>&1");
    EXPECT_NE(got.find("POST /upload 127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + " 3145728\n"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("hello"), std::string::npos) << got;
    EXPECT_NE(got.find("x-served-by: velder"), std::string::npos) << got;
    EXPECT_NE(got.find("x-done: 1"), std::string::npos) << "trailers reach the client\n" << got;
    EXPECT_EQ(got.find("connection: keep-alive"), std::string::npos) << got;
    EXPECT_NE(got.find("(niv=3)"), std::string::npos) << "our SETTINGS\n" << got;
    EXPECT_NE(got.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]"), std::string::npos) << got;

    asio::post(io, [&] { acceptor.close(); });
    io.stop();
    thread.join();
}

// A client and a server connection of the kit on one loopback pair.
struct H2Pair {
    asio::io_context io;
    std::shared_ptr<H2Connection> server;
    std::shared_ptr<H2Connection> client;
    explicit H2Pair(H2Settings settings = {}, StreamServer serve = serve_stream) {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket near(io);
        near.connect(acceptor.local_endpoint());
        server = serve_connection(io, acceptor.accept(), settings, std::move(serve));
        client = H2Connection::make(net::box_tcp_stream(std::move(near)), H2Role::Client, H2Settings{});
        asio::co_spawn(io, [c = client]() -> asio::awaitable<void> { co_await c->run(); }, asio::detached);
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> out;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            out.emplace(std::move(value));
            client->shutdown();
        });
        io.run();
        return std::move(*out);
    }
};

TEST(H2Client, StreamsBodiesWithTrailersBothWaysUnderFlowControl) {
    H2Pair pair;
    const auto got = pair.run([&]() -> asio::awaitable<std::string> {
        auto conn = pair.client;
        Request request;
        request.head.method = "POST";
        request.head.target = "/up?x=1";
        request.head.authority = "svc.test";
        // 5 MiB in pieces: more than the stream and connection windows.
        std::vector<std::string> pieces(80, std::string(64 * 1024, 'p'));
        request.body = Body::from(std::make_unique<PiecesSource>(pieces, std::nullopt, HeaderList{{"X-Sum", "42"}}));
        auto stream = co_await h2_send_request(conn, std::move(request));
        if (!stream) co_return "send: " + stream.error().text;
        auto response = co_await h2_read_response(conn, *stream);
        if (!response) co_return "read: " + response.error().text;
        std::string text = std::to_string(response->head.status) + " " + co_await drain(response->body);
        for (const auto& t : response->body.trailers()) text += t.name + "=" + t.value;
        co_return text;
    }());
    EXPECT_EQ(got, "200 POST /up?x=1 svc.test 5242880 x-sum=42\nx-done=1");
}

TEST(H2Client, AConnectStreamIsAByteStreamBothWays) {
    H2Pair pair;
    const auto got = pair.run([&]() -> asio::awaitable<std::string> {
        auto conn = pair.client;
        Request request;
        request.head.method = "CONNECT";
        request.head.authority = "db.test:5432";
        auto stream = co_await h2_send_request(conn, std::move(request));
        if (!stream) co_return "send: " + stream.error().text;
        auto response = co_await h2_read_response(conn, *stream);
        if (!response) co_return "read: " + response.error().text;
        auto tunnel = h2_byte_stream(conn, *stream);
        co_await tunnel->write_all(asio::buffer(std::string_view("select 1;")));
        co_await tunnel->shutdown_write();
        std::string echoed;
        std::array<char, 3> buf;
        for (;;) {
            auto r = co_await tunnel->read_some(asio::buffer(buf));
            if (r.ec == asio::error::eof) break;
            if (r.ec) co_return "tunnel: " + r.ec.message();
            echoed.append(buf.data(), r.bytes);
        }
        co_return std::to_string(response->head.status) + " " + echoed;
    }());
    EXPECT_EQ(got, "200 SELECT 1;");
}

// A piece of a request body handed to its reader stays counted as held
// (its window closed) until the reader asks for the next one: its writer
// does so only once the piece has gone on, so a server that stalls holds
// the piece within the bound.
TEST(H2Server, APieceStaysCountedUntilTheReaderAsksForTheNext) {
    std::vector<std::size_t> counted;  // held by the session: before, with the piece, after the end
    StreamServer serve = [&counted](std::shared_ptr<H2Connection> conn,
                                    std::shared_ptr<H2Stream> stream) -> asio::awaitable<void> {
        Request request = h2_request(conn, stream);
        auto signals = conn->watch(stream);
        while (!stream->end_stream) co_await signals->readable.notified();
        counted.push_back(conn->session().buffered_bytes());
        auto piece = co_await request.body.next();
        counted.push_back(piece && *piece ? conn->session().buffered_bytes() : 0);
        auto end = co_await request.body.next();
        counted.push_back(end && !*end ? conn->session().buffered_bytes() : 1);
        Response response;
        response.head.status = 200;
        response.body = Body::from(std::string("ok"));
        co_await h2_write_response(conn, stream, std::move(response));
    };
    H2Settings settings;
    settings.connection_window_follows_reader = true;
    H2Pair pair(settings, serve);
    const auto status = pair.run([&]() -> asio::awaitable<int> {
        Request request;
        request.head.method = "POST";
        request.head.target = "/";
        request.head.authority = "svc.test";
        request.body = Body::from(std::string(10000, 'p'));
        auto stream = co_await h2_send_request(pair.client, std::move(request));
        if (!stream) co_return -1;
        auto response = co_await h2_read_response(pair.client, *stream);
        co_return response ? response->head.status : -2;
    }());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(counted, (std::vector<std::size_t>{10000, 10000, 0}));
}

// A stream's held DATA comes out in order and whole, however it arrived, in
// pieces of at most H2HeldData::kMaxBytes whose buffers stay near their
// bytes: what a stalled stream holds is about what it counts.
TEST(H2HeldData, PiecesComeOutInOrderAndTheirBuffersStayNearTheirBytes) {
    std::string sent;
    for (std::size_t i = 0; i < 200000; ++i) sent.push_back(static_cast<char>('a' + i % 26));
    // Frames split by reads as they arrive: whole frames, a frame and a
    // header's worth, tiny pieces, a burst.
    const std::vector<std::size_t> arrivals = {16384, 16375, 9, 1, 100, 16384, 40000, 7, 16383, 3, 16384};
    for (const bool by_pieces : {true, false}) {
        SCOPED_TRACE(by_pieces ? "take_front" : "copy_out");
        H2HeldData held;
        std::string got;
        std::size_t at = 0;
        for (std::size_t round = 0; at < sent.size(); ++round) {
            const std::size_t n = std::min(arrivals[round % arrivals.size()], sent.size() - at);
            held.append(sent.data() + at, n);
            at += n;
            // The reader lags: it takes a piece every other arrival.
            if (round % 2 == 1) continue;
            if (by_pieces) {
                std::string piece = held.take_front();
                ASSERT_FALSE(piece.empty());
                ASSERT_LE(piece.size(), H2HeldData::kMaxBytes);
                // At most a quarter beyond its bytes, the terminator included.
                EXPECT_LE(piece.capacity() + 1, std::max<std::size_t>(64, (piece.size() + 1) * 5 / 4 + 1))
                    << piece.size();
                got += piece;
            } else {
                std::array<char, 5000> out;
                got.append(out.data(), held.copy_out(out.data(), out.size()));
            }
            EXPECT_EQ(held.size(), at - got.size());
        }
        while (!held.empty()) {
            if (by_pieces) {
                got += held.take_front();
            } else {
                std::array<char, 7000> out;
                got.append(out.data(), held.copy_out(out.data(), out.size()));
            }
        }
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
        held.append("x", 1);
        held.clear();
        EXPECT_TRUE(held.empty());
        EXPECT_TRUE(held.take_front().empty());
    }
}

// Hands what each session has to send to the other until neither has more.
// With `pieces_seen`, DATA of shared bytes is taken as output pieces and
// put in its place (as a writer would write them), and counted there.
void exchange(H2Session& a, H2Session& b, std::size_t* pieces_seen = nullptr) {
    for (bool moved = true; moved;) {
        moved = false;
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            std::string bytes;
            std::vector<H2OutputPiece> pieces;
            ASSERT_TRUE(from->take_output(bytes, 1 << 20, pieces_seen != nullptr ? &pieces : nullptr).has_value());
            if (!pieces.empty()) {
                *pieces_seen += pieces.size();
                std::string whole;
                std::size_t at = 0;
                for (const H2OutputPiece& p : pieces) {
                    whole.append(bytes, at, p.at - at);
                    whole.append(p.bytes);
                    at = p.at;
                }
                whole.append(bytes, at);
                bytes = std::move(whole);
            }
            if (bytes.empty()) continue;
            ASSERT_TRUE(to->receive(bytes).has_value());
            moved = true;
        }
    }
}

// The connection failed (the peer went away) while a response had body
// bytes queued, and the task serving it ended and let the stream go. The
// writer still drains the session for what is left (a GOAWAY): nghttp2 then
// asks for that body, which must not be read from the stream that is gone.
TEST(H2Session, AFailedConnectionNeverAsksAReleasedStreamForItsBody) {
    H2Session client(H2Role::Client, H2Settings{});
    H2Session server(H2Role::Server, H2Settings{});
    ASSERT_TRUE(client.start().has_value());
    ASSERT_TRUE(server.start().has_value());
    std::shared_ptr<H2Stream> served;
    server.on_request = [&](std::shared_ptr<H2Stream> s) { served = std::move(s); };
    ASSERT_TRUE(client.submit_request({{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}},
                                      false)
                    .has_value());
    exchange(client, server);
    ASSERT_TRUE(served);
    ASSERT_TRUE(server.submit_response(*served, {{":status", "200"}}, true).has_value());
    server.send_data(*served, "queued body bytes", false);

    server.fail_all("the peer closed the connection");
    EXPECT_TRUE(served->closed);
    served.reset();
    std::string rest;
    EXPECT_TRUE(server.take_output(rest, 1 << 20).has_value());
    EXPECT_EQ(rest.find("queued body bytes"), std::string::npos);
}

// With data_without_copy, DATA goes from each stream's `out` straight into
// the output behind its frame header. Bodies larger than a frame and than
// the peer's windows, sent whole, in pieces that wait for more (deferred,
// then resumed) and with trailers, arrive as they were sent, on the client's
// and the server's side; shared bytes are held without a copy, go out as
// output pieces (not copied into the output) and are let go of once sent.
TEST(H2Session, DataWithoutCopyArrivesWholeInOrderWithTrailersAndUnderFlowControl) {
    H2Settings settings;
    settings.data_without_copy = true;
    settings.stream_window_bytes = 64 * 1024;  // the bodies wait for WINDOW_UPDATE
    H2Session client(H2Role::Client, settings);
    H2Session server(H2Role::Server, settings);
    ASSERT_TRUE(client.start().has_value());
    ASSERT_TRUE(server.start().has_value());
    std::vector<std::shared_ptr<H2Stream>> served;
    server.on_request = [&](std::shared_ptr<H2Stream> s) { served.push_back(std::move(s)); };
    const HeaderList post{{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}};

    std::string whole(200 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>('a' + i % 23);
    auto first = client.submit_request(post, true);
    ASSERT_TRUE(first.has_value());
    const auto shared = std::make_shared<const std::string>(whole);
    client.send_shared_data(**first, shared, true);
    EXPECT_TRUE((*first)->out.holds_shared()) << "held as it is";

    auto second = client.submit_request(post, true);
    ASSERT_TRUE(second.has_value());
    client.send_data(**second, "piece one, ", false);

    // Reads what each served stream holds, giving its window back. The
    // client's output is taken with its shared DATA as pieces.
    std::size_t pieces_seen = 0;
    std::vector<std::string> got;
    const auto read_all = [&] {
        got.resize(served.size());
        for (std::size_t i = 0; i < served.size(); ++i) {
            while (!served[i]->data.empty()) {
                const std::string piece = served[i]->data.take_front();
                got[i] += piece;
                server.consume(*served[i], piece.size());
            }
        }
    };
    for (int round = 0; round < 50; ++round) {
        exchange(client, server, &pieces_seen);
        read_all();
        if (round == 2) client.send_data(**second, "piece two", true);  // the body waited (deferred)
    }
    ASSERT_EQ(served.size(), 2u);
    EXPECT_TRUE(got[0] == whole) << got[0].size() << " bytes of " << whole.size();
    EXPECT_EQ(got[1], "piece one, piece two");
    EXPECT_TRUE(served[0]->end_stream && served[1]->end_stream);
    EXPECT_TRUE((*first)->end_sent);
    EXPECT_TRUE((*first)->out.empty());
    EXPECT_FALSE((*first)->out.holds_shared());
    EXPECT_EQ(shared.use_count(), 1) << "let go of once sent";
    EXPECT_GE(pieces_seen, 200u * 1024 / 16384) << "the shared body went out as pieces, not copied";

    // The response: a body over several frames, then trailers.
    served[0]->out_trailers = {{"grpc-status", "0"}};
    ASSERT_TRUE(server.submit_response(*served[0], {{":status", "200"}}, true).has_value());
    server.send_data(*served[0], whole, true);
    std::string response;
    for (int round = 0; round < 50 && !(*first)->trailers_received; ++round) {
        exchange(client, server);
        while (!(*first)->data.empty()) {
            const std::string piece = (*first)->data.take_front();
            response += piece;
            client.consume(**first, piece.size());
        }
    }
    EXPECT_TRUE(response == whole) << response.size() << " bytes of " << whole.size();
    ASSERT_TRUE((*first)->trailers_received);
    EXPECT_EQ((*first)->trailers.get("grpc-status"), "0");
}

// With the connection window following its readers, the DATA a server
// session holds for its streams never exceeds that window, however many
// streams send at once; what readers take, or leave behind when they go,
// opens it again, and the bodies they read arrive whole.
TEST(H2Session, HeldDataStaysWithinTheConnectionWindowUntilReadersTakeIt) {
    constexpr std::size_t kWindow = 1024 * 1024;
    H2Settings settings;
    settings.connection_window_bytes = static_cast<std::int32_t>(kWindow);
    settings.stream_window_bytes = static_cast<std::int32_t>(kWindow);
    settings.connection_window_follows_reader = true;
    H2Session client(H2Role::Client, H2Settings{});
    H2Session server(H2Role::Server, settings);
    ASSERT_TRUE(client.start().has_value());
    ASSERT_TRUE(server.start().has_value());
    std::vector<std::shared_ptr<H2Stream>> served;
    server.on_request = [&](std::shared_ptr<H2Stream> s) { served.push_back(std::move(s)); };
    const std::string body(kWindow, 'd');
    for (int i = 0; i < 4; ++i) {
        auto s = client.submit_request({{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}},
                                       true);
        ASSERT_TRUE(s.has_value());
        client.send_data(**s, body, true);
    }
    const auto held = [&] {
        std::size_t n = 0;
        for (const auto& s : served) n += s->data.size();
        return n;
    };
    exchange(client, server);
    ASSERT_EQ(served.size(), 4u);
    EXPECT_LE(held(), kWindow) << "nobody has read yet";
    EXPECT_EQ(held(), server.buffered_bytes());

    // Three readers take their bytes as they come; the fourth goes away.
    server.release(*served[3]);
    std::vector<std::size_t> read(3, 0);
    for (int round = 0; round < 100; ++round) {
        for (std::size_t i = 0; i < 3; ++i) {
            const std::size_t n = served[i]->data.size();
            read[i] += n;
            served[i]->data.clear();
            server.consume(*served[i], n);
        }
        exchange(client, server);
        EXPECT_LE(held(), kWindow);
        if (served[3]->end_stream && read == std::vector<std::size_t>(3, kWindow)) break;
    }
    EXPECT_EQ(read, std::vector<std::size_t>(3, kWindow));
    EXPECT_TRUE(served[3]->end_stream) << "the dropped stream's window opened too";
    EXPECT_EQ(server.buffered_bytes(), 0u);
}

const HeaderList kPost{{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}};

// A client session and a server session with `settings`, started.
struct SessionPair {
    H2Session client{H2Role::Client, H2Settings{}};
    H2Session server;
    std::vector<std::shared_ptr<H2Stream>> served;
    explicit SessionPair(H2Settings settings) : server(H2Role::Server, std::move(settings)) {
        server.on_request = [this](std::shared_ptr<H2Stream> s) { served.push_back(std::move(s)); };
        EXPECT_TRUE(client.start().has_value());
        EXPECT_TRUE(server.start().has_value());
    }
    void upload(const std::string& body) {
        auto s = client.submit_request(kPost, true);
        ASSERT_TRUE(s.has_value());
        client.send_data(**s, body, true);
    }
    // The server's reader of stream `i` takes all it holds.
    std::size_t read(std::size_t i) {
        auto& stream = *served.at(i);
        const std::size_t n = stream.data.size();
        server.consume(stream, n);
        stream.data.clear();
        return n;
    }
};

// The protocol's initial connection window, which each session holds
// whatever its budget.
constexpr std::size_t kAssured = 65535;

// Streams whose readers stall hold a stream window each and, while the
// budget has room, leave the connection window to the others: a stream
// read as it comes gets its whole body beside them. However many stall,
// what the session holds stays within the budget plus the initial window,
// and its reservation within the budget.
TEST(H2Session, StalledReadersLeaveTheConnectionWindowToTheOthers) {
    constexpr std::size_t kStreamWindow = 64 * 1024, kBound = 3 * 1024 * 1024;
    const std::string stalled_body(1024 * 1024, 's'), fast_body(4 * 1024 * 1024, 'f');
    // Stalled streams opened first (their DATA goes first), then one read.
    for (const std::size_t stalled : {std::size_t{4}, std::size_t{16}, std::size_t{60}}) {
        SCOPED_TRACE(stalled);
        auto budget = std::make_shared<H2BufferBudget>(kBound);
        SessionPair pair(budgeted(kStreamWindow, budget));
        for (std::size_t i = 0; i <= stalled; ++i) pair.upload(i < stalled ? stalled_body : fast_body);
        std::size_t read = 0, most_held = 0;
        for (int round = 0; round < 1000 && !(pair.served.size() > stalled && pair.served[stalled]->end_stream);
             ++round) {
            exchange(pair.client, pair.server);
            if (pair.served.size() > stalled) read += pair.read(stalled);
            most_held = std::max(most_held, pair.server.buffered_bytes());
            EXPECT_LE(budget->reserved(), kBound);
            EXPECT_LE(pair.server.buffered_bytes(), pair.server.reserved_bytes() + kAssured);
        }
        ASSERT_EQ(pair.served.size(), stalled + 1);
        EXPECT_LE(most_held, kBound + kAssured);
        EXPECT_EQ(static_cast<std::size_t>(budget->buffered()), pair.server.buffered_bytes());
        for (std::size_t i = 0; i < stalled; ++i) EXPECT_LE(pair.served[i]->data.size(), kStreamWindow);
        if (stalled * kStreamWindow <= kBound) {
            EXPECT_TRUE(pair.served[stalled]->end_stream);
            EXPECT_EQ(read, fast_body.size());
        } else {
            // So many stalled streams do take the whole budget and the
            // initial window, until their readers go.
            EXPECT_FALSE(pair.served[stalled]->end_stream);
            for (std::size_t i = 0; i < stalled; ++i) pair.server.release(*pair.served[i]);
            for (int round = 0; round < 1000 && !pair.served[stalled]->end_stream; ++round) {
                exchange(pair.client, pair.server);
                read += pair.read(stalled);
            }
            EXPECT_EQ(read, fast_body.size());
        }
    }
}

// Connections share one budget: an idle one holds none of it, what they
// hold together stays within it plus the initial window of each, one whose
// readers stall beyond it still moves at its readers' pace within its
// initial window, and the room that others give back wakes a connection
// that waits for it.
TEST(H2Session, ConnectionsShareOneBudgetAndWakeWhenRoomComesBack) {
    constexpr std::size_t kStreamWindow = 256 * 1024, kBound = 2 * 1024 * 1024;
    auto budget = std::make_shared<H2BufferBudget>(kBound);
    SessionPair idle(budgeted(kStreamWindow, budget));
    exchange(idle.client, idle.server);
    EXPECT_EQ(budget->reserved(), 0u) << "an idle connection holds nothing of the budget";
    // Stalled uploads fill the budget from the first connection.
    SessionPair first(budgeted(kStreamWindow, budget));
    for (int i = 0; i < 12; ++i) first.upload(std::string(1024 * 1024, 's'));
    for (int round = 0; round < 100; ++round) exchange(first.client, first.server);
    EXPECT_EQ(budget->reserved(), kBound);
    EXPECT_GT(first.server.buffered_bytes(), kBound);
    EXPECT_LE(first.server.buffered_bytes(), kBound + kAssured);

    SessionPair second(budgeted(kStreamWindow, budget));
    int woken = 0;
    second.server.on_budget_room = [&woken] { ++woken; };
    second.upload(std::string(2 * 1024 * 1024, 'f'));
    std::size_t read = 0;
    for (int round = 0; round < 1000 && !(second.served.size() == 1 && second.served[0]->end_stream); ++round) {
        exchange(second.client, second.server);
        if (!second.served.empty()) read += second.read(0);
        EXPECT_LE(second.server.buffered_bytes(), kAssured);
        EXPECT_EQ(budget->reserved(), kBound);
    }
    EXPECT_EQ(read, 2u * 1024 * 1024) << "moved at its reader's pace within its initial window";
    EXPECT_EQ(second.server.reserved_bytes(), 0u);

    // A stalled upload on the second connection takes its initial window
    // and waits for room.
    second.upload(std::string(1024 * 1024, 's'));
    exchange(second.client, second.server);
    ASSERT_EQ(second.served.size(), 2u);
    EXPECT_GT(second.served[1]->data.size(), kAssured / 2);
    EXPECT_LE(second.served[1]->data.size(), kAssured);
    EXPECT_EQ(second.server.peer_window(), kAssured - second.served[1]->data.size()) << "no credit for it";
    EXPECT_EQ(woken, 0);

    // The first connection's readers go: the second is woken, and then it
    // gives credit and holds its stream window.
    for (auto& s : first.served) first.server.release(*s);
    EXPECT_EQ(woken, 1);
    second.server.budget_room();
    exchange(second.client, second.server);
    EXPECT_EQ(second.served[1]->data.size(), kStreamWindow);
    EXPECT_EQ(second.server.reserved_bytes(), kStreamWindow);
    EXPECT_GE(second.server.peer_window(), kAssured * 3 / 4) << "credit given (the last bytes of it go with more)";
    EXPECT_EQ(budget->reserved(), kStreamWindow);
    EXPECT_EQ(budget->buffered(), static_cast<std::int64_t>(second.server.buffered_bytes()));
}

// A wake from the budget that meets a session whose connection ended (or
// that is gone) goes on to the next waiter: room never sits unused while a
// session waits for it.
TEST(H2Session, AWakeThatMeetsAnEndedSessionGoesToTheNextWaiter) {
    constexpr std::size_t kStreamWindow = 256 * 1024, kBound = 256 * 1024;
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "session gone" : "connection ended");
        auto budget = std::make_shared<H2BufferBudget>(kBound);
        // A stalled upload whose stream window is the bound and the
        // initial window holds them both.
        SessionPair holder(budgeted(kBound + kAssured, budget));
        holder.upload(std::string(1024 * 1024, 'h'));
        for (int round = 0; round < 100; ++round) exchange(holder.client, holder.server);
        ASSERT_EQ(budget->reserved(), kBound);
        ASSERT_EQ(holder.server.buffered_bytes(), kBound + kAssured);
        // Two sessions with stalled uploads wait for room, in this order.
        int woken_first = 0, woken_second = 0;
        auto first = std::make_unique<SessionPair>(budgeted(kStreamWindow, budget));
        SessionPair second(budgeted(kStreamWindow, budget));
        first->server.on_budget_room = [&woken_first] { ++woken_first; };
        second.server.on_budget_room = [&woken_second] { ++woken_second; };
        first->upload(std::string(1024 * 1024, 'f'));
        second.upload(std::string(1024 * 1024, 's'));
        exchange(first->client, first->server);
        exchange(second.client, second.server);
        ASSERT_LT(first->server.peer_window(), kAssured / 2);
        ASSERT_LT(second.server.peer_window(), kAssured / 2);
        // A little room: enough for the oldest waiter only.
        holder.server.consume(*holder.served[0], 70000);
        ASSERT_LT(budget->reserved(), kBound);
        EXPECT_EQ(woken_first, 1);
        EXPECT_EQ(woken_second, 0);
        // The first ends before it takes the room it was woken for.
        if (gone) {
            first.reset();
        } else {
            first->server.fail_all("the peer closed the connection");
            first->server.budget_room();
        }
        EXPECT_EQ(woken_second, 1) << "the wake went on";
        const std::size_t before = second.server.peer_window();
        second.server.budget_room();
        EXPECT_EQ(budget->reserved(), kBound) << "the room is taken";
        EXPECT_GT(second.server.reserved_bytes(), 0u);
        EXPECT_GT(second.server.peer_window(), before) << "and given as credit";
    }
}

// A connection whose streams upload, read as they come, is given credit
// ahead of its DATA, up to what its streams could still send and within
// the budget (only while the budget is less than half taken); one that
// never uploads holds nothing beyond the initial window; what was given
// stays reserved while the upload goes on, none of it once it is over, and
// an upload of announced length leaves no credit behind.
TEST(H2Session, AnUploadReadAsItComesGetsCreditAheadWithinTheBudget) {
    constexpr std::size_t kStreamWindow = 256 * 1024, kBody = 4 * 1024 * 1024;
    const HeaderList announced{{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"},
                               {"content-length", std::to_string(kBody)}};
    struct Case {
        const char* name;
        bool announced;
        std::size_t bound, taken_by_others;
        bool ahead;  // credit ahead expected
    };
    for (const Case c : {Case{"announced length", true, 64 << 20, 0, true},
                         Case{"no length", false, 64 << 20, 0, true},
                         Case{"budget half taken", true, 1 << 20, 600 << 10, false}}) {
        SCOPED_TRACE(c.name);
        auto budget = std::make_shared<H2BufferBudget>(c.bound);
        ASSERT_EQ(budget->take(c.taken_by_others), c.taken_by_others);
        SessionPair pair(budgeted(kStreamWindow, budget));
        exchange(pair.client, pair.server);
        EXPECT_EQ(pair.server.peer_window(), kAssured);
        EXPECT_EQ(pair.server.reserved_bytes(), 0u) << "an idle connection holds nothing of the budget";
        auto stream = pair.client.submit_request(c.announced ? announced : kPost, true);
        ASSERT_TRUE(stream.has_value());
        pair.client.send_data(**stream, std::string(kBody, 'u'), true);
        std::size_t read = 0, widest = 0;
        for (int round = 0; round < 1000 && !(pair.served.size() == 1 && pair.served[0]->end_stream &&
                                              pair.served[0]->data.empty());
             ++round) {
            exchange(pair.client, pair.server);
            if (!pair.served.empty()) read += pair.read(0);
            widest = std::max(widest, pair.server.peer_window());
            // While it uploads, what the peer may have here stays within
            // the reservation and the initial window.
            if (!pair.served.empty() && !pair.served[0]->end_stream) {
                EXPECT_LE(pair.server.buffered_bytes() + pair.server.peer_window(),
                          pair.server.reserved_bytes() + kAssured);
            }
            EXPECT_LE(budget->reserved(), c.bound);
        }
        EXPECT_EQ(read, kBody);
        if (c.ahead) {
            EXPECT_GT(widest, kAssured) << "credit ahead of the data";
            EXPECT_LE(widest, H2Session::kMaxStreamWindow) << "never beyond what the stream could send";
        } else {
            EXPECT_LE(widest, kAssured);
        }
        // The upload is over: the connection holds nothing of the budget,
        // whatever window it has left, and has none left beyond the
        // initial one once the length was announced.
        EXPECT_EQ(pair.server.reserved_bytes(), 0u);
        if (c.announced) EXPECT_LE(pair.server.peer_window(), kAssured);
        EXPECT_EQ(budget->reserved(), c.taken_by_others);
    }
}

// The connection-level WINDOW_UPDATE increments and GOAWAY error codes in
// what a session wrote.
struct ControlFrames {
    std::uint64_t credit = 0;
    std::vector<std::uint32_t> goaway;
};
ControlFrames control_frames(const std::string& out) {
    const auto u32 = [&out](std::size_t at) { return test::be32_at(out, at); };
    ControlFrames found;
    for (std::size_t at = 0; at + 9 <= out.size();) {
        const std::size_t length = u32(at) >> 8;
        const auto type = static_cast<std::uint8_t>(out[at + 3]);
        const std::uint32_t stream = u32(at + 5) & 0x7fffffff;
        if (type == 8 && stream == 0) found.credit += u32(at + 9) & 0x7fffffff;
        if (type == 7) found.goaway.push_back(u32(at + 13));
        at += 9 + length;
    }
    return found;
}

// Credit for the connection is given for DATA that arrived, never ahead of
// it, and only as far as the budget has room; a client that sends beyond
// what it was given breaks flow control (FLOW_CONTROL_ERROR).
TEST(H2Session, CreditFollowsArrivedDataAndDataBeyondItIsAFlowControlError) {
    constexpr std::size_t kWindow = 65535;
    for (const std::size_t bound : {std::size_t{0}, std::size_t{1024 * 1024}}) {
        SCOPED_TRACE(bound);
        auto budget = std::make_shared<H2BufferBudget>(bound);
        H2Session server(H2Role::Server, budgeted(1024 * 1024, budget));
        std::shared_ptr<H2Stream> served;
        server.on_request = [&served](std::shared_ptr<H2Stream> s) { served = std::move(s); };
        ASSERT_TRUE(server.start().has_value());
        const auto output = [&server] {
            std::string out;
            EXPECT_TRUE(server.take_output(out, 1 << 20).has_value());
            return control_frames(out);
        };
        // Its SETTINGS acknowledged (the stream window of 1 MiB applies),
        // then a request whose body fills the connection window exactly.
        std::string in = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame_bytes(4, 0, 0, "") + frame_bytes(4, 1, 0, "") +
                         frame_bytes(1, 4, 1,
                                     hpack_literal(":method", "POST") + hpack_literal(":scheme", "http") +
                                         hpack_literal(":path", "/") + hpack_literal(":authority", "a"));
        ASSERT_TRUE(server.receive(in).has_value());
        EXPECT_EQ(output().credit, 0u) << "no credit before any DATA";
        std::size_t sent = 0;
        while (sent < kWindow) {
            const std::size_t n = std::min<std::size_t>(16384, kWindow - sent);
            ASSERT_TRUE(server.receive(frame_bytes(0, 0, 1, std::string(n, 'd'))).has_value());
            sent += n;
        }
        ASSERT_TRUE(served);
        EXPECT_EQ(served->data.size(), kWindow);
        const ControlFrames first = output();
        EXPECT_TRUE(first.goaway.empty());
        EXPECT_EQ(first.credit, bound == 0 ? 0u : kWindow) << "credit for what arrived, as far as the budget reaches";
        EXPECT_EQ(budget->reserved(), bound == 0 ? 0u : kWindow);
        if (bound != 0) continue;
        // One byte beyond the window given. (With room in the budget, the
        // credit for each frame is given as it arrives.)
        (void)server.receive(frame_bytes(0, 0, 1, "x"));
        EXPECT_EQ(output().goaway, std::vector<std::uint32_t>{3}) << "FLOW_CONTROL_ERROR";
    }
}

// A connection that ends gives back all but what its readers still hold,
// and the rest as they let go.
TEST(H2Session, AnEndedConnectionGivesBackItsShareOfTheBudget) {
    auto budget = std::make_shared<H2BufferBudget>(8 * 1024 * 1024);
    {
        SessionPair pair(budgeted(256 * 1024, budget));
        pair.upload(std::string(200 * 1024, 'a'));
        exchange(pair.client, pair.server);
        ASSERT_EQ(pair.served.size(), 1u);
        EXPECT_EQ(budget->buffered(), 200 * 1024);
        EXPECT_EQ(budget->reserved(), 200u * 1024) << "credit given for all that arrived";
        pair.server.fail_all("the peer closed the connection");
        EXPECT_EQ(budget->reserved(), 200u * 1024) << "what the reader still holds";
        pair.read(0);
        EXPECT_EQ(budget->reserved(), 0u);
        EXPECT_EQ(budget->buffered(), 0);
    }
    {
        SessionPair pair(budgeted(256 * 1024, budget));
        pair.upload(std::string(100 * 1024, 'a'));
        exchange(pair.client, pair.server);
    }
    EXPECT_EQ(budget->reserved(), 0u) << "a session gone gives back everything";
    EXPECT_EQ(budget->buffered(), 0);
}

// The budget itself: what it grants within its bound, whom it wakes as room
// comes back, and when it reports a large release.
TEST(H2BufferBudget, GrantsWithinTheBoundWakesWaitersAndReportsLargeReleases) {
    H2BufferBudget budget(100);
    int released = 0;
    budget.on_large_release(50, [&released] { ++released; });
    EXPECT_EQ(budget.take(80), 80u);
    EXPECT_EQ(budget.take(50), 20u);
    EXPECT_EQ(budget.take(10), 0u);
    EXPECT_EQ(budget.reserved(), 100u);
    std::vector<int> woken;
    const auto first = budget.wait(30, [&woken] { woken.push_back(1); });
    const auto second = budget.wait(30, [&woken] { woken.push_back(2); });
    const auto third = budget.wait(30, [&woken] { woken.push_back(3); });
    ASSERT_TRUE(first && second && third);
    budget.cancel(*second);
    budget.give(10);
    EXPECT_EQ(woken, std::vector<int>{1}) << "room for the oldest only";
    EXPECT_EQ(released, 0);
    budget.give(40);
    EXPECT_EQ(woken, (std::vector<int>{1, 3}));
    EXPECT_EQ(released, 1) << "fallen by 50 from its peak";
    budget.give(40);
    EXPECT_EQ(released, 1) << "40 below the level of the last report";
    EXPECT_FALSE(budget.wait(10, [] {}).has_value()) << "room already";
}

TEST(H2Server, MessagingChecksResetABadRequestBeforeItIsServed) {
    H2Pair pair;
    const auto got = pair.run([&]() -> asio::awaitable<std::string> {
        auto conn = pair.client;
        co_await conn->ready();
        // Upper-case field names and a connection-specific field are not HTTP/2.
        HeaderList fields{{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"},
                          {"X-Upper", "1"}, {"connection", "close"}};
        auto stream = conn->session().submit_request(fields, false);
        if (!stream) co_return "submit: " + stream.error();
        conn->flush();
        auto response = co_await h2_read_response(conn, *stream);
        co_return response ? "served" : response.error().text;
    }());
    EXPECT_EQ(got, "the stream was reset (HTTP/2 error 1)");
}

// A request body's announced length is confirmed only by the stream's end:
// the bytes that complete it (for content-length: 0, the request itself)
// wait for END_STREAM, so DATA beyond the length resets the stream before
// a reader has seen a whole body, and so before a proxy forwards one.
TEST(H2Server, ABodyIsWholeOnlyOnceTheStreamEndsAtItsAnnouncedLength) {
    struct Piece {
        std::string bytes;
        bool end;
    };
    struct Case {
        const char* name;
        const char* length;
        std::vector<Piece> pieces;  // sent one by one, with a pause between
        std::string seen;           // by the server's reader
    };
    const std::vector<Case> cases = {
        {"empty, then stray DATA", "0", {{"x", true}}, "reset"},
        {"empty, ended by an empty DATA", "0", {{"", true}}, "<end>"},
        {"whole, then one byte more", "3", {{"abc", false}, {"d", true}}, "<error>"},
        {"whole, then the end", "3", {{"abc", false}, {"", true}}, "abc<end>"},
        {"ended short", "3", {{"ab", true}}, "ab<error>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<std::string>();
        StreamServer record = [seen](std::shared_ptr<H2Connection> conn,
                                     std::shared_ptr<H2Stream> stream) -> asio::awaitable<void> {
            Request request = h2_request(conn, stream);
            if (!co_await h2_await_announced_empty_body(conn, stream)) {
                *seen += "reset";
                co_return;
            }
            for (;;) {
                auto piece = co_await request.body.next();
                if (!piece) {
                    *seen += "<error>";
                    co_return;
                }
                if (!*piece) break;
                *seen += **piece;
            }
            *seen += "<end>";
            co_await h2_write_response(conn, stream, Response{});
        };
        H2Pair pair({}, record);
        pair.run([&]() -> asio::awaitable<bool> {
            auto conn = pair.client;
            co_await conn->ready();
            auto stream = conn->session().submit_request(
                {{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"},
                 {"content-length", c.length}},
                true);
            if (!stream) co_return false;
            conn->flush();
            asio::steady_timer pause(co_await asio::this_coro::executor);
            for (const auto& p : c.pieces) {
                // Time for the server to read whatever it was given.
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::use_awaitable);
                conn->session().send_data(**stream, p.bytes, p.end);
                conn->flush();
            }
            auto response = co_await h2_read_response(conn, *stream);
            co_return response.has_value();
        }());
        EXPECT_EQ(*seen, c.seen);
    }
}

// A peer the test speaks for: its bytes are handed over as the test says,
// and its writes can be held, then failed, as a socket's are once the peer
// has closed (a reset: the peer left our frames unread).
struct ScriptedPeer {
    std::deque<std::string> incoming;
    std::optional<boost::system::error_code> end;  // what reads meet once `incoming` is empty
    runtime::Notify readable;
    bool closed = false;
    std::string written;
    bool hold_writes = false;
    bool write_held = false;
    boost::system::error_code write_fault;  // writes fail with it once set
    runtime::Notify released;

    void send(std::string bytes) {
        incoming.push_back(std::move(bytes));
        readable.notify_one();
    }
    void finish(boost::system::error_code ec) {
        end = ec;
        readable.notify_one();
    }
    void fail_writes(boost::system::error_code ec) {
        write_fault = ec;
        released.notify_one();
    }
};

class ScriptedPeerStream final : public net::ByteStream {
public:
    explicit ScriptedPeerStream(std::shared_ptr<ScriptedPeer> peer) : peer_(std::move(peer)) {}
    asio::awaitable<net::IoResult> read_some(asio::mutable_buffer buffer) override {
        for (;;) {
            auto now = try_read_some(buffer);
            if (now.ec != asio::error::would_block) co_return now;
            co_await peer_->readable.notified();
        }
    }
    net::IoResult try_read_some(asio::mutable_buffer buffer) override {
        if (peer_->closed) return {asio::error::operation_aborted, 0};
        if (peer_->incoming.empty()) return {peer_->end.value_or(asio::error::would_block), 0};
        std::string& front = peer_->incoming.front();
        const std::size_t n = std::min(buffer.size(), front.size());
        std::memcpy(buffer.data(), front.data(), n);
        front.erase(0, n);
        if (front.empty()) peer_->incoming.pop_front();
        return {{}, n};
    }
    asio::awaitable<net::IoResult> write_all(asio::const_buffer buffer) override {
        if (peer_->hold_writes && !peer_->write_fault) {
            peer_->write_held = true;
            co_await peer_->released.notified();
        }
        if (peer_->closed) co_return net::IoResult{asio::error::operation_aborted, 0};
        if (peer_->write_fault) co_return net::IoResult{peer_->write_fault, 0};
        peer_->written.append(static_cast<const char*>(buffer.data()), buffer.size());
        co_return net::IoResult{{}, buffer.size()};
    }
    asio::awaitable<boost::system::error_code> shutdown_write() override { co_return boost::system::error_code{}; }
    void close() noexcept override {
        peer_->closed = true;
        peer_->readable.notify_one();
        peer_->released.notify_one();
    }

private:
    std::shared_ptr<ScriptedPeer> peer_;
};

// Whether a HEADERS frame with END_STREAM went out on the stream.
bool ended_with_head(const std::string& out, std::uint32_t stream_id) {
    for (std::size_t at = 0; at + 9 <= out.size();) {
        const std::size_t length = (static_cast<std::uint8_t>(out[at]) << 16) |
                                   (static_cast<std::uint8_t>(out[at + 1]) << 8) |
                                   static_cast<std::uint8_t>(out[at + 2]);
        std::uint32_t id = 0;
        for (std::size_t i = 5; i < 9; ++i) id = (id << 8) | static_cast<std::uint8_t>(out[at + i]);
        if (out[at + 3] == 1 && (out[at + 4] & 1) != 0 && (id & 0x7fffffff) == stream_id) return true;
        at += 9 + length;
    }
    return false;
}

// A client whose upload was answered at once sends its last DATA, then
// GOAWAY, and closes while our frames (WINDOW_UPDATE, PING) are unread: its
// socket resets, and a write of ours may fail before the read loop has
// taken those last frames, which are already here. They still reach the
// stream's reader, with the body's end: the upload the client takes for
// done reaches the server whole.
TEST(H2Server, ThePeersLastFramesAreReadWhenAWriteFailsAfterItClosed) {
    const std::string body(1010, 'b');
    const std::string head = frame_bytes(1, 4, 1,
                                         hpack_literal(":method", "POST") + hpack_literal(":scheme", "http") +
                                             hpack_literal(":path", "/") + hpack_literal(":authority", "a") +
                                             hpack_literal("content-length", std::to_string(body.size())));
    const std::string goaway = frame_bytes(7, 0, 0, std::string(8, '\0'));
    for (const bool write_fails_first : {true, false}) {
        SCOPED_TRACE(write_fails_first ? "a write fails before the last frames are read" : "no write fails");
        asio::io_context io;
        auto peer = std::make_shared<ScriptedPeer>();
        H2Settings settings;
        settings.connection_window_follows_reader = true;
        auto conn = H2Connection::make(std::make_unique<ScriptedPeerStream>(peer), H2Role::Server, settings);
        auto received = std::make_shared<std::string>("nothing");
        conn->on_request(
            [&io, received, body, weak = std::weak_ptr<H2Connection>(conn)](std::shared_ptr<H2Stream> stream) {
                auto c = weak.lock();
                if (!c) return;
                asio::co_spawn(
                    io,
                    [](std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream,
                       std::shared_ptr<std::string> received, std::string sent) -> asio::awaitable<void> {
                        Request request = h2_request(conn, stream);
                        // Answered before the body has come: the upload goes on.
                        Response response;
                        response.head.status = 200;
                        response.body = Body::from(std::string());
                        co_await h2_write_response(conn, stream, std::move(response));
                        const std::string got = co_await drain(request.body);
                        *received = got == sent        ? "the body sent"
                                    : got.size() < 100 ? got
                                                       : std::to_string(got.size()) + " other bytes";
                    }(c, std::move(stream), received, body),
                    asio::detached);
            });
        asio::co_spawn(
            io, [conn]() -> asio::awaitable<void> { co_await conn->run(); }, asio::detached);
        const auto settle = [&io] {
            io.restart();
            io.poll();
        };

        peer->send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame_bytes(4, 0, 0, "") + frame_bytes(4, 1, 0, "") + head +
                   frame_bytes(0, 0, 1, body.substr(0, 1000)));
        settle();
        ASSERT_TRUE(ended_with_head(peer->written, 1)) << "the answer is out before the body has come whole";
        const std::string last = frame_bytes(0, 1, 1, body.substr(1000)) + goaway;
        if (write_fails_first) {
            // A write under way when the peer resets fails first; its last
            // frames are then read.
            peer->hold_writes = true;
            asio::post(io, [conn] {
                conn->session().signal_peer();
                conn->flush();
            });
            settle();
            ASSERT_TRUE(peer->write_held);
            peer->fail_writes(asio::error::broken_pipe);
            peer->send(last);
            peer->finish(asio::error::connection_reset);
        } else {
            // The last frames and the end in one read.
            peer->send(last);
            peer->finish(asio::error::eof);
        }
        io.restart();
        io.run();
        EXPECT_EQ(*received, "the body sent");
    }
}

}  // namespace
}  // namespace velder::http
