#pragma once
// Debug forms of call arguments, as call texts show them: texts quoted with
// escapes, numbers in decimal, lists in brackets, optionals as None/Some(..),
// durations as 1.5s/250ms, and "?" for a type that has no debug form.
//
// A type gets a debug form in one of two ways (checked in this order):
//   - a specialisation `velder::testing::DebugForm<T>` with
//     `static std::string print(const T&)` (for types in foreign namespaces);
//   - a free function `std::string debug_form(const T&)` found by ADL.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace velder::testing {

template <class T>
struct DebugForm;

// "text" with \" \\ \t \r \n \0 escaped, other control characters as \u{..}.
void append_quoted(std::string& out, std::string_view text);
std::string quoted_text(std::string_view text);
// 'c', escaped like a text (a single quote escaped, a double quote not).
void append_char(std::string& out, char c);
// The largest of s, ms, µs, ns in which the duration is at least one, with
// the fraction's trailing zeros dropped: 5s, 1.5s, 250ms, 0ns.
void append_duration(std::string& out, std::chrono::nanoseconds duration);
// Shortest round-trip form, with ".0" for whole numbers: 1.0, 0.25.
void append_floating(std::string& out, double value);

namespace debug_detail {

void debug_form() = delete;  // leaves only ADL for the check below

template <class T>
concept HasAdlDebugForm = requires(const T& value) {
    { debug_form(value) } -> std::convertible_to<std::string>;
};

template <class T>
std::string adl_debug_form(const T& value) {
    return debug_form(value);
}

template <class T>
concept HasDebugFormSpecialization = requires(const T& value) {
    { DebugForm<T>::print(value) } -> std::convertible_to<std::string>;
};

template <class T>
inline constexpr bool is_duration = false;
template <class Rep, class Period>
inline constexpr bool is_duration<std::chrono::duration<Rep, Period>> = true;

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_owning_pointer = false;
template <class T>
inline constexpr bool is_owning_pointer<std::shared_ptr<T>> = true;
template <class T, class D>
inline constexpr bool is_owning_pointer<std::unique_ptr<T, D>> = true;

template <class T>
concept MapLike = std::ranges::input_range<const T> && requires {
    typename T::key_type;
    typename T::mapped_type;
};

template <class T>
concept TupleLike = requires { std::tuple_size<T>::value; };

}  // namespace debug_detail

template <class T>
void append_debug(std::string& out, const T& value);

template <class T>
std::string debug_text(const T& value) {
    std::string out;
    append_debug(out, value);
    return out;
}

template <class T>
void append_debug(std::string& out, const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (debug_detail::HasDebugFormSpecialization<U>) {
        out += DebugForm<U>::print(value);
    } else if constexpr (debug_detail::HasAdlDebugForm<U>) {
        out += debug_detail::adl_debug_form(value);
    } else if constexpr (std::is_same_v<U, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<U, char>) {
        append_char(out, value);
    } else if constexpr (std::is_same_v<U, std::byte>) {
        out += std::to_string(std::to_integer<unsigned>(value));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        out += std::to_string(static_cast<long long>(value));
    } else if constexpr (std::is_integral_v<U>) {
        out += std::to_string(static_cast<unsigned long long>(value));
    } else if constexpr (std::is_floating_point_v<U>) {
        append_floating(out, static_cast<double>(value));
    } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
        append_quoted(out, value.string());
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        if constexpr (std::is_pointer_v<U>) {
            if (value == nullptr) {
                out += '?';
                return;
            }
        }
        append_quoted(out, std::string_view(value));
    } else if constexpr (debug_detail::is_duration<U>) {
        append_duration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(value));
    } else if constexpr (debug_detail::is_optional<U>) {
        if (!value) {
            out += "None";
        } else {
            out += "Some(";
            append_debug(out, *value);
            out += ')';
        }
    } else if constexpr (debug_detail::is_owning_pointer<U>) {
        // A handle prints as what it points to, as long as that has a form.
        if (value) {
            append_debug(out, *value);
        } else {
            out += '?';
        }
    } else if constexpr (debug_detail::MapLike<U>) {
        out += '{';
        bool first = true;
        for (const auto& [key, mapped] : value) {
            if (!first) out += ", ";
            first = false;
            append_debug(out, key);
            out += ": ";
            append_debug(out, mapped);
        }
        out += '}';
    } else if constexpr (std::ranges::input_range<const U>) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            append_debug(out, item);
        }
        out += ']';
    } else if constexpr (debug_detail::TupleLike<U>) {
        out += '(';
        std::apply(
            [&out](const auto&... items) {
                bool first = true;
                ((out += first ? "" : ", ", first = false, append_debug(out, items)), ...);
                (void)first;
            },
            value);
        out += ')';
    } else {
        out += '?';
    }
}

}  // namespace velder::testing
