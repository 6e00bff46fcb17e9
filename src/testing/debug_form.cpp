#include "testing/debug_form.hpp"

#include <charconv>
#include <cstdio>

namespace velder::testing {
namespace {

void append_unicode_escape(std::string& out, unsigned code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
    out += buffer;
}

// Escapes shared by texts and characters; returns false for a byte that
// needs no escape.
bool append_escape(std::string& out, unsigned char byte) {
    switch (byte) {
        case '\\': out += "\\\\"; return true;
        case '\t': out += "\\t"; return true;
        case '\r': out += "\\r"; return true;
        case '\n': out += "\\n"; return true;
        case '\0': out += "\\0"; return true;
        default: break;
    }
    if (byte < 0x20 || byte == 0x7f) {
        append_unicode_escape(out, byte);
        return true;
    }
    return false;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"') {
            out += "\\\"";
        } else if (byte == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 control characters (U+0080..U+009F) are not printable either.
            append_unicode_escape(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else if (!append_escape(out, byte)) {
            out += text[i];
        }
    }
    out += '"';
}

std::string quoted_text(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

void append_char(std::string& out, char c) {
    out += '\'';
    if (c == '\'') {
        out += "\\'";
    } else if (!append_escape(out, static_cast<unsigned char>(c))) {
        out += c;
    }
    out += '\'';
}

void append_duration(std::string& out, std::chrono::nanoseconds duration) {
    auto count = duration.count();
    unsigned long long ns;
    if (count < 0) {
        out += '-';
        ns = 0ULL - static_cast<unsigned long long>(count);
    } else {
        ns = static_cast<unsigned long long>(count);
    }
    struct Unit {
        unsigned long long size;
        int digits;
        const char* name;
    };
    static constexpr Unit units[] = {
        {1'000'000'000ULL, 9, "s"}, {1'000'000ULL, 6, "ms"}, {1'000ULL, 3, "\u00b5s"}, {1ULL, 0, "ns"}};
    for (const Unit& unit : units) {
        if (ns < unit.size && unit.size != 1) continue;
        out += std::to_string(ns / unit.size);
        if (unit.digits > 0) {
            std::string fraction = std::to_string(ns % unit.size);
            fraction.insert(0, static_cast<std::size_t>(unit.digits) - fraction.size(), '0');
            while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
            if (!fraction.empty()) out += '.' + fraction;
        }
        out += unit.name;
        return;
    }
}

void append_floating(std::string& out, double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out += text;
    if (text.find_first_of(".eni") == std::string_view::npos) out += ".0";
}

}  // namespace velder::testing
