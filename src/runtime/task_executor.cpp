#include "runtime/task_executor.hpp"

#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace velder::runtime {

namespace asio = boost::asio;

namespace detail {
namespace {

using IoExecutor = asio::io_context::executor_type;
using PoolExecutor = asio::thread_pool::executor_type;

// The io_context or thread-pool executor underneath `ex`, when it is one of the
// executors this kit hands out; empty otherwise.
template <class Base>
std::optional<Base> base_of(const asio::any_io_executor& ex) {
    if (auto* b = ex.target<Base>()) return *b;
    if (auto* t = ex.target<TaskExecutor<asio::strand<Base>>>()) return t->plain_strand().get_inner_executor();
    return std::nullopt;
}

// What a task's functions run on: its strand, and its serial where it has one.
template <class Base>
struct TaskQueue {
    asio::strand<Base> strand;
    std::shared_ptr<OneThreadSerial> serial;
};

// The queue a task's executor runs on, without the outstanding work that a
// coroutine's executor may carry (a task's own executor does not track it).
template <class Base>
std::optional<TaskQueue<Base>> task_strand_of(const asio::any_io_executor& ex) {
    using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Base>(), asio::execution::outstanding_work.tracked))>;
    if (auto* t = ex.target<TaskExecutor<asio::strand<Base>>>()) return TaskQueue<Base>{t->plain_strand(), t->serial()};
    if (auto* t = ex.target<TaskExecutor<asio::strand<Tracked>>>()) {
        return TaskQueue<Base>{t->plain_strand(), t->serial()};
    }
    return std::nullopt;
}

// A serial of its own for a new task on `io`'s context, when one thread runs it.
std::shared_ptr<OneThreadSerial> serial_for(const IoExecutor& io) {
    auto& context = io.context();
    if (!OneThreadSerial::fits(context)) return nullptr;
    return std::make_shared<OneThreadSerial>(context);
}

// Marks a context as run by one thread.
class RunByOneThread : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit RunByOneThread(asio::execution_context& context) : service(context) {}

private:
    void shutdown() override {}
};

}  // namespace

// ---- OneThreadSerial

// One function of the serial runs on this thread for the life of a turn.
struct OneThreadSerial::Turn {
    explicit Turn(OneThreadSerial& s) noexcept : serial(s) { ++serial.depth_; }
    ~Turn() { serial.leave(); }
    OneThreadSerial& serial;
};

// A post of the context that runs the serial's queue. Dropped unrun (the
// context is shutting down), it drops what is queued: a queued function
// may hold the task's executor, and with it the serial.
struct QueuedRun {
    std::shared_ptr<OneThreadSerial> serial;
    bool scheduled;  // the serial's own run (else an inbox's)

    QueuedRun(std::shared_ptr<OneThreadSerial> s, bool sched) noexcept : serial(std::move(s)), scheduled(sched) {}
    QueuedRun(QueuedRun&&) noexcept = default;
    QueuedRun& operator=(QueuedRun&&) = delete;
    ~QueuedRun() {
        if (serial) serial->abandon();
    }
    void operator()() {
        auto s = std::move(serial);
        s->run_queued(scheduled);
    }
};

OneThreadSerial::~OneThreadSerial() {
    destroy(head_);
    destroy(inbox_head_);
}

void OneThreadSerial::destroy(Node* n) noexcept {
    while (n != nullptr) {
        Node* next = n->next;
        n->complete(n, false);
        n = next;
    }
}

void* OneThreadSerial::allocate(std::size_t size) {
    return asio::detail::thread_info_base::allocate(asio::detail::thread_context::top_of_thread_call_stack(), size);
}

void OneThreadSerial::deallocate(void* p, std::size_t size) noexcept {
    asio::detail::thread_info_base::deallocate(asio::detail::thread_context::top_of_thread_call_stack(), p, size);
}

OneThreadSerial::Entry OneThreadSerial::enter(bool never_blocking) noexcept {
    if (!context_.get_executor().running_in_this_thread()) return Entry::queue_across;
    // What other threads gave before goes first.
    if (has_inbox_.load(std::memory_order_acquire)) take_inbox();
    if (never_blocking) return Entry::queue_here;
    // Inside the task a function runs at once; outside it, only when
    // nothing of the task waits before it.
    if (depth_ == 0 && (scheduled_ || head_ != nullptr)) return Entry::queue_here;
    ++depth_;
    return Entry::entered;
}

void OneThreadSerial::leave() noexcept {
    if (--depth_ == 0 && head_ != nullptr && !scheduled_) schedule();
}

void OneThreadSerial::queue(Node* n, Entry entry) {
    if (entry == Entry::queue_here) {
        push(n);
        // Inside the task, the outermost turn schedules the queue as it ends.
        if (depth_ == 0 && !scheduled_) schedule();
        return;
    }
    bool post = false;
    {
        std::lock_guard lock(inbox_mu_);
        if (inbox_tail_ != nullptr) {
            inbox_tail_->next = n;
        } else {
            inbox_head_ = n;
        }
        inbox_tail_ = n;
        has_inbox_.store(true, std::memory_order_release);
        post = !std::exchange(inbox_posted_, true);
    }
    if (post)
        asio::require(context_.get_executor(), asio::execution::blocking.never)
            .execute(QueuedRun(shared_from_this(), false));
}

bool OneThreadSerial::running_in_this_thread() const noexcept {
    // depth_ is read on the context's thread only.
    return context_.get_executor().running_in_this_thread() && depth_ != 0;
}

void OneThreadSerial::push(Node* n) noexcept {
    if (tail_ != nullptr) {
        tail_->next = n;
    } else {
        head_ = n;
    }
    tail_ = n;
    ++queued_;
}

OneThreadSerial::Node* OneThreadSerial::detach_inbox() noexcept {
    std::lock_guard lock(inbox_mu_);
    inbox_tail_ = nullptr;
    inbox_posted_ = false;
    has_inbox_.store(false, std::memory_order_relaxed);
    return std::exchange(inbox_head_, nullptr);
}

void OneThreadSerial::take_inbox() noexcept {
    Node* n = detach_inbox();
    while (n != nullptr) push(std::exchange(n, n->next));
}

void OneThreadSerial::schedule() {
    scheduled_ = true;
    // Behind what the context already has to run, as a strand's next turn.
    asio::require(context_.get_executor(), asio::execution::blocking.never)
        .execute(QueuedRun(shared_from_this(), true));
}

void OneThreadSerial::run_queued(bool scheduled) {
    if (scheduled) scheduled_ = false;
    take_inbox();
    // The serial's own run, still to come, runs them in turn.
    if (scheduled_ || depth_ != 0) return;
    run_batch();
}

// Runs what was queued when it starts; what its functions queue runs in a
// later post, after the context's other work (as with a strand). A
// function that throws leaves the rest queued and scheduled.
void OneThreadSerial::run_batch() {
    Turn turn(*this);
    for (std::size_t n = queued_; n != 0 && head_ != nullptr; --n) {
        Node* node = std::exchange(head_, head_->next);
        if (head_ == nullptr) tail_ = nullptr;
        --queued_;
        node->complete(node, true);
    }
}

void OneThreadSerial::abandon() noexcept {
    Node* inbox = detach_inbox();
    Node* local = std::exchange(head_, nullptr);
    tail_ = nullptr;
    queued_ = 0;
    scheduled_ = false;
    // Their destructors may hand the serial new functions: nothing is held here.
    destroy(local);
    destroy(inbox);
}

bool OneThreadSerial::fits(asio::execution_context& context) { return asio::has_service<RunByOneThread>(context); }

void mark_run_by_one_thread(asio::io_context& context) { asio::make_service<RunByOneThread>(context); }

asio::any_io_executor task_executor_on_strand_of(const asio::any_io_executor& ex, std::optional<TaskId> id) {
    if (auto io = task_strand_of<IoExecutor>(ex)) return TaskExecutor(std::move(io->strand), id, std::move(io->serial));
    if (auto pool = task_strand_of<PoolExecutor>(ex)) {
        return TaskExecutor(std::move(pool->strand), id, std::move(pool->serial));
    }
    return TaskExecutor(asio::make_strand(ex), id);
}

asio::any_io_executor make_task_executor(const asio::any_io_executor& ex, std::optional<TaskId> id) {
    if (auto io = base_of<IoExecutor>(ex)) return TaskExecutor(asio::make_strand(*io), id, serial_for(*io));
    if (auto pool = base_of<PoolExecutor>(ex)) return TaskExecutor(asio::make_strand(*pool), id);
    // Some other executor: a strand over it still serialises the task.
    return TaskExecutor(asio::make_strand(ex), id);
}

}  // namespace detail

asio::any_io_executor fresh_strand(const asio::any_io_executor& ex) {
    if (auto io = detail::base_of<detail::IoExecutor>(ex)) return asio::make_strand(*io);
    if (auto pool = detail::base_of<detail::PoolExecutor>(ex)) return asio::make_strand(*pool);
    return asio::make_strand(ex);
}

}  // namespace velder::runtime
