#include "net/byte_stream.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace velder::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connected loopback pair: the stream under test and the peer's socket.
struct Pair {
    asio::io_context io;
    tcp::socket peer{io};
    BoxedStream stream;

    Pair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        peer = acceptor.accept();
        stream = box_tcp_stream(std::move(client));
    }

    // Reads what reaches the peer into `got` until the end, once the
    // context runs.
    void collect_at_peer(std::string& got) {
        asio::co_spawn(io, [this, &got]() -> asio::awaitable<void> {
            std::vector<char> buf(256 * 1024);
            for (;;) {
                auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                got.append(buf.data(), n);
                if (ec) break;
            }
        }, asio::detached);
    }

    std::string read_all(ByteReader& reader) {
        std::string got;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            char buf[3];
            for (;;) {
                IoResult r = co_await reader.read_some(asio::buffer(buf));
                if (r.ec) break;
                got.append(buf, r.bytes);
            }
        }, asio::detached);
        io.run();
        io.restart();
        return got;
    }
};

TEST(ByteStreamTest, PrependedBytesComeFirstThenTheStreamsOwnUntilEof) {
    Pair p;
    asio::write(p.peer, asio::buffer(std::string("world")));
    p.peer.shutdown(tcp::socket::shutdown_send);
    BoxedStream s = prepend(std::move(p.stream), {'h', 'e', 'l', 'l', 'o', ' '});
    EXPECT_EQ(p.read_all(*s), "hello world");
}

// The end arrives while a read waits; the readers that follow (another
// layer handed the same stream) see it again instead of waiting for ever.
TEST(ByteStreamTest, TheEndIsGivenToEveryLaterRead) {
    Pair p;
    std::vector<boost::system::error_code> seen;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
        char buf[8];
        for (int i = 0; i < 3; ++i) seen.push_back((co_await p.stream->read_some(asio::buffer(buf))).ec);
    }, asio::detached);
    p.io.run_one_for(std::chrono::milliseconds(50));  // the first read now waits in the reactor
    p.peer.shutdown(tcp::socket::shutdown_send);
    p.io.run_for(std::chrono::seconds(5));
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& ec : seen) EXPECT_EQ(ec, asio::error::eof);
    char buf[8];
    EXPECT_EQ(p.stream->try_read_some(asio::buffer(buf)).ec, asio::error::eof);
}

// A read that empties the socket makes the next one wait for the reactor
// instead of trying first. What arrives after it must still be seen: more
// bytes, the end, a reset; and bytes that arrive with the end under one edge
// of the reactor must not hide the end.
TEST(ByteStreamTest, AReadThatEmptiesTheSocketStillSeesWhatArrivesLater) {
    struct Step {
        const char* send;  // nullptr: nothing more
        enum { none, end, reset } then;
        std::vector<std::string> expect;  // what the reads give; "eof" or "error" for the last
    };
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"bytes then the end under one edge", {{"abc", Step::end, {"abc", "eof"}}}},
        {"bytes, more bytes later, then the end",
         {{"abc", Step::none, {"abc"}}, {"defgh", Step::none, {"defgh"}}, {nullptr, Step::end, {"eof"}}}},
        {"bytes, then a reset", {{"abc", Step::none, {"abc"}}, {nullptr, Step::reset, {"error"}}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        Pair p;
        std::vector<std::string> got;
        bool done = false;
        asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
            char buf[64];
            for (;;) {
                IoResult r = co_await p.stream->read_some(asio::buffer(buf));
                if (r.ec == asio::error::eof) got.push_back("eof");
                else if (r.ec) got.push_back("error");
                else got.emplace_back(buf, r.bytes);
                if (r.ec) break;
            }
            done = true;
        }, asio::detached);
        std::size_t expected = 0;
        for (const Step& step : steps) {
            p.io.run_for(std::chrono::milliseconds(30));  // the read now waits in the reactor
            if (step.send) asio::write(p.peer, asio::buffer(std::string(step.send)));
            if (step.then == Step::end) p.peer.shutdown(tcp::socket::shutdown_send);
            if (step.then == Step::reset) {
                p.peer.set_option(asio::socket_base::linger(true, 0));
                p.peer.close();
            }
            expected += step.expect.size();
            for (int i = 0; i < 200 && got.size() < expected; ++i) p.io.run_for(std::chrono::milliseconds(10));
            ASSERT_EQ(got.size(), expected) << "a read waits for what already arrived";
            EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(step.expect.size()), got.end()),
                      step.expect);
        }
        EXPECT_TRUE(done);
    }
}

// Bytes and a reset arrive while nothing reads, and the reactor takes their
// edge then. The read that takes the bytes empties the socket, but the
// reset is still to come: the next read gives it instead of waiting for an
// edge that already went.
TEST(ByteStreamTest, AResetWhoseEdgeWentBeforeTheLastBytesWereReadIsSeen) {
    Pair p;
    asio::write(p.peer, asio::buffer(std::string("abc")));
    p.peer.set_option(asio::socket_base::linger(true, 0));
    p.peer.close();
    asio::steady_timer idle(p.io, std::chrono::milliseconds(50));
    idle.async_wait([](boost::system::error_code) {});
    p.io.run();  // the reactor meets the edge with no read waiting
    p.io.restart();
    std::vector<std::string> got;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
        char buf[64];
        for (;;) {
            IoResult r = co_await p.stream->read_some(asio::buffer(buf));
            got.push_back(r.ec ? "error" : std::string(buf, r.bytes));
            if (r.ec) break;
        }
    }, asio::detached);
    p.io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(got, (std::vector<std::string>{"abc", "error"}));
}

// The read that empties the socket costs no second system call: what may
// hide behind it (a reset under an edge the reactor took before that read)
// is looked for only when nothing since showed it absent. Whatever comes
// between the reads (a write the socket takes or refuses, a wait for
// readability), the reads give what arrived, before or after, and end.
TEST(ByteStreamTest, WhatCameUnderAnEdgeAlreadyTakenIsSeenWhateverComesBetweenTheReads) {
    enum class Peer { stays, ends, resets };
    enum class Between { nothing, write, wait_readable };
    struct Case {
        const char* name;
        Peer before;  // after "abc", sent before the reactor runs with no read waiting
        Between between;
        const char* later;  // sent, then reset, once the second read waits; nullptr: nothing
        std::vector<std::string> expect;
    };
    const std::vector<Case> cases = {
        {"bytes and the end", Peer::ends, Between::nothing, nullptr, {"abc", "eof"}},
        {"bytes and a reset, then a wait for readability", Peer::resets, Between::wait_readable, nullptr,
         {"abc", "readable", "error"}},
        {"bytes and a reset, then a write the socket refuses", Peer::resets, Between::write, nullptr,
         {"abc", "write failed", "end"}},
        {"bytes, a write the socket takes, then bytes and a reset", Peer::stays, Between::write, "def",
         {"abc", "written", "def", "error"}},
        {"bytes, then bytes and a reset", Peer::stays, Between::nothing, "def", {"abc", "def", "error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        asio::write(p.peer, asio::buffer(std::string("abc")));
        if (c.before == Peer::ends) p.peer.shutdown(tcp::socket::shutdown_send);
        if (c.before == Peer::resets) {
            p.peer.set_option(asio::socket_base::linger(true, 0));
            p.peer.close();
        }
        asio::steady_timer idle(p.io, std::chrono::milliseconds(50));
        idle.async_wait([](boost::system::error_code) {});
        p.io.run();  // the reactor meets the edge with no read waiting
        p.io.restart();
        std::vector<std::string> got;
        bool done = false;
        asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
            char buf[64];
            for (bool first = true;; first = false) {
                IoResult r = co_await p.stream->read_some(asio::buffer(buf));
                if (r.ec == asio::error::eof) {
                    got.push_back(c.expect.back() == "end" ? "end" : "eof");
                } else if (r.ec) {
                    got.push_back(c.expect.back() == "end" ? "end" : "error");
                } else {
                    got.emplace_back(buf, r.bytes);
                }
                if (r.ec) break;
                if (!first) continue;
                if (c.between == Between::write) {
                    IoResult w = co_await p.stream->write_all(asio::buffer("x", 1));
                    got.push_back(w.ec ? "write failed" : "written");
                } else if (c.between == Between::wait_readable) {
                    const bool readable =
                        co_await p.stream->wait_readable(std::chrono::steady_clock::now() + std::chrono::seconds(30));
                    got.push_back(readable ? "readable" : "silent");
                }
            }
            done = true;
        }, asio::detached);
        p.io.run_for(std::chrono::milliseconds(50));  // the second read now waits in the reactor
        if (c.later != nullptr) {
            asio::write(p.peer, asio::buffer(std::string(c.later)));
            p.peer.set_option(asio::socket_base::linger(true, 0));
            p.peer.close();
        }
        for (int i = 0; i < 500 && !done; ++i) p.io.run_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(done) << "a read waits for what already arrived";
        EXPECT_EQ(got, c.expect);
    }
}

// A watch for the peer's end leaves the bytes before it to their reader,
// and costs nothing while they sit unread (a body whose server takes none
// for a while): it does not wake at all until the peer ends or resets, and
// then it calls back at once; a look then tells which, and how much is
// still unread. After the stream's close nothing is called. Watches of
// many streams share one registration set: no descriptor per watch.
TEST(ByteStreamTest, WatchingForThePeersEndSleepsWhileBytesSitUnread) {
    enum class Then { half_close, reset, close_ours };
    for (Then then : {Then::half_close, Then::reset, Then::close_ours}) {
        SCOPED_TRACE(static_cast<int>(then));
        Pair p;
        const std::string sent(64 * 1024, 'x');
        asio::write(p.peer, asio::buffer(sent));
        int calls = 0;
        ASSERT_TRUE(p.stream->watch_peer_end([&] { ++calls; }));
        EXPECT_FALSE(p.stream->peer_end_now().has_value());
        // A second of bytes unread: a handful of handlers at most (the
        // watch's start), where a wait on the reactor's registration would
        // run thousands.
        const std::size_t handlers = p.io.run_for(std::chrono::seconds(1));
        EXPECT_LE(handlers, 5u);
        EXPECT_EQ(calls, 0);
        switch (then) {
            case Then::half_close: p.peer.shutdown(tcp::socket::shutdown_send); break;
            case Then::reset:
                p.peer.set_option(asio::socket_base::linger(true, 0));
                p.peer.close();
                break;
            case Then::close_ours: p.stream->close(); break;
        }
        p.io.restart();
        for (int i = 0; i < 50 && calls == 0; ++i) p.io.run_one_for(std::chrono::milliseconds(100));
        if (then == Then::close_ours) {
            p.io.run_for(std::chrono::milliseconds(200));
            EXPECT_EQ(calls, 0) << "a closed stream's watch called back";
            continue;
        }
        ASSERT_EQ(calls, 1);
        const auto end = p.stream->peer_end_now();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->reset, then == Then::reset);
        if (then == Then::reset) continue;
        EXPECT_EQ(end->unread, sent.size());
        EXPECT_TRUE(end->unread_is_data);
        // Nothing was taken: the reader still gets every byte, then the end.
        p.stream->unwatch_peer_end();
        const std::string got = p.read_all(*p.stream);
        EXPECT_TRUE(got == sent) << got.size() << " bytes read";
        EXPECT_EQ(calls, 1);
        const auto after = p.stream->peer_end_now();
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->unread, 0u);
    }
}

// Many watched streams cost no descriptor each: the set is the context's.
TEST(ByteStreamTest, WatchesShareOneRegistrationSet) {
    const auto descriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    Pair p;
    ASSERT_TRUE(p.stream->watch_peer_end([] {}));
    const std::size_t before = descriptors();
    asio::io_context& io = p.io;
    std::vector<BoxedStream> streams;
    std::vector<tcp::socket> peers;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    for (int i = 0; i < 50; ++i) {
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        streams.push_back(box_tcp_stream(acceptor.accept()));
        peers.push_back(std::move(client));
    }
    const std::size_t sockets = descriptors() - before;
    int woken = 0;
    for (auto& s : streams) ASSERT_TRUE(s->watch_peer_end([&] { ++woken; }));
    EXPECT_EQ(descriptors() - before, sockets) << "a watch took a descriptor of its own";
    for (auto& peer : peers) peer.shutdown(tcp::socket::shutdown_send);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (woken < 50 && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(100));
    EXPECT_EQ(woken, 50);
}

TEST(ByteStreamTest, TryReadGivesPrependedBytesThenWouldBlock) {
    Pair p;
    BoxedStream s = prepend(std::move(p.stream), {'a', 'b'});
    char buf[8];
    IoResult r = s->try_read_some(asio::buffer(buf));
    ASSERT_FALSE(r.ec);
    EXPECT_EQ(std::string(buf, r.bytes), "ab");
    r = s->try_read_some(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::would_block);
}

// Whether a read would not wait, without taking anything: bytes, the end or
// prepended bytes say yes at once; silence says no once the deadline passed.
TEST(ByteStreamTest, WaitReadableTellsWhetherAReadWouldWaitAndTakesNothing) {
    using Clock = std::chrono::steady_clock;
    const auto passed = Clock::now();
    const auto far = Clock::now() + std::chrono::hours(1);
    struct Case {
        const char* name;
        std::string sent;
        bool peer_ends;
        std::vector<std::uint8_t> prepended;
        Clock::time_point deadline;
        bool readable;
        std::string then_read;
    };
    const std::vector<Case> cases = {
        {"silent, deadline passed", "", false, {}, passed, false, ""},
        {"bytes waiting", "abc", true, {}, far, true, "abc"},
        {"peer ended", "", true, {}, far, true, ""},
        {"prepended bytes, silent socket", "", false, {'p'}, far, true, "p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        if (!c.sent.empty()) asio::write(p.peer, asio::buffer(c.sent));
        if (c.peer_ends) p.peer.shutdown(tcp::socket::shutdown_send);
        BoxedStream s = prepend(std::move(p.stream), c.prepended);
        std::optional<bool> readable;
        asio::co_spawn(p.io, [&]() -> asio::awaitable<void> { readable = co_await s->wait_readable(c.deadline); },
                       asio::detached);
        p.io.run();
        p.io.restart();
        ASSERT_TRUE(readable.has_value());
        EXPECT_EQ(*readable, c.readable);
        if (!c.peer_ends) p.peer.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(p.read_all(*s), c.then_read);
    }
}

// A stream that cannot tell (one that does not override it) lets its reader
// go on at once rather than wait for ever.
TEST(ByteStreamTest, WaitReadableOfAStreamThatCannotTellIsTrue) {
    struct Blind final : ByteReader {
        asio::awaitable<IoResult> read_some(asio::mutable_buffer) override { co_return IoResult{}; }
        IoResult try_read_some(asio::mutable_buffer) override { return {}; }
    } blind;
    asio::io_context io;
    std::optional<bool> readable;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        readable = co_await blind.wait_readable(std::chrono::steady_clock::now() + std::chrono::hours(1));
    }, asio::detached);
    io.run();
    EXPECT_EQ(readable, std::optional<bool>(true));
}

TEST(ByteStreamTest, SplitHalvesShareOneStreamAndWritesReachThePeer) {
    Pair p;
    SplitStream halves = split(prepend(std::move(p.stream), {'x'}));
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
        co_await halves.writer->write_all(asio::buffer(std::string("ping")));
        co_await halves.writer->shutdown_write();
    }, asio::detached);
    p.io.run();
    p.io.restart();
    std::string got(4, '\0');
    asio::read(p.peer, asio::buffer(got));
    EXPECT_EQ(got, "ping");
    p.peer.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(p.read_all(*halves.reader), "x");
}

// A write goes out at once as far as the socket takes it; the rest waits
// until the peer reads, and every byte arrives once, in order. A write to a
// peer that has gone fails.
TEST(ByteStreamTest, WritesLargerThanTheSocketTakesArriveWholeAndInOrder) {
    Pair p;
    std::string big(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    std::optional<IoResult> written;
    std::string got;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
        written = co_await p.stream->write_all(asio::buffer(big));
        co_await p.stream->shutdown_write();
    }, asio::detached);
    p.collect_at_peer(got);
    p.io.run();
    p.io.restart();
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(written->ec);
    EXPECT_EQ(written->bytes, big.size());
    EXPECT_TRUE(got == big) << "got " << got.size() << " of " << big.size() << " bytes, or not in order";

    p.peer.close();
    std::optional<IoResult> late;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
        // The first write may still be taken by the kernel before the reset arrives.
        for (int i = 0; i < 50; ++i) {
            late = co_await p.stream->write_all(asio::buffer(big.data(), 64 * 1024));
            if (late->ec) break;
        }
    }, asio::detached);
    p.io.run();
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(late->ec);
}

// A write that never waits takes what the socket takes now, through every
// layer (a prepended stream, a split writer), and says would_block once the
// socket is full; the bytes arrive in order after the ones taken before.
// One to a peer that has gone fails.
TEST(ByteStreamTest, TryWriteTakesWhatTheSocketTakesNowThroughEveryLayer) {
    Pair p;
    auto halves = split(prepend(std::move(p.stream), {'x'}));
    const std::string head = "GET / HTTP/1.1\r\n\r\n";
    IoResult now = halves.writer->try_write_some(asio::buffer(head));
    EXPECT_FALSE(now.ec);
    EXPECT_EQ(now.bytes, head.size());
    EXPECT_FALSE(halves.writer->try_write_some(asio::const_buffer()).ec);

    // Fill the socket: what it did not take is left to write_all.
    std::string big(64 * 1024 * 1024, 'b');
    std::size_t taken = 0;
    for (;;) {
        now = halves.writer->try_write_some(asio::buffer(big.data() + taken, big.size() - taken));
        if (now.ec) break;
        taken += now.bytes;
    }
    EXPECT_EQ(now.ec, asio::error::would_block);
    EXPECT_EQ(now.bytes, 0u);
    EXPECT_LT(taken, big.size());

    std::string got;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
        co_await halves.writer->write_all(asio::buffer(big.data() + taken, big.size() - taken));
        co_await halves.writer->shutdown_write();
    }, asio::detached);
    p.collect_at_peer(got);
    p.io.run();
    p.io.restart();
    EXPECT_TRUE(got == head + big) << "got " << got.size() << " of " << head.size() + big.size() << " bytes";

    p.peer.close();
    // The first write may still be taken by the kernel before the reset arrives.
    for (int i = 0; i < 50; ++i) {
        now = halves.writer->try_write_some(asio::buffer(big.data(), 64 * 1024));
        if (now.ec && now.ec != asio::error::would_block) break;
    }
    EXPECT_TRUE(now.ec);
    EXPECT_NE(now.ec, asio::error::would_block);
}

}  // namespace
}  // namespace velder::net
