#pragma once
// The executor every runtime task runs on: a strand of the runtime (so the
// task's code and its cancellation never run on two threads at once) that
// sets the task id for the duration of every function it runs. Because the
// wrapper is type-erased into `any_io_executor`, ordinary awaitable code, timers
// and sockets created from `co_await asio::this_coro::executor` keep working and
// every resumption of the coroutine sees its id through current_task_id().
//
// Asio converts the executor into an `any_io_executor` at every asynchronous
// operation (the handler's work guard prefers outstanding_work.tracked), and
// keeps it in place only when it is as small as a shared_ptr and a pointer;
// anything larger costs an allocation per conversion. So the strand and the
// id live in one immutable core per task, and the executor is a pointer to
// that core plus the underlying executor carrying the properties asked for
// (blocking, relationship, tracked work, allocator). Each function is handed
// to the core's strand seen through that executor, exactly as a strand over
// it would schedule it.
//
// On a context that only one thread runs (a runtime worker's), nothing runs
// beside the task anyway: there the core also holds a OneThreadSerial, which
// schedules the task's functions as the strand would (in order, one at a
// time, inline only when the task is running or idle) without the strand's
// lock and queue operation at every completion. The strand then only names
// the task's queue (equality, tasks that share it).
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/task_id.hpp"

namespace velder::runtime {

namespace detail {

// `ex` with the default properties (possibly blocking, untracked, fork, the
// standard allocator): what the task's core holds, whatever its executors
// asked for since. For a strand, the same queue.
template <class Ex>
auto plain(const Ex& ex) {
    return boost::asio::prefer(ex, boost::asio::execution::blocking.possibly,
                               boost::asio::execution::outstanding_work.untracked,
                               boost::asio::execution::relationship.fork, boost::asio::execution::allocator);
}

template <class Ex>
using plain_executor_t = decltype(plain(std::declval<const Ex&>()));

// Requiring it of a strand over `From` gives a strand over `executor`, with
// the same queue: a strand's own require/prefer keep its queue, and this is
// the one property that sets the whole inner executor at once.
template <class From, class To>
struct with_inner_executor {
    // Asio asks it of the strand first, then of the executor inside.
    template <class T>
    static constexpr bool is_applicable_property_v = boost::asio::execution::is_executor<T>::value;
    static constexpr bool is_requirable = true;
    static constexpr bool is_preferable = false;

    To executor;

    friend To require(const From&, const with_inner_executor& p) noexcept { return p.executor; }
};

// Runs the functions of one task (or of the tasks that share its strand) on
// an io_context that exactly one thread runs, with the strand's guarantees:
// in the order they were given (by any thread), never two at once, inline
// only when possibly-blocking and given on that thread while the task is
// running there or has nothing queued. Its state is the running thread's
// alone, but for the inbox that other threads hand functions through: a
// function from another thread goes there and a post of the context takes
// it in, ahead of whatever that thread gives next.
//
// A cache line of its own: it is written at every completion by its worker,
// and it is made where the connection was accepted, beside other
// connections' serials that other workers write.
class alignas(64) OneThreadSerial : public std::enable_shared_from_this<OneThreadSerial> {
public:
    explicit OneThreadSerial(boost::asio::io_context& context) noexcept : context_(context) {}
    ~OneThreadSerial();
    OneThreadSerial(const OneThreadSerial&) = delete;
    OneThreadSerial& operator=(const OneThreadSerial&) = delete;

    enum class Entry : unsigned char {
        entered,       // run the function now, then leave()
        queue_here,    // queue it: this is the context's thread
        queue_across,  // queue it from another thread
    };
    // Whether a function given now may run inline; entered when it may.
    Entry enter(bool never_blocking) noexcept;
    void leave() noexcept;
    // Queues `f` after what `enter` decided.
    template <class F>
    void queue(F&& f, Entry entry) {
        using Held = Holding<std::decay_t<F>>;
        void* at = allocate(sizeof(Held));
        Node* n = nullptr;
        try {
            n = new (at) Held(std::forward<F>(f));
        } catch (...) {
            deallocate(at, sizeof(Held));
            throw;
        }
        queue(n, entry);
    }
    // One of its functions runs on this thread.
    bool running_in_this_thread() const noexcept;

    // Whether tasks on `context` may use one: a runtime worker's context,
    // marked when it is made (see mark_run_by_one_thread).
    static bool fits(boost::asio::execution_context& context);

private:
    friend struct QueuedRun;

    // A queued function, in one allocation from the thread's recycled
    // memory, as a strand's queued operation.
    struct Node {
        Node* next = nullptr;
        // Runs (when `call`) and destroys the node.
        void (*complete)(Node*, bool call) = nullptr;
    };
    template <class F>
    struct Holding : Node {
        explicit Holding(F&& fn) : f(std::move(fn)) { complete = &Holding::run; }
        explicit Holding(const F& fn) : f(fn) { complete = &Holding::run; }
        static void run(Node* n, bool call) {
            auto* self = static_cast<Holding*>(n);
            // The memory goes back before the call: the function may queue more.
            F fn(std::move(self->f));
            self->~Holding();
            deallocate(self, sizeof(Holding));
            if (call) std::move(fn)();
        }
        F f;
    };
    struct Turn;

    // Out of line: Asio's recycled memory is found through a thread_local.
    static void* allocate(std::size_t size);
    static void deallocate(void* p, std::size_t size) noexcept;
    void queue(Node* n, Entry entry);
    void push(Node* n) noexcept;
    // What other threads handed in, taken out of the inbox in order.
    Node* detach_inbox() noexcept;
    void take_inbox() noexcept;
    void schedule();
    void run_queued(bool scheduled);
    void run_batch();
    void abandon() noexcept;
    static void destroy(Node* n) noexcept;

    boost::asio::io_context& context_;
    // The running thread's alone.
    std::size_t depth_ = 0;   // its functions on that thread's stack
    bool scheduled_ = false;  // a post of the context runs the queue
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    std::size_t queued_ = 0;
    // Functions from other threads, in the order given.
    std::atomic<bool> has_inbox_{false};
    std::mutex inbox_mu_;
    Node* inbox_head_ = nullptr;
    Node* inbox_tail_ = nullptr;
    bool inbox_posted_ = false;  // a post of the context takes the inbox in
};

// Marks `context` as run by exactly one thread for as long as it lives: its
// tasks use a OneThreadSerial instead of a strand.
void mark_run_by_one_thread(boost::asio::io_context& context);

template <class Plain>
struct TaskCore {
    boost::asio::strand<Plain> strand;
    std::optional<TaskId> id;
    // Set on a context one thread runs: the functions go here, not to the strand.
    std::shared_ptr<OneThreadSerial> serial;
};

}  // namespace detail

// `Inner` is the strand the task's functions run on, `asio::strand<Base>`.
template <class Inner>
class TaskExecutor {
    using Base = typename Inner::inner_executor_type;
    using Plain = detail::plain_executor_t<Base>;
    using Core = detail::TaskCore<Plain>;

public:
    TaskExecutor(const Inner& inner, std::optional<TaskId> id,
                 std::shared_ptr<detail::OneThreadSerial> serial = nullptr)
        : core_(std::make_shared<const Core>(Core{detail::plain(inner), id, std::move(serial)})),
          base_(inner.get_inner_executor()) {}
    TaskExecutor(const TaskExecutor&) noexcept = default;
    TaskExecutor(TaskExecutor&&) noexcept = default;
    TaskExecutor& operator=(const TaskExecutor&) noexcept = default;
    TaskExecutor& operator=(TaskExecutor&&) noexcept = default;

    template <class F>
    void execute(F&& f) const {
        if (detail::OneThreadSerial* serial = core_->serial.get()) {
            const bool never =
                boost::asio::query(base_, boost::asio::execution::blocking) == boost::asio::execution::blocking.never;
            const auto entry = serial->enter(never);
            if (entry == detail::OneThreadSerial::Entry::entered) {
                Left left{serial};
                // As a strand runs a function inline: from a copy of it.
                std::decay_t<F> fn(std::forward<F>(f));
                TaskIdScope scope(core_->id);
                std::move(fn)();
                return;
            }
            serial->queue(
                [id = core_->id, fn = std::forward<F>(f)]() mutable {
                    TaskIdScope scope(id);
                    std::move(fn)();
                },
                entry);
            return;
        }
        inner().execute([id = core_->id, fn = std::forward<F>(f)]() mutable {
            TaskIdScope scope(id);
            std::move(fn)();
        });
    }

    template <class Property>
        requires boost::asio::can_query<const Base&, const Property&>::value
    decltype(auto) query(const Property& p) const noexcept(
        boost::asio::is_nothrow_query<const Base&, const Property&>::value) {
        return boost::asio::query(base_, p);
    }

    template <class Property>
        requires boost::asio::can_require<const Base&, const Property&>::value
    auto require(const Property& p) const {
        return with_base(boost::asio::require(base_, p));
    }

    template <class Property>
        requires boost::asio::can_prefer<const Base&, const Property&>::value
    auto prefer(const Property& p) const {
        return with_base(boost::asio::prefer(base_, p));
    }

    // As for strands, the same queue is the same executor, whatever the
    // properties (of one type) that it was asked for; and the same task.
    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.core_ == b.core_ || (a.core_->strand == b.core_->strand && a.core_->id == b.core_->id);
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

    std::optional<TaskId> task_id() const noexcept { return core_->id; }
    // The strand with this executor's properties. On a context one thread
    // runs, the task's functions do not go through it (see above): it only
    // names the task's queue there.
    Inner inner() const noexcept {
        return boost::asio::require(core_->strand, detail::with_inner_executor<Plain, Base>{base_});
    }
    // The strand with the default properties (untracked, possibly blocking).
    const boost::asio::strand<Plain>& plain_strand() const noexcept { return core_->strand; }
    // What runs the task's functions on a context one thread runs; null elsewhere.
    const std::shared_ptr<detail::OneThreadSerial>& serial() const noexcept { return core_->serial; }
    // One of the task's functions (or of a task sharing its strand) runs on this thread.
    bool running_in_this_thread() const noexcept {
        return core_->serial ? core_->serial->running_in_this_thread() : core_->strand.running_in_this_thread();
    }

private:
    template <class>
    friend class TaskExecutor;

    TaskExecutor(std::shared_ptr<const Core> core, Base base) noexcept : core_(std::move(core)), base_(std::move(base)) {}

    template <class NextBase>
    TaskExecutor<boost::asio::strand<std::decay_t<NextBase>>> with_base(NextBase&& next) const noexcept {
        using Next = TaskExecutor<boost::asio::strand<std::decay_t<NextBase>>>;
        static_assert(std::is_same_v<typename Next::Core, Core>, "a property changed the task's core");
        return Next(core_, std::forward<NextBase>(next));
    }

    // Leaves the serial however the function ends.
    struct Left {
        detail::OneThreadSerial* serial;
        ~Left() { serial->leave(); }
    };

    std::shared_ptr<const Core> core_;
    Base base_;
};

// Every conversion to `any_io_executor` (one per asynchronous operation)
// keeps a task's executor in place, without an allocation. (A thread pool's
// executor is twice the size of an io_context's: the rare task on a pool
// still pays one.)
static_assert(sizeof(TaskExecutor<boost::asio::strand<boost::asio::io_context::executor_type>>) <=
                  sizeof(boost::asio::any_io_executor::object_type) &&
              alignof(TaskExecutor<boost::asio::strand<boost::asio::io_context::executor_type>>) <=
                  alignof(boost::asio::any_io_executor::object_type));
static_assert(std::is_nothrow_copy_constructible_v<
              TaskExecutor<boost::asio::strand<boost::asio::io_context::executor_type>>>);

// A new strand on the io_context (or thread pool) behind `ex`, for state that
// several tasks share (a gRPC channel, a connection). Taken from the context
// rather than nested in `ex`: a task's own executor is a strand too, and a
// strand inside it would tie the shared state to that one task.
boost::asio::any_io_executor fresh_strand(const boost::asio::any_io_executor& ex);

namespace detail {

// A fresh strand on the io_context (or thread pool) behind `ex`, wrapped so that
// its functions run under `id`. Going back to the context avoids nesting a new
// task inside the strand of the task that spawned it.
boost::asio::any_io_executor make_task_executor(const boost::asio::any_io_executor& ex,
                                                std::optional<TaskId> id);

// The strand of `ex` (a task's executor) wrapped so that its functions run
// under `id`; for another executor, a strand nested in it.
boost::asio::any_io_executor task_executor_on_strand_of(const boost::asio::any_io_executor& ex,
                                                        std::optional<TaskId> id);

}  // namespace detail
}  // namespace velder::runtime
