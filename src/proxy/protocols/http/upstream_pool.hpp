#pragma once
// Kept-alive connections to server workloads, reused by later forwarded
// requests for the same origin: a request then skips the TCP connect and the
// TLS handshake.
//
//   auto& pool = upstream_connection_pool(context);       // one per execution context
//   if (auto c = pool.take(key, now)) { ... }              // newest idle one still open
//   ... c->begin_request(); write, read the response to its end ...
//   pool.give_back(key, std::move(c), now);                // kept only while reusable
//
// A connection is reused only under the same key: scheme, host, port, the
// root store's generation (https) and the forwarding limits it was opened
// with. Idle connections are kept for at most `idle_timeout`; one the server
// has closed (or sent anything to) meanwhile is dropped when taken, and,
// where the stream can be watched while idle (a TCP socket under it), as
// soon as the server closes it or the time-out passes. A pool with an
// executor starts that watch only once a connection has sat idle for
// `watch_delay`: one taken again at once (the usual case under load) costs
// no watch at all (a watch re-arms the socket with the reactor, a system
// call). The pools of all workers share a limit per origin.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/h1_codec.hpp"
#include "net/byte_stream.hpp"
#include "net/ip.hpp"

namespace velder::proxy {

struct UpstreamKey {
    std::string scheme;  // "http" or "https"
    std::string host;    // as the URL serialises it
    std::uint16_t port = 0;
    std::uint64_t root_generation = 0;  // https: the root store's generation; http: 0
    // The limits of the forwarding that opened the connection (its stream
    // enforces them).
    std::chrono::steady_clock::duration connect{};
    std::chrono::steady_clock::duration read{};
    std::chrono::steady_clock::duration write{};
    friend bool operator==(const UpstreamKey&, const UpstreamKey&) = default;
};

struct UpstreamKeyHash {
    std::size_t operator()(const UpstreamKey& key) const noexcept;
};

// Idle connections per origin (scheme, host, port), counted across pools:
// what the pools of all workers together keep open to one server.
//
// A connection finds its origin's count once (under a lock, by name) and
// keeps it; taking and giving back a place is then a compare-and-swap on
// that count alone, which no other origin's places share.
class OriginIdleBudget {
    struct Registry;

public:
    // One origin's count of places. It lives while any connection holds it
    // (places are held only by idle entries, next to their connection).
    class alignas(64) Origin {
    public:
        explicit Origin(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
        Origin(const Origin&) = delete;
        Origin& operator=(const Origin&) = delete;

    private:
        friend class OriginIdleBudget;
        // Every worker's pool writes the count as its connections come and
        // go; the registry, read at each give-back, sits on a line of its
        // own so that those reads do not miss with every write.
        std::atomic<std::size_t> held_{0};
        alignas(64) const std::shared_ptr<Registry> registry_;
    };

    explicit OriginIdleBudget(std::size_t max_per_origin);
    OriginIdleBudget(const OriginIdleBudget&) = delete;
    OriginIdleBudget& operator=(const OriginIdleBudget&) = delete;

    // The count of `origin`, made on first use; every holder of a handle to
    // one origin holds the same count.
    std::shared_ptr<Origin> origin(const std::string& origin);
    // Whether `origin` is a count of this budget.
    bool owns(const Origin& origin) const noexcept { return origin.registry_ == registry_; }

    // Takes one place for the origin; false when all are taken.
    bool reserve(Origin& origin) noexcept;
    static void release(Origin& origin) noexcept { origin.held_.fetch_sub(1, std::memory_order_relaxed); }
    // Places held now for `origin` (tests).
    std::size_t held(const std::string& origin) const;

private:
    struct Registry {
        std::mutex mu;
        // Expired entries go as their last handle does.
        std::unordered_map<std::string, std::weak_ptr<Origin>> origins;
    };
    const std::size_t max_;
    const std::shared_ptr<Registry> registry_;
};

class ReadHold;
class WriteTally;
class WaitWatching;
class WorkloadPresence;

// One open connection to a server: the HTTP/1.1 client over it, the
// server's address, and the bytes written since the current request began.
class UpstreamConnection {
public:
    UpstreamConnection(net::BoxedStream stream, net::SocketAddress peer, http::H1Limits limits);
    ~UpstreamConnection();
    UpstreamConnection(const UpstreamConnection&) = delete;
    UpstreamConnection& operator=(const UpstreamConnection&) = delete;

    http::H1Client& client() noexcept { return *client_; }
    // While the connection sits idle: `on_event` once the server sends
    // anything or closes, or `until` passes (see
    // net::ByteReader::watch_readable). False when the stream cannot be watched.
    bool watch_readable(std::chrono::steady_clock::time_point until, std::function<void()> on_event);
    void unwatch_readable() noexcept;
    const net::SocketAddress& peer() const noexcept { return peer_; }
    // Starts counting the bytes of a new request, made on behalf of
    // `workload` (none: nobody is watched; see workload_presence.hpp).
    void begin_request(WorkloadPresence* workload = nullptr);
    // While the request is still being sent, a response read has no time
    // limit (when the stream has one: a timed stream, see timed_stream.hpp).
    void hold_reads(bool held) noexcept;
    std::uint64_t bytes_written() const noexcept;
    // Ends the connection with a reset: a request given up before it went
    // out whole, which the server must neither wait on nor take for whole.
    void abort() noexcept;

private:
    friend class UpstreamConnectionPool;
    class CountingStream;
    // The count of places of the origin the pool counts it under, found
    // once for its life (its key never changes): nothing is looked up or
    // locked per request.
    std::shared_ptr<OriginIdleBudget::Origin> pooled_origin_;
    // The stream's own tally of written bytes (a timed stream keeps one),
    // and where this request's bytes start in it; else a counting layer
    // over the stream counts into written_.
    const WriteTally* tally_ = nullptr;
    std::uint64_t tally_base_ = 0;
    std::uint64_t written_ = 0;
    ReadHold* reads_ = nullptr;  // the stream's, when it has one
    WaitWatching* waits_ = nullptr;  // the same
    net::SocketAddress peer_;
    net::ByteStream* stream_ = nullptr;  // owned by client_
    std::unique_ptr<http::H1Client> client_;
};

// The budget the pools of the runtime's workers share.
const std::shared_ptr<OriginIdleBudget>& process_origin_budget();

struct UpstreamPoolLimits {
    std::size_t max_idle_per_key = 128;
    std::size_t max_idle = 1024;
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
    // Shared with other pools; none: no limit per origin beyond the per-key one.
    std::shared_ptr<OriginIdleBudget> origin_budget;
    // How long a connection sits idle before it is watched, for a pool with
    // an executor (a pool without one watches at once).
    std::chrono::steady_clock::duration watch_delay = std::chrono::milliseconds(50);
};

class UpstreamConnectionPool {
public:
    using Clock = std::chrono::steady_clock;

    UpstreamConnectionPool() : UpstreamConnectionPool(UpstreamPoolLimits{}) {}
    // `executor`: where the delayed watches start (see watch_delay), on the
    // connections' own context; none: every idle connection is watched as
    // it is given back, until delay_watches_on gives one.
    explicit UpstreamConnectionPool(UpstreamPoolLimits limits,
                                    std::optional<boost::asio::any_io_executor> executor = std::nullopt);

    // Delays the watches from now on, starting them on `executor` (the
    // first one given counts). One atomic load once done.
    void delay_watches_on(const boost::asio::any_io_executor& executor);

    // Closes every idle connection and stops delaying watches (the context
    // shuts down).
    void shut_down();
    ~UpstreamConnectionPool();
    UpstreamConnectionPool(const UpstreamConnectionPool&) = delete;
    UpstreamConnectionPool& operator=(const UpstreamConnectionPool&) = delete;

    // The most recently given back connection for `key` that is still open;
    // idle ones past the timeout, closed by the server or with bytes waiting
    // are dropped on the way. Null when none is left.
    std::unique_ptr<UpstreamConnection> take(const UpstreamKey& key, Clock::time_point now);

    // Keeps the connection for reuse when its client is reusable (the last
    // response read to its end, neither side asked to close); otherwise, or
    // beyond the limits (the oldest idle one goes first), it is closed.
    // The key is copied only where the pool keeps it (a new queue, a watch).
    void give_back(const UpstreamKey& key, std::unique_ptr<UpstreamConnection> connection, Clock::time_point now);

    std::size_t idle_count() const;
    std::size_t idle_count(const UpstreamKey& key) const;
    // Closes every idle connection.
    void clear();

private:
    // A place in the origin budget, given back when the idle entry goes.
    // Its origin's count outlives it: the entry's connection holds the count
    // and is destroyed after the place (see Idle).
    class OriginPlace {
    public:
        OriginPlace() = default;
        explicit OriginPlace(OriginIdleBudget::Origin* origin) noexcept : origin_(origin) {}
        OriginPlace(OriginPlace&& other) noexcept : origin_(std::exchange(other.origin_, nullptr)) {}
        OriginPlace& operator=(OriginPlace&& other) noexcept {
            if (this != &other) {
                reset();
                origin_ = std::exchange(other.origin_, nullptr);
            }
            return *this;
        }
        ~OriginPlace() { reset(); }
        // Null for a place outside any budget.
        const OriginIdleBudget::Origin* origin() const noexcept { return origin_; }

    private:
        void reset() noexcept {
            if (origin_ != nullptr) OriginIdleBudget::release(*std::exchange(origin_, nullptr));
        }
        OriginIdleBudget::Origin* origin_ = nullptr;
    };

    struct Idle {
        // Declared before the place: destroyed after it.
        std::unique_ptr<UpstreamConnection> connection;
        Clock::time_point since;
        std::uint64_t id = 0;
        OriginPlace place;
        bool watched = false;
    };
    using Map = std::unordered_map<UpstreamKey, std::deque<Idle>, UpstreamKeyHash>;
    // What the watches of idle connections reach the pool through: they do
    // nothing once the pool is gone.
    struct Self {
        UpstreamConnectionPool* pool;
    };

    // Idle entries taken out under mu_, closed once it is released. A
    // vector: it allocates nothing while empty, as it mostly is.
    using Dropped = std::vector<Idle>;
    // The entry of `key`, found through recent_ when it is the last one
    // used; null when there is none (under mu_).
    Map::value_type* find_locked(const UpstreamKey& key);
    // The queue of `key`, made when there is none (under mu_).
    std::deque<Idle>& queue_for_locked(const UpstreamKey& key);
    // Every entry leaves the map through these, which forget it as recent_
    // (under mu_).
    Map::iterator erase_locked(Map::iterator it);
    void erase_locked(const UpstreamKey& key);
    // Moves idle connections past the timeout into `dropped` (under mu_).
    void sweep_locked(Clock::time_point now, Dropped& dropped);
    // Makes room in the origin budget by this pool's oldest idle connection
    // to `origin`, whose place it gives to the caller (under mu_).
    bool take_place_locked(const OriginIdleBudget::Origin& origin, OriginPlace& place, Dropped& dropped);
    // The watched connection `id` under `key` was written to, closed by the
    // server, or sat idle past the time-out.
    void on_watch(const UpstreamKey& key, std::uint64_t id);
    void watch(const UpstreamKey& key, Idle& idle);
    // Watches `idle` now, or once it has sat idle for the watch delay (under mu_).
    void watch_when_due_locked(const UpstreamKey& key, Idle& idle);
    // Starts the watches that are due; waits again for the next one.
    void on_watch_tick();
    void schedule_tick_locked(Clock::time_point at);

    const UpstreamPoolLimits limits_;
    mutable std::mutex mu_;  // never held across a wait or a close
    Map idle_;
    // The entry last taken from or given back to: a worker's requests mostly
    // go to one origin, whose entry is then found by comparing keys instead
    // of hashing one. Elements of the map stay where they are until erased.
    Map::value_type* recent_ = nullptr;
    std::size_t total_ = 0;
    Clock::time_point last_sweep_{};
    std::uint64_t next_id_ = 0;
    std::shared_ptr<Self> self_ = std::make_shared<Self>(Self{this});
    // Present with an executor and a watch delay: wakes when a delayed
    // watch is due. Gone once the pool shut down.
    std::unique_ptr<boost::asio::steady_timer> watch_tick_;
    std::atomic<bool> delaying_{false};  // watch_tick_ is set, or the pool shut down
    bool tick_pending_ = false;
    Clock::time_point tick_at_{};
    // The pool's first idle connection is watched at once: what a watch sets
    // up the first time in a process (and a sanitizer build's type checks,
    // which open descriptors of their own) happens while the process still
    // has descriptors, not a moment later when it may have run out.
    bool watched_once_ = false;
};

// Whether forwarding pools connections at all (on unless switched off; the
// benchmark switches it off to measure a connection per request).
bool upstream_pooling_enabled() noexcept;
void set_upstream_pooling_enabled(bool enabled) noexcept;

// The pool of the execution context (one per runtime), made on first use;
// its connections are closed when the context shuts down, while the sockets'
// services still exist.
UpstreamConnectionPool& upstream_connection_pool(boost::asio::execution_context& context);

}  // namespace velder::proxy
