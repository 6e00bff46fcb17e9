#pragma once
// One operation of a double: its expectation list, and how a call is
// matched, counted and answered.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "testing/abort.hpp"
#include "testing/debug_form.hpp"
#include "testing/expectation.hpp"
#include "testing/mock_registry.hpp"

namespace velder::testing {

template <class Sig>
class MockMethod;

template <class R, class... Args>
class MockMethod<R(Args...)> : private mock_detail::ExpectationList {
public:
    using expectation_type = Expectation<R(Args...)>;
    using call_result = R;

    MockMethod(MockRegistry& registry, std::string_view op) : registry_(registry), names_{registry.type_name(), op} {
        registry.add(*this);
    }
    ~MockMethod() { registry_.verify_on_drop(); }
    MockMethod(const MockMethod&) = delete;
    MockMethod& operator=(const MockMethod&) = delete;

    // Appends an expectation with the defaults. Needs exclusive access.
    expectation_type& expect() {
        expectations_.push_back(std::make_unique<expectation_type>(names_));
        return *expectations_.back();
    }

    // Answers a call now: select, count, check, run the result function.
    R call(Args... args) const {
        std::string text = call_text(args...);
        expectation_type* selected = select(args...);
        if (selected == nullptr) abort_mock(text + ": No matching expectation found");
        return selected->answer(text, std::forward<Args>(args)...);
    }

    // "Mock::op(arg, arg)", each argument in its debug form.
    std::string call_text(const std::remove_cvref_t<Args>&... args) const {
        std::string text(names_.mock);
        text += "::";
        text += names_.op;
        text += '(';
        bool first = true;
        ((text += first ? "" : ", ", first = false, append_debug(text, args)), ...);
        (void)first;
        text += ')';
        return text;
    }

    void checkpoint() override {
        auto list = std::move(expectations_);
        expectations_.clear();
        std::optional<std::string> failure;
        if (std::uncaught_exceptions() == 0) {
            for (const auto& expectation : list) {
                failure = expectation->drop_failure();
                if (failure) break;
            }
        }
        list.clear();
        if (failure) abort_mock(*failure);
    }

private:
    std::optional<std::string> drop_failure() const override {
        for (const auto& expectation : expectations_) {
            if (auto failure = expectation->drop_failure()) return failure;
        }
        return std::nullopt;
    }

    // A lone expectation is selected even past its maximum, so that the
    // over-call abort names it; otherwise the oldest acceptable one below
    // its maximum.
    expectation_type* select(const std::remove_cvref_t<Args>&... args) const {
        if (expectations_.size() == 1) {
            return expectations_.front()->accepts(args...) ? expectations_.front().get() : nullptr;
        }
        for (const auto& expectation : expectations_) {
            if (expectation->accepts(args...) && expectation->below_maximum()) return expectation.get();
        }
        return nullptr;
    }

    MockRegistry& registry_;
    const MethodNames names_;
    std::vector<std::unique_ptr<expectation_type>> expectations_;
};

}  // namespace velder::testing
