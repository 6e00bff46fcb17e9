// The pool of kept-alive server connections: which connection a request may
// reuse, when an idle one is dropped, and when a request that met a closed
// pooled connection is sent again.
#include "proxy/protocols/http/upstream_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/protocols/http/upstream_exchange.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "support/eventually.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a fake server connection does, shared with the test.
struct FakeWire {
    bool open = true;            // else try_read_some sees the end
    bool byte_waiting = false;   // the server sent something while idle
    boost::system::error_code write_error;
    std::size_t bytes_before_error = 0;
    std::size_t written = 0;
    bool closed = false;  // closed or dropped
};

class FakeStream final : public net::ByteStream {
public:
    explicit FakeStream(std::shared_ptr<FakeWire> wire) : wire_(std::move(wire)) {}
    // A real socket closes when its stream is dropped.
    ~FakeStream() override { wire_->closed = true; }
    asio::awaitable<net::IoResult> read_some(asio::mutable_buffer) override {
        co_return net::IoResult{asio::error::eof, 0};
    }
    net::IoResult try_read_some(asio::mutable_buffer) override {
        if (!wire_->open) return {asio::error::eof, 0};
        if (wire_->byte_waiting) return {{}, 1};
        return {asio::error::would_block, 0};
    }
    asio::awaitable<net::IoResult> write_all(asio::const_buffer buffer) override {
        if (wire_->write_error) co_return net::IoResult{wire_->write_error, wire_->bytes_before_error};
        wire_->written += buffer.size();
        co_return net::IoResult{{}, buffer.size()};
    }
    asio::awaitable<boost::system::error_code> shutdown_write() override { co_return boost::system::error_code{}; }
    void close() noexcept override { wire_->closed = true; }

private:
    std::shared_ptr<FakeWire> wire_;
};

std::unique_ptr<UpstreamConnection> fake_connection(std::shared_ptr<FakeWire> wire) {
    return std::make_unique<UpstreamConnection>(std::make_unique<FakeStream>(std::move(wire)),
                                                *net::parse_socket_address("127.0.0.1:9"), http::H1Limits{});
}

UpstreamKey key_for(std::uint16_t port, std::string scheme = "http", std::uint64_t generation = 0) {
    const ForwardingLimits limits;
    return UpstreamKey{std::move(scheme), "127.0.0.1", port, generation, limits.connect, limits.read, limits.write};
}

TEST(UpstreamPool, ReusesAConnectionOnlyUnderTheSameKey) {
    const UpstreamKey base = key_for(8080, "https", 3);
    std::vector<UpstreamKey> others(5, base);
    others[0].scheme = "http";
    others[1].host = "127.0.0.2";
    others[2].port = 8081;
    others[3].root_generation = 4;
    others[4].read = 1s;
    const auto now = Clock::now();
    for (const auto& other : others) {
        UpstreamConnectionPool pool;
        auto wire = std::make_shared<FakeWire>();
        pool.give_back(base, fake_connection(wire), now);
        EXPECT_EQ(pool.take(other, now), nullptr);
        EXPECT_NE(pool.take(base, now), nullptr);
        EXPECT_EQ(pool.idle_count(), 0u);
    }
}

TEST(UpstreamPool, TakesTheNewestOpenConnectionAndDropsIdleOnesTheServerEnded) {
    UpstreamPoolLimits limits;
    limits.idle_timeout = 30s;
    UpstreamConnectionPool pool(limits);
    const auto t0 = Clock::now();
    const auto key = key_for(80);
    std::vector<std::shared_ptr<FakeWire>> wires;
    for (int i = 0; i < 4; ++i) {
        wires.push_back(std::make_shared<FakeWire>());
        pool.give_back(key, fake_connection(wires.back()), t0 + std::chrono::seconds(i));
    }
    wires[3]->open = false;         // the server closed the newest
    wires[2]->byte_waiting = true;  // and sent bytes nobody asked for on the next
    auto taken = pool.take(key, t0 + 5s);
    ASSERT_NE(taken, nullptr);
    EXPECT_TRUE(wires[3]->closed);
    EXPECT_TRUE(wires[2]->closed);
    EXPECT_FALSE(wires[1]->closed);  // the one handed out
    EXPECT_EQ(pool.idle_count(key), 1u);
    // The oldest sat idle past the time-out: dropped rather than handed out.
    EXPECT_EQ(pool.take(key, t0 + 30s), nullptr);
    EXPECT_TRUE(wires[0]->closed);
    EXPECT_EQ(pool.idle_count(), 0u);
}

TEST(UpstreamPool, KeepsAtMostItsLimitsDroppingTheOldestFirst) {
    UpstreamPoolLimits limits;
    limits.max_idle_per_key = 2;
    limits.max_idle = 3;
    UpstreamConnectionPool pool(limits);
    const auto t0 = Clock::now();
    std::vector<std::shared_ptr<FakeWire>> wires;
    for (int i = 0; i < 5; ++i) {
        wires.push_back(std::make_shared<FakeWire>());
        pool.give_back(key_for(i < 3 ? 1 : 2), fake_connection(wires.back()), t0 + std::chrono::seconds(i));
    }
    // Key 1 kept its two newest; the overall limit then took key 1's oldest left.
    EXPECT_EQ(pool.idle_count(), 3u);
    EXPECT_EQ(pool.idle_count(key_for(1)), 1u);
    EXPECT_EQ(pool.idle_count(key_for(2)), 2u);
    EXPECT_TRUE(wires[0]->closed);
    EXPECT_TRUE(wires[1]->closed);
    EXPECT_FALSE(wires[2]->closed);
}

// The pool finds the entry it used last without a look-up: every way an
// entry can leave the map must forget it, or the next connection given back
// under that key would land in a queue that is gone.
TEST(UpstreamPool, AnEntryThatLeftIsNeverFoundAgainThroughTheLastOneUsed) {
    using Leave = std::function<Clock::time_point(UpstreamConnectionPool&, Clock::time_point)>;
    const UpstreamKey a = key_for(1);
    const UpstreamKey b = key_for(2);
    const std::vector<std::pair<const char*, Leave>> cases = {
        {"taken past the time-out",
         [&](UpstreamConnectionPool& pool, Clock::time_point t0) {
             EXPECT_EQ(pool.take(a, t0 + 30s), nullptr);
             return t0 + 30s;
         }},
        {"swept by another key's give-back",
         [&](UpstreamConnectionPool& pool, Clock::time_point t0) {
             pool.give_back(b, fake_connection(std::make_shared<FakeWire>()), t0 + 30s);
             return t0 + 30s;
         }},
        {"cleared",
         [&](UpstreamConnectionPool& pool, Clock::time_point t0) {
             pool.clear();
             return t0;
         }},
    };
    for (const auto& [name, leave] : cases) {
        SCOPED_TRACE(name);
        UpstreamPoolLimits limits;
        limits.idle_timeout = 30s;
        UpstreamConnectionPool pool(limits);
        const auto t0 = Clock::now();
        pool.give_back(a, fake_connection(std::make_shared<FakeWire>()), t0);
        const auto t1 = leave(pool, t0);
        EXPECT_EQ(pool.idle_count(a), 0u);
        auto wire = std::make_shared<FakeWire>();
        pool.give_back(a, fake_connection(wire), t1);
        EXPECT_EQ(pool.idle_count(a), 1u);
        auto taken = pool.take(a, t1);
        ASSERT_NE(taken, nullptr);
        EXPECT_FALSE(wire->closed);
        EXPECT_EQ(pool.idle_count(a), 0u);
    }
}

TEST(UpstreamPool, RefusesAConnectionThatCannotCarryAnotherRequest) {
    UpstreamConnectionPool pool;
    auto wire = std::make_shared<FakeWire>();
    auto connection = fake_connection(wire);
    connection->client().close();
    pool.give_back(key_for(80), std::move(connection), Clock::now());
    EXPECT_EQ(pool.idle_count(), 0u);
    EXPECT_TRUE(wire->closed);
}

// The pools of all workers share one limit per origin: a pool that finds
// every place taken gives up its own oldest idle connection to that origin,
// or keeps none; a connection taken out gives its place back.
TEST(UpstreamPool, PoolsShareTheirLimitPerOrigin) {
    UpstreamPoolLimits limits;
    limits.origin_budget = std::make_shared<OriginIdleBudget>(2);
    UpstreamConnectionPool first(limits);
    UpstreamConnectionPool second(limits);
    const auto t0 = Clock::now();
    auto slow = key_for(80);
    slow.read = 1s;  // another key, the same origin
    std::vector<std::shared_ptr<FakeWire>> wires;
    for (int i = 0; i < 5; ++i) wires.push_back(std::make_shared<FakeWire>());
    first.give_back(key_for(80), fake_connection(wires[0]), t0);
    first.give_back(slow, fake_connection(wires[1]), t0 + 1s);
    second.give_back(key_for(80), fake_connection(wires[2]), t0 + 2s);  // no room, none of its own
    EXPECT_TRUE(wires[2]->closed);
    EXPECT_EQ(second.idle_count(), 0u);
    second.give_back(key_for(81), fake_connection(wires[3]), t0 + 2s);  // another origin
    EXPECT_EQ(second.idle_count(), 1u);

    first.give_back(slow, fake_connection(wires[4]), t0 + 3s);  // its oldest to the origin makes room
    EXPECT_TRUE(wires[0]->closed);
    EXPECT_EQ(first.idle_count(), 2u);
    EXPECT_EQ(limits.origin_budget->held("http://127.0.0.1:80"), 2u);

    ASSERT_NE(first.take(slow, t0 + 4s), nullptr);
    EXPECT_EQ(limits.origin_budget->held("http://127.0.0.1:80"), 1u);
    first.clear();
    EXPECT_EQ(limits.origin_budget->held("http://127.0.0.1:80"), 0u);
}

// Threads racing for the places of one origin get exactly the limit between
// them; handles to one origin share its count, which goes with the last one.
TEST(UpstreamPool, OriginBudgetCountsExactlyUnderRacingReserves) {
    constexpr std::size_t kMax = 500;
    OriginIdleBudget budget(kMax);
    const auto kept = budget.origin("http://a:80");
    std::atomic<std::size_t> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            auto origin = budget.origin("http://a:80");  // a handle per thread, as per connection
            for (int i = 0; i < 200; ++i) {
                if (budget.reserve(*origin)) granted.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), kMax);
    EXPECT_EQ(budget.held("http://a:80"), kMax);
    for (std::size_t i = 0; i < kMax; ++i) OriginIdleBudget::release(*kept);

    auto first = budget.origin("http://a:80");
    auto second = budget.origin("http://a:80");
    auto other = budget.origin("http://b:80");
    EXPECT_EQ(first, second);
    ASSERT_TRUE(budget.reserve(*first));
    EXPECT_EQ(budget.held("http://a:80"), 1u);
    EXPECT_EQ(budget.held("http://b:80"), 0u);
    EXPECT_FALSE(OriginIdleBudget(kMax).owns(*other));
    EXPECT_EQ(first, kept);
    OriginIdleBudget::release(*second);
    EXPECT_EQ(budget.held("http://a:80"), 0u);
}

// Worker pools giving connections back and taking them again at once, all to
// one origin, never hold more places together than the limit, and once they
// stop the count is what they keep idle.
TEST(UpstreamPool, PoolsKeepTheSharedLimitUnderConcurrentUse) {
    constexpr std::size_t kMax = 3;
    UpstreamPoolLimits limits;
    limits.origin_budget = std::make_shared<OriginIdleBudget>(kMax);
    std::vector<std::unique_ptr<UpstreamConnectionPool>> pools;
    for (int t = 0; t < 6; ++t) pools.push_back(std::make_unique<UpstreamConnectionPool>(limits));
    std::atomic<std::size_t> most{0};
    const auto now = Clock::now();
    std::vector<std::thread> threads;
    for (auto& pool : pools) {
        threads.emplace_back([&, p = pool.get()] {
            for (int i = 0; i < 500; ++i) {
                auto connection = p->take(key_for(80), now);
                if (!connection) connection = fake_connection(std::make_shared<FakeWire>());
                p->give_back(key_for(80), std::move(connection), now);
                const auto held = limits.origin_budget->held("http://127.0.0.1:80");
                std::size_t seen = most.load();
                while (held > seen && !most.compare_exchange_weak(seen, held)) {
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), kMax);
    std::size_t idle = 0;
    for (auto& pool : pools) idle += pool->idle_count();
    EXPECT_GE(idle, 1u);
    EXPECT_EQ(limits.origin_budget->held("http://127.0.0.1:80"), idle);
    for (auto& pool : pools) pool->clear();
    EXPECT_EQ(limits.origin_budget->held("http://127.0.0.1:80"), 0u);
}

// Gives the pool a connection over a loopback socket under `key`; the
// server's end goes to `servers`.
void give_back_socket(UpstreamConnectionPool& pool, tcp::acceptor& acceptor, std::vector<tcp::socket>& servers,
                      const UpstreamKey& key) {
    tcp::socket client(acceptor.get_executor());
    client.connect(acceptor.local_endpoint());
    servers.push_back(acceptor.accept());
    pool.give_back(key,
                   std::make_unique<UpstreamConnection>(net::box_tcp_stream(std::move(client)),
                                                        *net::parse_socket_address("127.0.0.1:9"), http::H1Limits{}),
                   Clock::now());
}

// Idle connections over sockets are closed without the pool being used
// again: at once when the server closes one (no socket is left half closed),
// and the others when the idle time-out passes.
TEST(UpstreamPool, DropsIdleConnectionsTheServerClosedAndThosePastTheTimeOut) {
    asio::io_context io;
    UpstreamPoolLimits limits;
    limits.idle_timeout = 500ms;
    UpstreamConnectionPool pool(limits);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<tcp::socket> servers;
    for (int i = 0; i < 2; ++i) give_back_socket(pool, acceptor, servers, key_for(80));
    ASSERT_EQ(pool.idle_count(), 2u);

    servers[0].close();
    io.run_for(200ms);
    EXPECT_EQ(pool.idle_count(), 1u) << "the connection the server closed is still pooled";

    io.run_for(600ms);
    EXPECT_EQ(pool.idle_count(), 0u) << "the idle connection outlived the time-out";
    char byte = 0;
    boost::system::error_code ec;
    servers[1].read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

// A pool with an executor watches an idle connection only once it has sat
// idle for the watch delay (its first one at once); until then the check as
// it is taken keeps a connection the server closed from being handed out.
// Once watched, it goes as above: at once when the server closes it, else at
// the time-out.
TEST(UpstreamPool, WithAnExecutorWatchesConnectionsThatStayIdleAndChecksTheOthersWhenTaken) {
    asio::io_context io;
    UpstreamPoolLimits limits;
    limits.idle_timeout = 800ms;
    limits.watch_delay = 50ms;
    UpstreamConnectionPool pool(limits, io.get_executor());
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<tcp::socket> servers;
    const auto give_back = [&](std::uint16_t port) { give_back_socket(pool, acceptor, servers, key_for(port)); };

    // The pool's first idle connection is watched at once.
    give_back(79);
    servers.back().close();
    io.run_for(20ms);
    EXPECT_EQ(pool.idle_count(), 0u) << "the first idle connection was not watched at once";
    io.restart();  // it ran out of work
    // Closed by the server before any watch: not handed out.
    give_back(81);
    servers.back().close();
    EXPECT_EQ(pool.take(key_for(81), Clock::now()), nullptr);
    // Taken again at once: open, and handed out.
    give_back(82);
    EXPECT_NE(pool.take(key_for(82), Clock::now()), nullptr);

    give_back(80);
    give_back(80);
    ASSERT_EQ(pool.idle_count(), 2u);
    io.run_for(200ms);  // past the watch delay: both are watched now
    EXPECT_EQ(pool.idle_count(), 2u);
    servers[3].close();
    io.run_for(200ms);
    EXPECT_EQ(pool.idle_count(), 1u) << "the connection the server closed is still pooled";

    io.run_for(800ms);
    EXPECT_EQ(pool.idle_count(), 0u) << "the idle connection outlived the time-out";
    char byte = 0;
    boost::system::error_code ec;
    servers[4].read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

// A server workload on loopback: answers each request with 200 and the
// method and body it got; counts connections and requests.
struct Backend {
    tcp::acceptor acceptor;
    bool close_each = false;  // answer with `Connection: close`
    std::atomic<int> connections{0};
    std::atomic<int> requests{0};
    explicit Backend(asio::any_io_executor ex) : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

asio::awaitable<void> serve_connection(Backend* b, tcp::socket socket) {
    http::H1Server server(net::box_tcp_stream(std::move(socket)), http::H1Limits{});
    for (;;) {
        auto r = co_await server.read_request();
        if (!r || !*r) break;
        auto body = co_await (*r)->body.read_all(std::nullopt);
        ++b->requests;
        http::Response resp;
        if (b->close_each) resp.head.headers.append("connection", "close");
        resp.body = http::Body::from((*r)->head.method + " " + (body ? *body : "?"));
        auto w = co_await server.write_response(std::move(resp));
        if (!w || !server.keep_alive()) break;
    }
}

asio::awaitable<void> run_backend(Backend* b) {
    for (;;) {
        auto socket = co_await b->acceptor.async_accept(asio::use_awaitable);
        ++b->connections;
        co_await serve_connection(b, std::move(socket));
    }
}

// A request body that streams (cannot be sent twice).
class StreamedBody final : public http::BodySource {
public:
    asio::awaitable<http::PieceResult> read() override {
        if (done_) co_return std::optional<std::string>();
        done_ = true;
        co_return std::optional<std::string>("streamed");
    }
    std::optional<std::uint64_t> length() const override { return 8; }

private:
    bool done_ = false;
};

struct Exchange : ::testing::Test {
    runtime::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
    Backend backend{rt.executor()};
    runtime::TaskHandle<void> backend_task = rt.spawn(run_backend(&backend));

    ~Exchange() override {
        backend_task.abort();
        runtime::block_on(rt, backend_task.join());
    }

    // Whether the loop check names the backend's address as one of the agent's listeners.
    std::atomic<bool> own_listener{false};
    std::string last_error;

    UpstreamConnectionPool& pool() { return upstream_connection_pool(asio::query(rt.executor(), asio::execution::context)); }

    // One request through exchange_with_origin, its body read to the end:
    // the body text, or the error text.
    std::string send(const std::string& method, http::Body body) {
        auto run = [&]() -> asio::awaitable<std::string> {
            http::RequestHead head;
            head.method = method;
            head.target = "/";
            head.headers.append("host", "127.0.0.1");
            auto url = net::Url::parse("http://127.0.0.1:" + std::to_string(backend.port()) + "/");
            auto reply = co_await exchange_with_origin(*url, std::move(head), std::move(body), ForwardingLimits{},
                                                       [this](const net::SocketAddress&) { return own_listener.load(); });
            if (!reply) {
                last_error = reply.error().own_listener    ? "own listener"
                             : reply.error().workload_body ? "workload body: " + reply.error().text
                                                           : reply.error().text;
                co_return "error: " + reply.error().text;
            }
            auto text = co_await reply->response.body.read_all(std::nullopt);
            co_return text ? *text : "body failed";
        };
        return runtime::block_on(rt, run());
    }
};

// One sender forwards each request to the server it names, however the
// servers of a connection's requests alternate.
TEST_F(Exchange, TheSenderFollowsEachRequestsServer) {
    Backend other{rt.executor()};
    auto other_task = rt.spawn(run_backend(&other));
    auto sender = new_request_sender(ForwardingLimits{}, [](const net::SocketAddress&) { return false; });
    const auto forward = [&](std::uint16_t port) {
        auto run = [&]() -> asio::awaitable<std::string> {
            HttpFilterContext context;
            WorkloadMessage message;
            http::Request request;
            request.head.method = "GET";
            request.head.target = "http://127.0.0.1:" + std::to_string(port) + "/";
            request.head.headers.append("host", "127.0.0.1:" + std::to_string(port));
            message.request = std::move(request);
            co_await sender->send_out_request(context, message);
            if (!message.response) co_return "no response";
            auto text = co_await message.response->body.read_all(std::nullopt);
            co_return std::to_string(message.response->head.status) + " " + (text ? *text : "body failed");
        };
        return runtime::block_on(rt, run());
    };
    for (const auto port : {backend.port(), other.port(), backend.port(), other.port()}) {
        EXPECT_EQ(forward(port), "200 GET ");
    }
    EXPECT_EQ(backend.requests.load(), 2);
    EXPECT_EQ(other.requests.load(), 2);
    other_task.abort();
    runtime::block_on(rt, other_task.join());
}

TEST_F(Exchange, SequentialRequestsShareOneConnectionUnlessTheServerSaysClose) {
    EXPECT_EQ(send("GET", http::Body()), "GET ");
    EXPECT_EQ(send("POST", http::Body::from("x")), "POST x");
    EXPECT_EQ(send("GET", http::Body()), "GET ");
    EXPECT_EQ(backend.connections.load(), 1);
    EXPECT_EQ(pool().idle_count(), 1u);

    backend.close_each = true;
    EXPECT_EQ(send("GET", http::Body()), "GET ");  // on the pooled one, which then ends
    EXPECT_EQ(pool().idle_count(), 0u);
    EXPECT_EQ(send("GET", http::Body()), "GET ");
    EXPECT_EQ(backend.connections.load(), 2);
    EXPECT_EQ(pool().idle_count(), 0u);
}

TEST_F(Exchange, EveryNewConnectionIsCheckedAgainstTheAgentsOwnListeners) {
    own_listener = true;
    EXPECT_EQ(send("GET", http::Body()).rfind("error: ", 0), 0u);
    EXPECT_EQ(last_error, "own listener");
    EXPECT_EQ(backend.connections.load(), 0);

    own_listener = false;
    backend.close_each = true;  // nothing stays pooled
    EXPECT_EQ(send("GET", http::Body()), "GET ");
    EXPECT_EQ(pool().idle_count(), 0u);

    own_listener = true;
    last_error.clear();
    EXPECT_EQ(send("GET", http::Body()).rfind("error: ", 0), 0u);
    EXPECT_EQ(last_error, "own listener");
    EXPECT_EQ(backend.connections.load(), 1);
}

TEST_F(Exchange, ARequestThatMetAClosedPooledConnectionIsResentOnlyWhenSafe) {
    enum class Sent { None, Partly, Whole };
    struct Case {
        const char* method;
        int body;  // 0: none, 1: in memory, 2: streamed
        Sent sent;
        bool resent;
    };
    const Case cases[] = {
        {"GET", 0, Sent::Whole, true},      // idempotent
        {"PUT", 1, Sent::Whole, true},      // idempotent, body held in memory
        {"POST", 1, Sent::Whole, false},    // the server may have acted on it
        {"POST", 1, Sent::Partly, false},   // some bytes went out
        {"POST", 1, Sent::None, true},      // nothing went out
        {"PUT", 2, Sent::Whole, false},     // a streamed body cannot be sent twice
        {"DELETE", 0, Sent::None, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " body " + std::to_string(c.body));
        auto wire = std::make_shared<FakeWire>();
        if (c.sent != Sent::Whole) wire->write_error = asio::error::broken_pipe;
        if (c.sent == Sent::Partly) wire->bytes_before_error = 5;
        pool().give_back(key_for(backend.port()), fake_connection(wire), Clock::now());
        const int before = backend.requests.load();
        http::Body body = c.body == 0   ? http::Body()
                          : c.body == 1 ? http::Body::from("x")
                                        : http::Body::from(std::make_unique<StreamedBody>());
        const std::string got = send(c.method, std::move(body));
        EXPECT_TRUE(wire->closed);
        if (c.resent) {
            EXPECT_EQ(got, std::string(c.method) + (c.body == 1 ? " x" : " "));
            EXPECT_EQ(backend.requests.load(), before + 1);
        } else {
            EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
            EXPECT_EQ(backend.requests.load(), before);
        }
        pool().clear();
    }
}

// A workload's body that ends before its announced end: some bytes, then
// the error its connection gave.
class CutBody final : public http::BodySource {
public:
    explicit CutBody(std::optional<std::uint64_t> length, bool ready = false) : length_(length), ready_(ready) {}
    asio::awaitable<http::PieceResult> read() override {
        if (reads_++ == 0) co_return std::optional<std::string>("cut short");
        co_return tl::make_unexpected(
            http::make_error(http::ErrorKind::Closed, "connection closed before message completed"));
    }
    std::optional<std::uint64_t> length() const override { return length_; }
    bool ready() const override { return ready_; }

private:
    std::optional<std::uint64_t> length_;
    bool ready_;
    int reads_ = 0;
};

// Whether the body was buffered by a filter first (whose read failed) or
// streams, with a length or chunked: the exchange is abandoned as the
// workload's fault, nothing is kept for reuse, and a body a filter already
// found cut short never reaches the server at all. A body whose pieces are
// there at once fails before a byte of the request went out: the response
// read beside the write is stopped all the same.
// The task forwarding a request is aborted just as the exchange on a kept
// connection starts its body writer and response reader (a workload that
// reset its stream then): the exchange still ends, through both of them, and
// the task with it.
TEST_F(Exchange, AnExchangeAbortedAsItStartsEndsAndItsTaskWithIt) {
    EXPECT_EQ(send("GET", http::Body()), "GET ");  // a kept connection: the exchange starts at once
    ASSERT_EQ(pool().idle_count(), 1u);
    std::atomic<bool> handle_set{false};
    runtime::TaskHandle<std::string> task;
    auto body = [&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        while (!handle_set) co_await asio::post(ex, asio::use_awaitable);
        // Its cancellation is queued now, before anything the exchange queues.
        task.abort();
        http::RequestHead head;
        head.method = "POST";
        head.target = "/";
        head.headers.append("host", "127.0.0.1");
        auto url = net::Url::parse("http://127.0.0.1:" + std::to_string(backend.port()) + "/");
        auto reply = co_await exchange_with_origin(*url, std::move(head), http::Body::from("x"), ForwardingLimits{},
                                                   [](const net::SocketAddress&) { return false; });
        co_return reply ? std::string("answered") : reply.error().text;
    };
    task = rt.spawn(body());
    handle_set = true;
    auto joined = runtime::block_on(rt, runtime::with_timeout(std::chrono::seconds(30), task.join()));
    ASSERT_TRUE(joined.has_value()) << "the task never ended";
    // Ended by its cancellation, whether or not it met an await after it.
    if (joined->has_value()) {
        EXPECT_EQ((*joined)->rfind("error reading response: ", 0), 0u) << **joined;
    } else {
        EXPECT_TRUE(joined->error().is_cancelled()) << joined->error().to_string();
    }
}

TEST_F(Exchange, ABodyCutShortIsNeverSentAsComplete) {
    struct Case {
        const char* name;
        bool buffered_first;
        std::optional<std::uint64_t> length;
        bool ready = false;
    };
    const Case cases[] = {{"buffered by a filter", true, 100},
                          {"streamed with a length", false, 100},
                          {"streamed chunked", false, std::nullopt},
                          {"streamed, its pieces there at once", false, 100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int connections = backend.connections.load();
        http::Body body = http::Body::from(std::make_unique<CutBody>(c.length, c.ready));
        if (c.buffered_first) {
            auto whole = runtime::block_on(rt, body.buffer(1024));
            EXPECT_FALSE(whole.has_value());
        }
        const std::string got = send("POST", std::move(body));
        EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
        EXPECT_EQ(last_error, "workload body: error reading request body: connection closed before message completed");
        if (c.buffered_first) EXPECT_EQ(backend.connections.load(), connections) << "nothing was sent";
        EXPECT_EQ(pool().idle_count(), 0u);
    }
}

// A server that takes a connection and reads nothing until `drain` is set,
// then reads to the connection's end: `ended`, and `reset` when that was a
// reset.
asio::awaitable<void> stall_then_drain(tcp::acceptor* acceptor, const std::atomic<bool>* drain,
                                       std::atomic<bool>* ended, std::atomic<bool>* reset) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!*drain) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            *reset = ec == asio::error::connection_reset;
            break;
        }
    }
    *ended = true;
}

// A workload's body that never ends (chunked), counting the pieces taken.
class EndlessBody final : public http::BodySource {
public:
    EndlessBody(std::atomic<int>* taken, std::atomic<bool>* gone) : taken_(taken), gone_(gone) {}
    ~EndlessBody() override { *gone_ = true; }
    EndlessBody(const EndlessBody&) = delete;
    EndlessBody& operator=(const EndlessBody&) = delete;
    asio::awaitable<http::PieceResult> read() override {
        ++*taken_;
        co_return std::optional<std::string>(std::string(64 * 1024, 'u'));
    }
    std::optional<std::uint64_t> length() const override { return std::nullopt; }

private:
    std::atomic<int>* taken_;
    std::atomic<bool>* gone_;
};

// An upload whose server stopped reading, given up from outside (the
// workload left): its exchange returns at once, and the write that sat
// stalled ends too, dropping the workload's body and the connection, which
// ends with a reset: a close would reach the server only behind the body
// queued for it, and then pass for the request's end.
TEST_F(Exchange, AStalledUploadGivenUpEndsItsWriteAndItsConnection) {
    tcp::acceptor stalled(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::atomic<bool> drain{false};
    std::atomic<bool> server_saw_end{false};
    std::atomic<bool> server_saw_reset{false};
    auto server = rt.spawn(stall_then_drain(&stalled, &drain, &server_saw_end, &server_saw_reset));
    std::atomic<int> taken{0};
    std::atomic<bool> body_gone{false};
    auto upload = [&]() -> asio::awaitable<std::string> {
        http::RequestHead head;
        head.method = "POST";
        head.target = "/";
        head.headers.append("host", "127.0.0.1");
        auto url = net::Url::parse("http://127.0.0.1:" + std::to_string(stalled.local_endpoint().port()) + "/");
        auto reply = co_await exchange_with_origin(*url, std::move(head),
                                                   http::Body::from(std::make_unique<EndlessBody>(&taken, &body_gone)),
                                                   ForwardingLimits{}, [](const net::SocketAddress&) { return false; });
        co_return reply ? std::string("answered") : reply.error().text;
    };
    auto task = rt.spawn(upload());
    // Stalled: the pieces taken stop growing once the sockets between are full.
    ASSERT_TRUE(support::eventually(
        [&, last = -1]() mutable {
            const int now = taken.load();
            const bool still = now > 0 && now == last;
            last = now;
            return still;
        },
        60s, 300ms));
    task.abort();
    auto joined = runtime::block_on(rt, runtime::with_timeout(std::chrono::seconds(30), task.join()));
    ASSERT_TRUE(joined.has_value()) << "the exchange never returned";
    if (joined->has_value()) {
        EXPECT_EQ(**joined, "error reading response: cancelled");
    } else {
        EXPECT_TRUE(joined->error().is_cancelled()) << joined->error().to_string();
    }
    EXPECT_TRUE(support::eventually([&] { return body_gone.load(); })) << "the write never ended";
    drain = true;
    EXPECT_TRUE(support::eventually([&] { return server_saw_end.load(); })) << "the connection stayed open";
    EXPECT_TRUE(server_saw_reset.load());
    server.abort();
    runtime::block_on(rt, server.join());
}

}  // namespace
}  // namespace velder::proxy
