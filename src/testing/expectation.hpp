#pragma once
// One configured response for one operation of one double: a matcher, a
// call-count range, an optional place in a sequence and a result function.
// Every setter returns the expectation so that settings chain:
//
//   mock.expect_fetch().with(eq("key")).times(1).returns(42);
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "testing/abort.hpp"
#include "testing/predicates.hpp"
#include "testing/sequence.hpp"
#include "testing/unique_function.hpp"

namespace velder::testing {

// The double's type name and the operation's name, as texts show them.
struct MethodNames {
    std::string_view mock;
    std::string_view op;
};

inline constexpr std::uint64_t kUnboundedCalls = std::numeric_limits<std::uint64_t>::max();

template <class Sig>
class Expectation;

template <class R, class... Args>
class Expectation<R(Args...)> {
public:
    // Matchers see every argument by const reference.
    using Matcher = UniqueFunction<bool(const std::remove_cvref_t<Args>&...)>;
    // Result functions get the arguments themselves: handed-over (by-value)
    // arguments are moved in, references stay references.
    using Result = UniqueFunction<R(Args...)>;

    explicit Expectation(MethodNames names) : names_(names) {}
    Expectation(const Expectation&) = delete;
    Expectation& operator=(const Expectation&) = delete;

    // ---- matcher (default: any) ----

    Expectation& any_args() {
        set_matcher("<anything>", Matcher{}, false);
        return *this;
    }

    // A predicate over all the arguments.
    template <class F>
    Expectation& when(F predicate) {
        set_matcher("<function>", Matcher(std::move(predicate)), false);
        return *this;
    }

    // As `when`, usable only on the thread that sets it.
    template <class F>
    Expectation& when_on_this_thread(F predicate) {
        set_matcher("<single threaded function>", Matcher(std::move(predicate)), true);
        return *this;
    }

    // One predicate per argument, in order (see predicates.hpp); a plain value
    // means "equal to it", a plain callable is a predicate with text
    // "<function>". Every predicate runs on each try, also after a refusal.
    template <class... Ps>
    Expectation& with(Ps&&... predicates) {
        static_assert(sizeof...(Ps) == sizeof...(Args), "with() takes one predicate per argument");
        auto tests = std::make_tuple(
            predicate_detail::to_predicate<std::remove_cvref_t<Args>>(std::forward<Ps>(predicates))...);
        std::string text;
        std::apply(
            [&text](const auto&... p) {
                bool first = true;
                ((text += first ? "" : ", ", first = false, text += p.text), ...);
                (void)first;
            },
            tests);
        Matcher matcher([tests = std::move(tests)](const std::remove_cvref_t<Args>&... args) mutable {
            return std::apply(
                [&args...](auto&... p) {
                    const bool results[] = {static_cast<bool>(p.test(args))..., true};
                    for (bool accepted : results) {
                        if (!accepted) return false;
                    }
                    return true;
                },
                tests);
        });
        set_matcher(std::move(text), std::move(matcher), false);
        return *this;
    }

    // ---- call-count range [minimum, end) (default: any number) ----

    Expectation& times(std::uint64_t n) { return times_between(n, n); }
    Expectation& once() { return times(1); }
    Expectation& never() { return times(0); }
    Expectation& at_least(std::uint64_t n) { return times_in(n, kUnboundedCalls); }
    Expectation& at_most(std::uint64_t n) { return times_between(0, n); }

    // Half-open [first, end); "Backwards range" unless first < end.
    Expectation& times_in(std::uint64_t first, std::uint64_t end) {
        if (!(first < end)) abort_mock("Backwards range");
        min_ = first;
        end_ = end;
        return *this;
    }

    // Inclusive [first, last]; "Backwards range" when last < first.
    Expectation& times_between(std::uint64_t first, std::uint64_t last) {
        if (last < first) abort_mock("Backwards range");
        return times_in(first, last == kUnboundedCalls ? last : last + 1);
    }

    // Takes the sequence's next number; only for an exact count. Joining
    // again replaces the earlier membership.
    Expectation& in_sequence(const Sequence& sequence) {
        if (end_ - min_ != 1) abort_mock("Only Expectations with an exact call count have sequences");
        sequence_number_ = sequence.state()->next_number.fetch_add(1);
        sequence_ = sequence.state();
        return *this;
    }

    // ---- result function (default: none, so a call that reaches it aborts) ----

    // Runs on every call. F takes the call's arguments, or none at all.
    template <class F>
    Expectation& will(F f) {
        set_result(ResultKind::repeatable, adapt(std::move(f)), false);
        return *this;
    }

    // Runs for one call only; a second call that reaches it aborts.
    template <class F>
    Expectation& will_once(F f) {
        set_result(ResultKind::once, adapt(std::move(f)), false);
        return *this;
    }

    template <class F>
    Expectation& will_on_this_thread(F f) {
        set_result(ResultKind::repeatable, adapt(std::move(f)), true);
        return *this;
    }

    template <class F>
    Expectation& will_once_on_this_thread(F f) {
        set_result(ResultKind::once, adapt(std::move(f)), true);
        return *this;
    }

    // A copy of `value` for every call.
    template <class V>
        requires(!std::is_void_v<R>)
    Expectation& returns(V value) {
        return will([value = std::move(value)]() -> R { return value; });
    }

    // For operations without a value: answers every call with nothing.
    Expectation& returns()
        requires std::is_void_v<R>
    {
        return will([] {});
    }

    // `value` itself, once (for move-only results).
    template <class V>
        requires(!std::is_void_v<R>)
    Expectation& returns_once(V value) {
        return will_once([value = std::move(value)]() mutable -> R { return std::move(value); });
    }

    // ---- used by the double ----

    std::string heading() const {
        std::lock_guard lock(matcher_mutex_);
        return heading_locked();
    }

    bool accepts(const std::remove_cvref_t<Args>&... args) {
        std::lock_guard lock(matcher_mutex_);
        if (matcher_thread_ && *matcher_thread_ != std::this_thread::get_id()) {
            abort_mock(heading_locked() + ": thread-bound value (its matcher) reached from another thread");
        }
        return !matcher_ || static_cast<bool>(matcher_(args...));
    }

    // Below its maximum: at least one more call stays within the range.
    bool below_maximum() const { return count_.load() < end_ - 1; }

    // Counts the call, checks the range and the sequence, then answers it.
    R answer(const std::string& call_text, Args&&... args) {
        const std::uint64_t count = count_.fetch_add(1) + 1;
        if (count >= end_) {
            if (end_ == 1) abort_mock(heading() + " should not have been called");
            abort_mock(heading() + " called " + std::to_string(count) +
                       " times which is more than the expected " + std::to_string(end_ - 1));
        }
        if (sequence_) {
            const std::uint64_t position = sequence_->position.load();
            if (position != sequence_number_) {
                abort_mock(call_text + ": Method sequence violation (expectation number " +
                           std::to_string(sequence_number_) + ", sequence position " +
                           std::to_string(position) + ")");
            }
            if (count >= min_ && sequence_->position.fetch_add(1) != sequence_number_) {
                abort_mock("Method sequence violation.  Was an already-satisfied method called another time?");
            }
        }
        std::lock_guard lock(result_mutex_);
        // An abort while the result function is in use leaves it unusable.
        if (result_unusable_) {
            abort_mock(heading() + " cannot answer: an earlier abort left its result function unusable");
        }
        try {
            if (result_kind_ == ResultKind::none) {
                abort_mock(heading() + " has no result function, so no default result is available");
            }
            if (result_kind_ == ResultKind::used) abort_mock(heading() + " called twice, but it returns by move");
            if (result_thread_ && *result_thread_ != std::this_thread::get_id()) {
                abort_mock(heading() + ": thread-bound value (its result function) reached from another thread");
            }
            if (result_kind_ == ResultKind::once) {
                result_kind_ = ResultKind::used;
                Result once = std::move(result_);
                return once(std::forward<Args>(args)...);
            }
            return result_(std::forward<Args>(args)...);
        } catch (...) {
            result_unusable_ = true;
            throw;
        }
    }

    // The drop-time verdict: a failure text, or nothing when the count fits.
    std::optional<std::string> drop_failure() const {
        const std::uint64_t count = count_.load();
        if (count < min_) {
            return heading() + " called " + std::to_string(count) + " time(s) which is fewer than expected " +
                   std::to_string(min_);
        }
        if (count >= end_) {
            return heading() + " called " + std::to_string(count) + " time(s) which is more than expected " +
                   std::to_string(end_ - 1);
        }
        return std::nullopt;
    }

private:
    enum class ResultKind { none, repeatable, once, used };

    std::string heading_locked() const {
        std::string text(names_.mock);
        text += "::";
        text += names_.op;
        text += ": Expectation(";
        text += matcher_text_;
        text += ')';
        return text;
    }

    void set_matcher(std::string text, Matcher matcher, bool thread_bound) {
        std::lock_guard lock(matcher_mutex_);
        matcher_text_ = std::move(text);
        matcher_ = std::move(matcher);
        matcher_thread_.reset();
        if (thread_bound) matcher_thread_ = std::this_thread::get_id();
    }

    template <class F>
    static Result adapt(F f) {
        if constexpr (std::is_invocable_v<F&, Args&&...>) {
            return Result(std::move(f));
        } else {
            static_assert(std::is_invocable_v<F&>, "a result function takes the call's arguments, or none");
            return Result([f = std::move(f)](Args&&...) mutable -> R { return f(); });
        }
    }

    void set_result(ResultKind kind, Result result, bool thread_bound) {
        std::lock_guard lock(result_mutex_);
        result_kind_ = kind;
        result_ = std::move(result);
        result_thread_.reset();
        if (thread_bound) result_thread_ = std::this_thread::get_id();
    }

    const MethodNames names_;

    mutable std::mutex matcher_mutex_;
    std::string matcher_text_ = "<anything>";
    Matcher matcher_;  // empty: accepts every call
    std::optional<std::thread::id> matcher_thread_;

    std::uint64_t min_ = 0;
    std::uint64_t end_ = kUnboundedCalls;
    std::atomic<std::uint64_t> count_{0};

    std::shared_ptr<sequence_detail::State> sequence_;
    std::uint64_t sequence_number_ = 0;

    std::mutex result_mutex_;
    ResultKind result_kind_ = ResultKind::none;
    Result result_;
    std::optional<std::thread::id> result_thread_;
    bool result_unusable_ = false;
};

}  // namespace velder::testing
