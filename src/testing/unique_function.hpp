#pragma once
// A move-only callable wrapper (std::move_only_function is C++23). Result
// functions may own move-only values, such as a stream they hand back once.
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace velder::testing {

template <class Sig>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
public:
    UniqueFunction() = default;

    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> &&
                 std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
    UniqueFunction(F&& f)  // NOLINT(google-explicit-constructor): a wrapper
        : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }

    R operator()(Args... args) { return impl_->invoke(std::forward<Args>(args)...); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual R invoke(Args&&... args) = 0;
    };

    template <class F>
    struct Impl final : Base {
        explicit Impl(F&& f) : fn(std::move(f)) {}
        explicit Impl(const F& f) : fn(f) {}
        R invoke(Args&&... args) override {
            if constexpr (std::is_void_v<R>) {
                std::invoke(fn, std::forward<Args>(args)...);
            } else {
                return std::invoke(fn, std::forward<Args>(args)...);
            }
        }
        F fn;
    };

    std::unique_ptr<Base> impl_;
};

}  // namespace velder::testing
