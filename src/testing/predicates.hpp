#pragma once
// Argument predicates for an expectation's argument-predicate matcher: one per
// argument, each with a text of its own (the matcher text joins them).
//
//   expect_resolve().with(eq("example.com:443"));
//   expect_get_commands().with(anything(), ge(60));
//   expect_queue_event().with(pred("mentions deny", [](const std::string& e) { ... }));
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "testing/debug_form.hpp"

namespace velder::testing {

template <class F>
struct ArgPredicate {
    std::string text;
    F test;  // bool(const Arg&)
};

template <class T>
inline constexpr bool is_arg_predicate = false;
template <class F>
inline constexpr bool is_arg_predicate<ArgPredicate<F>> = true;

template <class F>
ArgPredicate<F> pred(std::string text, F test) {
    return {std::move(text), std::move(test)};
}

template <class F>
ArgPredicate<F> pred(F test) {
    return {"<function>", std::move(test)};
}

namespace predicate_detail {

// Integers of different signedness compare by value (and without
// -Wsign-compare) as std::cmp_* does; everything else uses its operators.
template <class T>
inline constexpr bool plain_integer =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

template <class A, class B>
bool equal(const A& a, const B& b) {
    if constexpr (plain_integer<A> && plain_integer<B>) {
        return std::cmp_equal(a, b);
    } else {
        return a == b;
    }
}

template <class A, class B>
bool less(const A& a, const B& b) {
    if constexpr (plain_integer<A> && plain_integer<B>) {
        return std::cmp_less(a, b);
    } else {
        return a < b;
    }
}

}  // namespace predicate_detail

inline auto anything() {
    return pred("anything", [](const auto&) { return true; });
}

template <class V>
auto eq(V expected) {
    std::string text = "== " + debug_text(expected);
    return pred(std::move(text), [expected = std::move(expected)](const auto& actual) {
        return predicate_detail::equal(actual, expected);
    });
}

template <class V>
auto ne(V expected) {
    std::string text = "!= " + debug_text(expected);
    return pred(std::move(text), [expected = std::move(expected)](const auto& actual) {
        return !predicate_detail::equal(actual, expected);
    });
}

template <class V>
auto lt(V bound) {
    std::string text = "< " + debug_text(bound);
    return pred(std::move(text), [bound = std::move(bound)](const auto& actual) {
        return predicate_detail::less(actual, bound);
    });
}

template <class V>
auto le(V bound) {
    std::string text = "<= " + debug_text(bound);
    return pred(std::move(text), [bound = std::move(bound)](const auto& actual) {
        return !predicate_detail::less(bound, actual);
    });
}

template <class V>
auto gt(V bound) {
    std::string text = "> " + debug_text(bound);
    return pred(std::move(text), [bound = std::move(bound)](const auto& actual) {
        return predicate_detail::less(bound, actual);
    });
}

template <class V>
auto ge(V bound) {
    std::string text = ">= " + debug_text(bound);
    return pred(std::move(text), [bound = std::move(bound)](const auto& actual) {
        return !predicate_detail::less(actual, bound);
    });
}

// For text arguments (anything that converts to std::string_view).
inline auto contains(std::string needle) {
    std::string text = "contains " + quoted_text(needle);
    return pred(std::move(text), [needle = std::move(needle)](const auto& actual) {
        return std::string_view(actual).find(needle) != std::string_view::npos;
    });
}

namespace predicate_detail {

// What `with` accepts per argument: a predicate, a plain callable over the
// argument ("<function>"), or a value the argument must equal.
template <class Arg, class P>
auto to_predicate(P&& p) {
    using D = std::remove_cvref_t<P>;
    if constexpr (is_arg_predicate<D>) {
        return D(std::forward<P>(p));
    } else if constexpr (std::is_invocable_r_v<bool, D&, const Arg&>) {
        return pred(D(std::forward<P>(p)));
    } else {
        return eq(std::decay_t<P>(std::forward<P>(p)));
    }
}

}  // namespace predicate_detail

}  // namespace velder::testing
