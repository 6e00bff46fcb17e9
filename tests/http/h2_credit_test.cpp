// The credit an HTTP/2 server session gives, as the client sees it: a
// client that writes its frames by hand keeps its own account of the windows
// from the frames the session sends, and the tests hold the session to what
// that account allows the client to send.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/h2_connection.hpp"
#include "http/h2_frames.hpp"
#include "http/h2_session.hpp"

namespace velder::http {
namespace {

using test::be32_at;
using test::budgeted;
using test::frame_bytes;
using test::hpack_literal;

constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7, kWindowUpdate = 8;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
// The protocol's initial windows.
constexpr std::int64_t kInitial = 65535;

// A client whose frames the test writes. Its windows are the protocol's:
// the connection's, and each stream's from the initial stream window in
// force (65,535 until it takes up the server's SETTINGS, which it
// acknowledges with the next bytes it sends; with `ack_settings` false, it
// does so only once that is set).
struct RawClient {
    H2Session server;
    std::vector<std::shared_ptr<H2Stream>> served;
    std::string to_server;
    std::int64_t connection_window = kInitial;
    std::int64_t stream_initial = kInitial;
    std::map<std::uint32_t, std::int64_t> stream_window;
    std::set<std::uint32_t> reset;  // streams the server reset
    std::vector<std::uint32_t> goaway;
    bool ack_settings = true;
    std::optional<std::int64_t> unacknowledged;  // the stream window of SETTINGS not taken up yet

    explicit RawClient(H2Settings settings) : server(H2Role::Server, std::move(settings)) {
        server.on_request = [this](std::shared_ptr<H2Stream> s) { served.push_back(std::move(s)); };
        EXPECT_TRUE(server.start().has_value());
        to_server = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame_bytes(kSettings, 0, 0, "");
    }
    // A POST on stream `id`, with a content-length when given.
    void open(std::uint32_t id, std::optional<std::size_t> length = std::nullopt) {
        std::string head = hpack_literal(":method", "POST") + hpack_literal(":scheme", "http") +
                           hpack_literal(":path", "/") + hpack_literal(":authority", "a");
        if (length) head += hpack_literal("content-length", std::to_string(*length));
        to_server += frame_bytes(kHeaders, kEndHeaders, id, head);
        stream_window[id] = stream_initial;
    }
    // Queues up to `n` bytes of DATA on stream `id`, as far as the windows
    // allow; ends the stream once `end` and all `n` are queued. What was
    // queued.
    std::size_t send(std::uint32_t id, std::size_t n, bool end = false) {
        std::size_t sent = 0;
        while (sent < n) {
            const std::int64_t room = std::min({connection_window, stream_window[id], std::int64_t{16384}});
            if (room <= 0) break;
            const auto piece = std::min(n - sent, static_cast<std::size_t>(room));
            sent += piece;
            connection_window -= static_cast<std::int64_t>(piece);
            stream_window[id] -= static_cast<std::int64_t>(piece);
            to_server += frame_bytes(kData, end && sent == n ? kEndStream : 0, id, std::string(piece, 'd'));
        }
        if (n == 0 && end) to_server += frame_bytes(kData, kEndStream, id, "");
        return sent;
    }
    // The server takes the queued bytes, as a connection's read loop does.
    void deliver() {
        ASSERT_TRUE(server.receive(to_server).has_value());
        to_server.clear();
    }
    // Reads what the server sent: its SETTINGS (acknowledged), WINDOW_UPDATEs,
    // resets and GOAWAY.
    void read() {
        std::string out;
        ASSERT_TRUE(server.take_output(out, 1 << 24).has_value());
        for (std::size_t at = 0; at + 9 <= out.size();) {
            const std::size_t length = be32_at(out, at) >> 8;
            const auto type = static_cast<std::uint8_t>(out[at + 3]);
            const auto flags = static_cast<std::uint8_t>(out[at + 4]);
            const std::uint32_t stream = be32_at(out, at + 5) & 0x7fffffff;
            const std::size_t payload = at + 9;
            if (type == kSettings && (flags & kAck) == 0) {
                for (std::size_t i = payload; i + 6 <= payload + length; i += 6) {
                    const auto id = static_cast<std::uint16_t>((static_cast<std::uint8_t>(out[i]) << 8) |
                                                               static_cast<std::uint8_t>(out[i + 1]));
                    if (id == 4) unacknowledged = be32_at(out, i + 2);  // SETTINGS_INITIAL_WINDOW_SIZE
                }
            } else if (type == kWindowUpdate) {
                const std::int64_t increment = be32_at(out, payload) & 0x7fffffff;
                (stream == 0 ? connection_window : stream_window[stream]) += increment;
            } else if (type == kRstStream) {
                reset.insert(stream);
            } else if (type == kGoaway) {
                goaway.push_back(be32_at(out, payload + 4));
            }
            at = payload + length;
        }
        if (ack_settings && unacknowledged) {
            for (auto& [sid, window] : stream_window) window += *unacknowledged - stream_initial;
            stream_initial = *unacknowledged;
            unacknowledged.reset();
            to_server += frame_bytes(kSettings, kAck, 0, "");
        }
    }
    // The server's reader of served stream `i` takes what it holds, piece by
    // piece, as a body reader does.
    std::size_t read_body(std::size_t i) {
        H2Stream& s = *served.at(i);
        std::size_t n = 0;
        while (!s.data.empty()) {
            const std::string piece = s.data.take_front();
            server.consume(s, piece.size());
            n += piece.size();
        }
        return n;
    }
};

// The server applies its stream window setting once the client has
// acknowledged it, and until then counts each stream's window from the
// protocol's initial one. A client that sends for a while before it takes
// up the server's SETTINGS (against that window and the credit it is given)
// and a reader that keeps up: the stream's window grows, never past its
// cap, and a setting below the initial window never leaves the stream shut
// once its bytes are read.
TEST(H2Credit, AStreamWindowGrowsFromTheSettingThePeerAcknowledged) {
    constexpr std::size_t kBody = 4 * 1024 * 1024;
    struct Case {
        std::size_t setting;
        std::size_t piece;       // the most the client sends a round
        int acknowledged_after;  // rounds
    };
    for (const Case c : {Case{16 * 1024, 10000, 1}, Case{16 * 1024, 5000, 4}, Case{256 * 1024, 10000, 1},
                         Case{256 * 1024, 1 << 20, 4}}) {
        SCOPED_TRACE(std::to_string(c.setting) + " in pieces of " + std::to_string(c.piece) +
                     ", acknowledged after round " + std::to_string(c.acknowledged_after));
        RawClient client(budgeted(c.setting, std::make_shared<H2BufferBudget>(64 << 20)));
        client.ack_settings = false;
        client.open(1);
        std::size_t sent = 0, read = 0;
        std::int64_t widest = 0;
        for (int round = 0; round < 2000 && read < kBody; ++round) {
            if (round == c.acknowledged_after) client.ack_settings = true;
            const std::size_t n = std::min(c.piece, kBody - sent);
            sent += client.send(1, n, sent + n == kBody);
            client.deliver();
            if (!client.served.empty()) read += client.read_body(0);
            client.read();
            widest = std::max(widest, client.stream_window[1]);
            ASSERT_TRUE(client.reset.empty() && client.goaway.empty());
        }
        EXPECT_EQ(read, kBody) << "the stream stayed shut, its window " << client.stream_window[1];
        EXPECT_LE(widest, static_cast<std::int64_t>(std::max(H2Session::kMaxStreamWindow, c.setting)));
        EXPECT_GT(widest, static_cast<std::int64_t>(std::max<std::size_t>(c.setting, kInitial)))
            << "grown while its reader keeps up";
    }
}

// DATA that nghttp2 drops itself (beyond a stream's content-length, on a
// stream the server reset) counts there as consumed at once, and nghttp2
// gives its connection window back on its own. After an upload that earned
// credit ahead, beside streams whose readers stall and with the budget more
// than half taken, what the client may have in the server (held there, or
// still to send) stays within the server's reservation and the initial
// window, and the budget within its bound.
TEST(H2Credit, DataTheSessionDropsNeverTakesTheClientBeyondTheReservation) {
    constexpr std::size_t kStreamWindow = 256 * 1024, kBound = 4 * 1024 * 1024;
    auto budget = std::make_shared<H2BufferBudget>(kBound);
    RawClient client(budgeted(kStreamWindow, budget));
    const auto within = [&] {
        ASSERT_LE(client.connection_window + static_cast<std::int64_t>(client.server.buffered_bytes()),
                  static_cast<std::int64_t>(client.server.reserved_bytes()) + kInitial);
        ASSERT_LE(budget->reserved(), kBound);
    };
    // An upload read as it comes earns credit ahead; it goes on, unread now.
    client.open(1);
    for (int round = 0; round < 40; ++round) {
        client.send(1, 1 << 20);
        client.deliver();
        if (!client.served.empty()) client.read_body(0);
        client.read();
        within();
    }
    ASSERT_GT(client.connection_window, 4 * kInitial) << "credit ahead";
    // Streams whose readers stall, and others taking the budget beyond half.
    for (std::uint32_t id : {3u, 5u, 7u}) {
        client.open(id);
        client.send(id, 20000);
    }
    client.deliver();
    client.read();
    ASSERT_EQ(budget->take(kBound / 2), kBound / 2);
    within();
    // Then DATA the session drops, as much as the client may send: beyond a
    // content-length of 1, and on a stream the server reset.
    std::uint32_t next = 9;
    std::size_t dropped = 0;
    for (int round = 0; round < 100; ++round) {
        const std::uint32_t over = next, cut = next + 2;
        next += 4;
        client.open(over, 1);
        dropped += client.send(over, 1 << 20);
        client.open(cut);
        client.send(cut, 1000);
        client.deliver();
        client.server.reset(*client.served.back(), kH2Cancel);
        dropped += client.send(cut, 1 << 20);
        client.deliver();
        client.read();
        within();
        if (HasFatalFailure()) {
            ADD_FAILURE() << "after " << dropped << " bytes dropped";
            return;
        }
    }
    EXPECT_GT(dropped, std::size_t{kBound}) << "the client went on sending what is dropped";
}

// Credit ahead that an upload left unused stays with its connection, but
// none of the budget does: connections that uploaded and sit idle leave a
// fresh one its credit ahead. A client that sends against what its idle
// connection was left while the budget has no room is still read: one
// upload whole as far as its stream window, the budget overdrawn by no more
// than that, and no credit goes out meanwhile; a second upload beside it
// that would overdraw further is reset alone. Once room comes back the
// first goes on to its end and the overdraft goes back.
TEST(H2Credit, CreditLeftOnAnIdleConnectionHoldsNothingOfTheBudget) {
    constexpr std::size_t kStreamWindow = 256 * 1024, kBound = 2 * 1024 * 1024, kBody = 1024 * 1024;
    auto budget = std::make_shared<H2BufferBudget>(kBound);
    // Uploads `streams` bodies of kBody without a length, read as they
    // come; the widest connection window the client had.
    const auto upload = [&](RawClient& client, std::uint32_t first, int streams) {
        std::int64_t widest = 0;
        std::vector<std::size_t> sent(static_cast<std::size_t>(streams), 0);
        const std::size_t before = client.served.size();
        for (int i = 0; i < streams; ++i) client.open(first + 2 * static_cast<std::uint32_t>(i));
        for (int round = 0; round < 1000; ++round) {
            bool done = true;
            for (int i = 0; i < streams; ++i) {
                auto& n = sent[static_cast<std::size_t>(i)];
                if (n < kBody) n += client.send(first + 2 * static_cast<std::uint32_t>(i), kBody - n, true);
                done = done && n == kBody;
            }
            client.deliver();
            for (std::size_t i = before; i < client.served.size(); ++i) client.read_body(i);
            client.read();
            widest = std::max(widest, client.connection_window);
            EXPECT_LE(budget->reserved(), kBound);
            if (done && client.to_server.empty()) break;
        }
        EXPECT_EQ(sent, std::vector<std::size_t>(static_cast<std::size_t>(streams), kBody));
        return widest;
    };
    std::int64_t usual = 0;
    {
        RawClient fresh(budgeted(kStreamWindow, budget));
        usual = upload(fresh, 1, 4);
    }
    ASSERT_GT(usual, 4 * kInitial) << "credit ahead";
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<RawClient>(budgeted(kStreamWindow, budget)));
        upload(*idle.back(), 1, 4);
        EXPECT_EQ(idle.back()->server.reserved_bytes(), 0u) << "idle " << i;
    }
    ASSERT_GT(idle[0]->connection_window, kInitial) << "credit left unused";
    EXPECT_EQ(budget->reserved(), 0u);
    {
        RawClient fresh(budgeted(kStreamWindow, budget));
        EXPECT_GE(upload(fresh, 1, 4), usual / 2) << "credit ahead beside the idle connections";
    }

    // Stalled uploads take the whole budget.
    RawClient holder(budgeted(kStreamWindow, budget));
    for (std::uint32_t id = 1; budget->reserved() < kBound && id < 100; id += 2) {
        holder.open(id);
        holder.send(id, kStreamWindow);
        holder.deliver();
        holder.read();
    }
    ASSERT_EQ(budget->reserved(), kBound);
    // An idle connection uploads again, against the credit it was left.
    RawClient& again = *idle[0];
    const std::int64_t left = again.connection_window;
    ASSERT_GT(left, static_cast<std::int64_t>(2 * kStreamWindow)) << "room for two stream windows";
    again.open(11);
    const std::size_t queued = again.send(11, kBody);
    ASSERT_EQ(queued, kStreamWindow);
    again.deliver();
    again.read();
    const std::size_t first = again.served.size() - 1;
    EXPECT_EQ(again.served[first]->received, queued) << "read whole";
    EXPECT_TRUE(again.reset.empty());
    EXPECT_GT(again.server.overdrawn_bytes(), 0u);
    EXPECT_LE(budget->reserved(), kBound + kStreamWindow);
    EXPECT_LE(again.server.buffered_bytes(), again.server.reserved_bytes() + kInitial);
    EXPECT_EQ(again.connection_window, left - static_cast<std::int64_t>(queued)) << "no credit while overdrawn";
    // A second upload beside it overdraws further: that stream alone goes,
    // and its bytes with it.
    again.open(13);
    ASSERT_GT(again.send(13, kBody), 0u);
    again.deliver();
    again.read();
    EXPECT_EQ(again.reset, std::set<std::uint32_t>{13});
    EXPECT_EQ(again.served.back()->data.size(), 0u);
    EXPECT_TRUE(again.served.back()->fault.has_value());
    EXPECT_LE(again.server.overdrawn_bytes(), kStreamWindow);
    EXPECT_LE(budget->reserved(), kBound + kStreamWindow);
    EXPECT_EQ(again.served[first]->data.size(), queued) << "the first upload keeps what it holds";
    // Room comes back: the first upload goes on to its end.
    for (auto& s : holder.served) holder.server.release(*s);
    again.server.budget_room();
    std::size_t read = 0, sent = queued;
    for (int round = 0; round < 1000 && read < kBody; ++round) {
        again.deliver();
        read += again.read_body(first);
        again.read();
        if (sent < kBody) sent += again.send(11, kBody - sent, true);
        EXPECT_LE(again.server.buffered_bytes(), again.server.reserved_bytes() + kInitial);
    }
    EXPECT_EQ(read, kBody);
    EXPECT_EQ(again.reset, std::set<std::uint32_t>{13});
    EXPECT_EQ(again.server.overdrawn_bytes(), 0u);
    EXPECT_LE(budget->reserved(), kBound);
}

// A connection over a socket whose client sends against the credit its idle
// connection was left, while others hold the whole budget and the upload's
// reader stalls: the connection reads on, so the upload's window arrives
// whole and a request opened beside it is served meanwhile; once room comes
// back the upload arrives whole. The client is the kit's own, which keeps
// to flow control.
TEST(H2Credit, AConnectionOverTheBudgetReadsOn) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    constexpr std::size_t kStreamWindow = 256 * 1024, kBound = 2 * 1024 * 1024, kBody = 1024 * 1024;
    auto budget = std::make_shared<H2BufferBudget>(kBound);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    auto conn =
        H2Connection::make(net::box_tcp_stream(acceptor.accept()), H2Role::Server, budgeted(kStreamWindow, budget));
    std::vector<std::shared_ptr<H2Stream>> served;
    conn->on_request([&served](std::shared_ptr<H2Stream> s) { served.push_back(std::move(s)); });
    asio::co_spawn(
        io, [conn]() -> asio::awaitable<void> { co_await conn->run(); }, asio::detached);
    peer.non_blocking(true);
    H2Session client(H2Role::Client, H2Settings{});
    ASSERT_TRUE(client.start().has_value());
    std::string unsent;
    std::size_t read = 0;
    // One round: the client's bytes go out as far as the socket takes them,
    // the connection runs, its bytes reach the client, and the readers of
    // the streams from `reading` on take what they hold.
    const auto round = [&](std::size_t reading) {
        std::string out;
        ASSERT_TRUE(client.take_output(out, 1 << 20).has_value());
        unsent += out;
        boost::system::error_code ec;
        if (!unsent.empty()) unsent.erase(0, peer.write_some(asio::buffer(unsent), ec));
        for (int i = 0; i < 4; ++i) {
            io.restart();
            io.poll();
            std::array<char, 1 << 16> buf;
            for (std::size_t n; (n = peer.read_some(asio::buffer(buf), ec)) > 0 && !ec;) {
                ASSERT_TRUE(client.receive(std::string_view(buf.data(), n)).has_value());
            }
            for (std::size_t i = reading; i < served.size(); ++i) {
                H2Stream& s = *served[i];
                read += s.data.size();
                conn->session().consume(s, s.data.size());
                s.data.clear();
                conn->flush();
            }
        }
    };
    const auto upload = [&client] {
        auto stream = client.submit_request(
            {{":method", "POST"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}}, true);
        ASSERT_TRUE(stream.has_value());
        client.send_data(**stream, std::string(kBody, 'u'), true);
    };
    // Uploads read as they come leave credit ahead unused, and the
    // connection idle.
    for (int i = 0; i < 4; ++i) upload();
    for (int r = 0; r < 500 && read < 4 * kBody; ++r) round(0);
    ASSERT_EQ(read, 4 * kBody);
    ASSERT_GT(conn->session().peer_window(), 4 * kInitial);
    EXPECT_EQ(budget->reserved(), 0u);
    // Others take the whole budget; an upload against the credit left, whose
    // reader stalls.
    const std::size_t left = conn->session().peer_window();
    ASSERT_EQ(budget->take(kBound), kBound);
    upload();
    // Rounds until a limit rather than a count: the client's kernel may
    // hold its last bytes until the connection's socket says it has room.
    const auto rounds_until = [&](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until) {
            round(served.size() + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    const std::size_t window = std::min(left, kStreamWindow);
    rounds_until([&] { return served.size() == 5 && served[4]->received == window; });
    ASSERT_EQ(served.size(), 5u);
    EXPECT_EQ(served[4]->received, window);
    EXPECT_LT(served[4]->received, kBody);
    EXPECT_LE(budget->reserved(), kBound + kStreamWindow);
    // A request beside it is read and served.
    ASSERT_TRUE(client.submit_request({{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}},
                                      false)
                    .has_value());
    rounds_until([&] { return served.size() == 6; });
    ASSERT_EQ(served.size(), 6u);
    EXPECT_TRUE(served[5]->end_stream);
    // Room comes back: the upload goes on.
    budget->give(kBound);
    read = 0;
    for (int r = 0; r < 500 && read < kBody; ++r) round(4);
    EXPECT_EQ(read, kBody);
    EXPECT_TRUE(served[4]->end_stream);
    conn->close();
    io.restart();
    io.poll();
}

}  // namespace
}  // namespace velder::http
