#include "proxy/protocols/http/workload_presence.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace velder::proxy {

namespace asio = boost::asio;

namespace {

// A wait is watched once it has seen a tick: after a quarter to half a
// second. A tick with no wait listed counts towards the ticking's end, which
// comes after two seconds of no wait: under steady traffic the tick keeps
// running, and a request does not start it.
constexpr std::chrono::milliseconds kTick{250};
constexpr unsigned kIdleTicks = 8;

}  // namespace

// A worker's waits for servers, oldest first, not watched yet. Made once per
// thread and never freed: a server connection may be dropped after its
// worker has stopped (the runtime unwinds what was left).
struct WaitList {
    struct Ticker {
        Ticker(WaitList& l, const asio::any_io_executor& ex) : list(l), timer(ex) {}
        ~Ticker() {
            if (list.ticker == this) list.ticker = nullptr;
        }
        WaitList& list;
        asio::steady_timer timer;
    };

    ServerWait* head = nullptr;
    ServerWait* tail = nullptr;
    std::uint64_t tick = 0;
    unsigned idle_ticks = 0;
    Ticker* ticker = nullptr;  // the tick running, if any
    WaitList* next_list = nullptr;  // another thread's

    // Out of line (see runtime.hpp on thread_local and coroutines).
    static WaitList& of_this_thread();

    void push(ServerWait& w) noexcept {
        w.prev_ = tail;
        w.next_ = nullptr;
        (tail != nullptr ? tail->next_ : head) = &w;
        tail = &w;
    }
    void remove(ServerWait& w) noexcept {
        (w.prev_ != nullptr ? w.prev_->next_ : head) = w.next_;
        (w.next_ != nullptr ? w.next_->prev_ : tail) = w.prev_;
        w.prev_ = w.next_ = nullptr;
    }

    void keep_ticking(const asio::any_io_executor& ex) noexcept {
        idle_ticks = 0;
        if (ticker != nullptr) return;
        try {
            auto t = std::make_unique<Ticker>(*this, ex);
            ticker = t.get();
            schedule(std::move(t));
        } catch (...) {
            // Out of memory: this wait goes unwatched, as before.
        }
    }

    // Owned by its pending wait alone (the wait's handler): no reference
    // count of its own.
    static void schedule(std::unique_ptr<Ticker> t) {
        Ticker& ticker = *t;
        ticker.timer.expires_after(kTick);
        ticker.timer.async_wait([t = std::move(t)](const boost::system::error_code& ec) mutable {
            if (!ec) t->list.on_tick(std::move(t));
        });
    }

    void on_tick(std::unique_ptr<Ticker> t) {
        ++tick;
        // Watched from here on, and off the list.
        while (head != nullptr && head->since_tick_ + 2 <= tick) {
            ServerWait& w = *head;
            remove(w);
            w.listed_ = false;
            w.armed_ = true;
            try {
                w.presence_->arm(t->timer.get_executor());
            } catch (...) {
                // Out of memory: this wait goes unwatched, as before.
            }
        }
        if (head == nullptr && ++idle_ticks >= kIdleTicks) return;  // the ticker goes with `t`
        if (head != nullptr) idle_ticks = 0;
        schedule(std::move(t));
    }
};

namespace {
// Every thread's list, so that each stays reachable (it is never freed).
std::atomic<WaitList*> all_lists{nullptr};
}  // namespace

[[gnu::noinline]] WaitList& WaitList::of_this_thread() {
    thread_local WaitList* list = [] {
        auto* made = new WaitList;
        made->next_list = all_lists.load(std::memory_order_relaxed);
        while (!all_lists.compare_exchange_weak(made->next_list, made, std::memory_order_release,
                                                std::memory_order_relaxed)) {
        }
        return made;
    }();
    return *list;
}

struct WorkloadPresence::Watch {
    asio::cancellation_signal stop;
    bool started = false;    // its coroutine has taken its first step
    bool abandoned = false;  // stopped before that
};

WorkloadPresence::WorkloadPresence(PeerEndWait peer_end) : peer_end_(std::move(peer_end)) {}

WorkloadPresence::~WorkloadPresence() { detach(); }

void WorkloadPresence::detach() noexcept {
    disarm();
    peer_end_ = nullptr;
}

void WorkloadPresence::arm(const asio::any_io_executor& ex) {
    if (!peer_end_ || left_ || watch_) return;
    auto w = std::make_shared<Watch>();
    watch_ = w;
    asio::co_spawn(ex, watch(shared_from_this(), w, peer_end_()),
                   asio::bind_cancellation_slot(w->stop.slot(), [w](std::exception_ptr) {}));
}

// A coroutine cancelled before its first step throws out of Asio's own
// frame: until it has started, it is told by a flag.
void WorkloadPresence::disarm() noexcept {
    if (!watch_) return;
    auto w = std::move(watch_);
    if (w->started) {
        w->stop.emit(asio::cancellation_type::terminal);
    } else {
        w->abandoned = true;
    }
}

asio::awaitable<void> WorkloadPresence::watch(std::shared_ptr<WorkloadPresence> self, std::shared_ptr<Watch> w,
                                              asio::awaitable<net::PeerEnd> peer_end) {
    w->started = true;
    if (w->abandoned) co_return;
    try {
        (void)co_await std::move(peer_end);
    } catch (const boost::system::system_error&) {
        co_return;  // stopped: the wait ended
    }
    // The wait may have ended meanwhile (the answer came as the workload left).
    if (self->watch_ != w) co_return;
    self->watch_.reset();
    self->left_ = true;
    if (self->waiting_ != nullptr) self->waiting_->workload_left();
}

ServerWait::~ServerWait() {
    end();
    if (presence_ && presence_->waiting_ == this) presence_->waiting_ = nullptr;
}

void ServerWait::serve(WorkloadPresence* presence) {
    if (presence_.get() == presence) return;
    end();
    if (presence_ && presence_->waiting_ == this) presence_->waiting_ = nullptr;
    presence_ = presence != nullptr ? presence->shared_from_this() : nullptr;
}

void ServerWait::enlist(const asio::any_io_executor& ex) noexcept {
    // A workload that left already fails the read at once.
    if (presence_->left_) {
        workload_left();
        return;
    }
    if (listed_ || armed_) return;
    WaitList& list = WaitList::of_this_thread();
    list_ = &list;
    since_tick_ = list.tick;
    list.push(*this);
    listed_ = true;
    presence_->waiting_ = this;
    list.keep_ticking(ex);
}

void ServerWait::delist() noexcept {
    if (listed_) {
        list_->remove(*this);
        listed_ = false;
    }
    if (armed_) {
        armed_ = false;
        presence_->disarm();
    }
    if (presence_->waiting_ == this) presence_->waiting_ = nullptr;
}

void ServerWait::workload_left() noexcept { end_server_(); }

}  // namespace velder::proxy
