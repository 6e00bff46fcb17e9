#include "proxy/protocols/http/upstream_pool.hpp"

#include "proxy/protocols/http/timed_stream.hpp"
#include "proxy/protocols/http/workload_presence.hpp"

#include <boost/asio/prefer.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace velder::proxy {

namespace asio = boost::asio;

// Counts what is written through it into the connection's tally, so that a
// failed exchange can tell whether any byte of the request went out.
class UpstreamConnection::CountingStream final : public net::ByteStream {
public:
    CountingStream(net::BoxedStream inner, std::uint64_t& written) : inner_(std::move(inner)), written_(written) {}

    asio::awaitable<net::IoResult> read_some(asio::mutable_buffer buffer) override {
        return inner_->read_some(buffer);
    }
    net::IoResult try_read_some(asio::mutable_buffer buffer) override { return inner_->try_read_some(buffer); }
    bool watch_readable(std::chrono::steady_clock::time_point until, std::function<void()> on_event) override {
        return inner_->watch_readable(until, std::move(on_event));
    }
    void unwatch_readable() noexcept override { inner_->unwatch_readable(); }
    asio::awaitable<net::IoResult> write_all(asio::const_buffer buffer) override {
        auto r = co_await inner_->write_all(buffer);
        written_ += r.bytes;
        co_return r;
    }
    net::IoResult try_write_some(asio::const_buffer buffer) override {
        const net::IoResult r = inner_->try_write_some(buffer);
        written_ += r.bytes;
        return r;
    }
    asio::awaitable<boost::system::error_code> shutdown_write() override { return inner_->shutdown_write(); }
    void close() noexcept override { inner_->close(); }
    void abort() noexcept override { inner_->abort(); }

private:
    net::BoxedStream inner_;
    std::uint64_t& written_;
};

UpstreamConnection::UpstreamConnection(net::BoxedStream stream, net::SocketAddress peer, http::H1Limits limits)
    : tally_(dynamic_cast<const WriteTally*>(stream.get())),
      reads_(dynamic_cast<ReadHold*>(stream.get())),
      waits_(dynamic_cast<WaitWatching*>(stream.get())),
      peer_(std::move(peer)) {
    if (tally_ == nullptr) stream = std::make_unique<CountingStream>(std::move(stream), written_);
    stream_ = stream.get();
    client_ = std::make_unique<http::H1Client>(std::move(stream), limits);
}

void UpstreamConnection::begin_request(WorkloadPresence* workload) {
    if (waits_ != nullptr) waits_->serve_workload(workload);
    written_ = 0;
    if (tally_ != nullptr) tally_base_ = tally_->bytes_written();
}

std::uint64_t UpstreamConnection::bytes_written() const noexcept {
    return tally_ != nullptr ? tally_->bytes_written() - tally_base_ : written_;
}

void UpstreamConnection::hold_reads(bool held) noexcept {
    if (reads_ != nullptr) reads_->hold_reads(held);
}

void UpstreamConnection::abort() noexcept { stream_->abort(); }

UpstreamConnection::~UpstreamConnection() = default;

bool UpstreamConnection::watch_readable(std::chrono::steady_clock::time_point until, std::function<void()> on_event) {
    return stream_->watch_readable(until, std::move(on_event));
}

void UpstreamConnection::unwatch_readable() noexcept { stream_->unwatch_readable(); }

OriginIdleBudget::OriginIdleBudget(std::size_t max_per_origin)
    : max_(max_per_origin), registry_(std::make_shared<Registry>()) {}

// A handle's last copy may go anywhere, and its deleter takes the registry's
// lock: no handle is dropped while that lock is held.
std::shared_ptr<OriginIdleBudget::Origin> OriginIdleBudget::origin(const std::string& origin) {
    {
        std::lock_guard lock(registry_->mu);
        auto found = registry_->origins.find(origin);
        if (found != registry_->origins.end()) {
            if (auto live = found->second.lock()) return live;
        }
    }
    // The last handle takes the entry with it, unless a new count for the
    // origin has replaced it meanwhile.
    std::shared_ptr<Origin> made(new Origin(registry_), [origin](Origin* gone) {
        {
            std::lock_guard lock(gone->registry_->mu);
            auto& origins = gone->registry_->origins;
            auto found = origins.find(origin);
            if (found != origins.end() && found->second.expired()) origins.erase(found);
        }
        delete gone;
    });
    std::shared_ptr<Origin> raced;
    {
        std::lock_guard lock(registry_->mu);
        auto& entry = registry_->origins[origin];
        raced = entry.lock();
        if (!raced) {
            entry = made;
            return made;
        }
    }
    return raced;  // `made` goes once the lock is released
}

bool OriginIdleBudget::reserve(Origin& origin) noexcept {
    std::size_t n = origin.held_.load(std::memory_order_relaxed);
    do {
        if (n >= max_) return false;
    } while (!origin.held_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
}

std::size_t OriginIdleBudget::held(const std::string& origin) const {
    std::shared_ptr<Origin> count;
    {
        std::lock_guard lock(registry_->mu);
        auto found = registry_->origins.find(origin);
        if (found != registry_->origins.end()) count = found->second.lock();
    }
    return count ? count->held_.load(std::memory_order_relaxed) : 0;
}

const std::shared_ptr<OriginIdleBudget>& process_origin_budget() {
    // Each worker's pool alone once kept up to 128 per key: together they
    // now keep no more than twice that to one server.
    static const auto budget = std::make_shared<OriginIdleBudget>(256);
    return budget;
}

namespace {

std::string origin_of(const UpstreamKey& key) {
    return key.scheme + "://" + key.host + ":" + std::to_string(key.port);
}

}  // namespace

UpstreamConnectionPool::UpstreamConnectionPool(UpstreamPoolLimits limits, std::optional<asio::any_io_executor> executor)
    : limits_(std::move(limits)) {
    if (executor) delay_watches_on(*executor);
}

void UpstreamConnectionPool::delay_watches_on(const asio::any_io_executor& executor) {
    if (delaying_.load(std::memory_order_acquire) || limits_.watch_delay <= Clock::duration::zero()) return;
    std::lock_guard lock(mu_);
    if (delaying_.load(std::memory_order_relaxed)) return;
    // Untracked: the timer must not keep the context running for itself.
    watch_tick_ = std::make_unique<asio::steady_timer>(
        asio::prefer(executor, asio::execution::outstanding_work.untracked));
    delaying_.store(true, std::memory_order_release);
}

void UpstreamConnectionPool::shut_down() {
    clear();
    std::lock_guard lock(mu_);
    // From here on every watch starts at once (there is nothing left to
    // run a delayed one).
    delaying_.store(true, std::memory_order_release);
    watch_tick_.reset();
    tick_pending_ = false;
}

UpstreamConnectionPool::~UpstreamConnectionPool() {
    // Callbacks still queued find no pool from here on.
    self_.reset();
}

// The scheme is "http" or "https": which one, not a hash of its text (the
// map compares whole keys anyway).
std::size_t UpstreamKeyHash::operator()(const UpstreamKey& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.host);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(key.scheme.size());
    mix(key.port);
    mix(static_cast<std::size_t>(key.root_generation));
    mix(static_cast<std::size_t>(key.read.count()));
    return h;
}

std::unique_ptr<UpstreamConnection> UpstreamConnectionPool::take(const UpstreamKey& key, Clock::time_point now) {
    for (;;) {
        Dropped dropped;  // closed after the lock is released
        std::unique_ptr<UpstreamConnection> candidate;
        bool watched = false;
        {
            std::lock_guard lock(mu_);
            if (now - last_sweep_ >= limits_.idle_timeout) sweep_locked(now, dropped);
            auto* entry = find_locked(key);
            if (entry == nullptr) return nullptr;
            auto& queue = entry->second;
            // The oldest sit in front: those past the timeout go.
            while (!queue.empty() && now - queue.front().since >= limits_.idle_timeout) {
                dropped.push_back(std::move(queue.front()));
                queue.pop_front();
                --total_;
            }
            if (queue.empty()) {
                erase_locked(key);
                return nullptr;
            }
            candidate = std::move(queue.back().connection);
            watched = queue.back().watched;
            queue.pop_back();
            --total_;
            // An emptied queue stays for the connection that is likely to
            // come back to it soon (the sweep removes it otherwise): a queue
            // made and dropped per request costs more than the rest of this.
        }
        if (watched) candidate->unwatch_readable();
        if (candidate->client().idle_and_open()) return candidate;
    }
}

UpstreamConnectionPool::Map::value_type* UpstreamConnectionPool::find_locked(const UpstreamKey& key) {
    if (recent_ != nullptr && recent_->first == key) return recent_;
    auto found = idle_.find(key);
    if (found == idle_.end()) return nullptr;
    recent_ = &*found;
    return recent_;
}

std::deque<UpstreamConnectionPool::Idle>& UpstreamConnectionPool::queue_for_locked(const UpstreamKey& key) {
    if (recent_ != nullptr && recent_->first == key) return recent_->second;
    recent_ = &*idle_.try_emplace(key).first;
    return recent_->second;
}

UpstreamConnectionPool::Map::iterator UpstreamConnectionPool::erase_locked(Map::iterator it) {
    if (recent_ == &*it) recent_ = nullptr;
    return idle_.erase(it);
}

void UpstreamConnectionPool::erase_locked(const UpstreamKey& key) {
    auto found = idle_.find(key);
    if (found != idle_.end()) erase_locked(found);
}

void UpstreamConnectionPool::give_back(const UpstreamKey& key, std::unique_ptr<UpstreamConnection> connection,
                                       Clock::time_point now) {
    if (!connection || !connection->client().reusable()) return;
    OriginPlace place;
    bool placed = true;
    if (limits_.origin_budget) {
        auto& origin = connection->pooled_origin_;
        if (!origin || !limits_.origin_budget->owns(*origin)) origin = limits_.origin_budget->origin(origin_of(key));
        placed = limits_.origin_budget->reserve(*origin);
        if (placed) place = OriginPlace(origin.get());
    }
    Dropped dropped;
    std::lock_guard lock(mu_);
    if (now - last_sweep_ >= limits_.idle_timeout) sweep_locked(now, dropped);
    // Every place for this origin is taken (by this pool or others): this
    // pool's oldest one to the origin makes room, else the connection closes.
    if (!placed && !take_place_locked(*connection->pooled_origin_, place, dropped)) return;
    auto& queue = queue_for_locked(key);
    queue.push_back(Idle{std::move(connection), now, ++next_id_, std::move(place)});
    ++total_;
    watch_when_due_locked(key, queue.back());
    if (queue.size() > limits_.max_idle_per_key) {
        dropped.push_back(std::move(queue.front()));
        queue.pop_front();
        --total_;
    }
    if (total_ > limits_.max_idle) {
        // Over the overall limit: the oldest idle connection of any key.
        auto oldest = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (!it->second.empty() && (oldest == idle_.end() || it->second.front().since < oldest->second.front().since))
                oldest = it;
        }
        if (oldest != idle_.end()) {
            dropped.push_back(std::move(oldest->second.front()));
            oldest->second.pop_front();
            --total_;
            if (oldest->second.empty()) erase_locked(oldest);
        }
    }
    // `dropped` is closed after the lock is released (declared before it).
}

bool UpstreamConnectionPool::take_place_locked(const OriginIdleBudget::Origin& origin, OriginPlace& place,
                                               Dropped& dropped) {
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->second.empty()) continue;
        if (it->second.front().place.origin() != &origin) continue;
        if (oldest == idle_.end() || it->second.front().since < oldest->second.front().since) oldest = it;
    }
    if (oldest == idle_.end()) return false;
    place = std::move(oldest->second.front().place);
    dropped.push_back(std::move(oldest->second.front()));
    oldest->second.pop_front();
    --total_;
    if (oldest->second.empty()) erase_locked(oldest);
    return true;
}

void UpstreamConnectionPool::watch(const UpstreamKey& key, Idle& idle) {
    const auto until = idle.since + limits_.idle_timeout;
    idle.watched = true;
    idle.connection->watch_readable(until, [self = std::weak_ptr<Self>(self_), key, id = idle.id] {
        if (auto alive = self.lock()) alive->pool->on_watch(key, id);
    });
}

// A watch costs a registration with the reactor and a timer, each made and
// cancelled again: under load a connection is mostly taken again long before
// either could fire, and it is checked as it is taken anyway.
void UpstreamConnectionPool::watch_when_due_locked(const UpstreamKey& key, Idle& idle) {
    if (!watch_tick_ || !watched_once_) {
        watched_once_ = true;
        watch(key, idle);
        return;
    }
    schedule_tick_locked(idle.since + limits_.watch_delay);
}

void UpstreamConnectionPool::schedule_tick_locked(Clock::time_point at) {
    if (tick_pending_ && tick_at_ <= at) return;
    tick_pending_ = true;
    tick_at_ = at;
    // Moving the expiry cancels a pending wait: its handler sees the abort.
    watch_tick_->expires_at(at);
    watch_tick_->async_wait([self = std::weak_ptr<Self>(self_)](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto alive = self.lock()) alive->pool->on_watch_tick();
    });
}

void UpstreamConnectionPool::on_watch_tick() {
    std::lock_guard lock(mu_);
    if (!watch_tick_) return;  // shut down meanwhile
    tick_pending_ = false;
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& [key, queue] : idle_) {
        for (auto& idle : queue) {
            if (idle.watched) continue;
            const auto due = idle.since + limits_.watch_delay;
            if (due <= now) {
                watch(key, idle);
            } else if (!next || due < *next) {
                next = due;
            }
        }
    }
    if (next) schedule_tick_locked(*next);
}

void UpstreamConnectionPool::on_watch(const UpstreamKey& key, std::uint64_t id) {
    Dropped dropped;
    std::lock_guard lock(mu_);
    auto found = idle_.find(key);
    if (found == idle_.end()) return;
    auto& queue = found->second;
    const auto now = Clock::now();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->id != id) continue;
        // A TLS server may send a record that carries no data (a session
        // ticket): still idle and open, it is watched again.
        if (now - it->since < limits_.idle_timeout && it->connection->client().idle_and_open()) {
            watch(key, *it);
            return;
        }
        dropped.push_back(std::move(*it));
        queue.erase(it);
        --total_;
        if (queue.empty()) erase_locked(found);
        return;
    }
}

void UpstreamConnectionPool::sweep_locked(Clock::time_point now, Dropped& dropped) {
    last_sweep_ = now;
    for (auto it = idle_.begin(); it != idle_.end();) {
        auto& queue = it->second;
        while (!queue.empty() && now - queue.front().since >= limits_.idle_timeout) {
            dropped.push_back(std::move(queue.front()));
            queue.pop_front();
            --total_;
        }
        it = queue.empty() ? erase_locked(it) : std::next(it);
    }
}

std::size_t UpstreamConnectionPool::idle_count() const {
    std::lock_guard lock(mu_);
    return total_;
}

std::size_t UpstreamConnectionPool::idle_count(const UpstreamKey& key) const {
    std::lock_guard lock(mu_);
    auto found = idle_.find(key);
    return found == idle_.end() ? 0 : found->second.size();
}

void UpstreamConnectionPool::clear() {
    Map dropped;
    std::lock_guard lock(mu_);
    dropped.swap(idle_);
    recent_ = nullptr;
    total_ = 0;
    if (tick_pending_) {
        tick_pending_ = false;
        if (watch_tick_) watch_tick_->cancel();
    }
}

namespace {

// Pool services destroyed so far: a thread's memo of the last context's pool
// holds only while none has gone since (another context may come to live at
// a gone one's address).
std::atomic<std::uint64_t> pool_services_gone{0};

// The pool as a service of its execution context: it lives as long as the
// context and is emptied at its shutdown.
class PoolService final : public asio::execution_context::service {
public:
    using key_type = PoolService;
    static inline asio::execution_context::id id;

    explicit PoolService(asio::execution_context& context) : asio::execution_context::service(context) {}
    ~PoolService() override { pool_services_gone.fetch_add(1, std::memory_order_release); }
    void shutdown() override { pool.shut_down(); }

    // The pools of all workers together keep a bounded number of idle
    // connections to any one server.
    UpstreamConnectionPool pool{UpstreamPoolLimits{.origin_budget = process_origin_budget()}};
};

}  // namespace

namespace {
std::atomic<bool>& pooling_switch() noexcept {
    static std::atomic<bool> enabled{true};
    return enabled;
}
}  // namespace

bool upstream_pooling_enabled() noexcept { return pooling_switch().load(std::memory_order_relaxed); }
void set_upstream_pooling_enabled(bool enabled) noexcept { pooling_switch().store(enabled, std::memory_order_relaxed); }

// A context's services are found under its lock: each thread remembers the
// pool of the context it last asked for instead (a worker asks for its own).
[[gnu::noinline]] UpstreamConnectionPool& upstream_connection_pool(asio::execution_context& context) {
    struct Memo {
        asio::execution_context* context = nullptr;
        UpstreamConnectionPool* pool = nullptr;
        std::uint64_t gone = 0;
    };
    thread_local Memo memo;
    const std::uint64_t gone = pool_services_gone.load(std::memory_order_acquire);
    if (memo.context == &context && memo.gone == gone) return *memo.pool;
    UpstreamConnectionPool& pool = asio::use_service<PoolService>(context).pool;
    memo = Memo{&context, &pool, gone};
    return pool;
}

}  // namespace velder::proxy
