#include "json/number.hpp"

#include <charconv>
#include <cmath>

namespace velder::json {

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool is_number_text(std::string_view t) noexcept {
    std::size_t i = 0, n = t.size();
    if (i < n && t[i] == '-') ++i;
    if (i >= n) return false;
    if (t[i] == '0') {
        ++i;
    } else if (digit(t[i])) {
        while (i < n && digit(t[i])) ++i;
    } else {
        return false;
    }
    if (i < n && t[i] == '.') {
        ++i;
        if (i >= n || !digit(t[i])) return false;
        while (i < n && digit(t[i])) ++i;
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        if (i >= n || !digit(t[i])) return false;
        while (i < n && digit(t[i])) ++i;
    }
    return i == n;
}

bool is_integer_text(std::string_view t) noexcept {
    return is_number_text(t) && t.find_first_of(".eE") == std::string_view::npos;
}

std::optional<std::int64_t> integer_text_to_i64(std::string_view t) noexcept {
    if (!is_integer_text(t)) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> integer_text_to_u64(std::string_view t) noexcept {
    if (!is_integer_text(t) || t[0] == '-') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<double> number_text_to_double(std::string_view t) noexcept {
    if (!is_number_text(t)) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::string> format_double(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return std::nullopt;
    std::string s(buf, p);
    auto e = s.find('e');
    if (e == std::string::npos) {
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    // to_chars writes "1e+21" and "1e-07": drop the plus sign and the padding zeros.
    std::string mantissa = s.substr(0, e);
    std::string_view exp(s);
    exp.remove_prefix(e + 1);
    bool negative = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
        negative = exp[0] == '-';
        exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    return mantissa + "e" + (negative ? "-" : "") + std::string(exp);
}

}  // namespace velder::json
