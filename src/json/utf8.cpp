#include "json/utf8.hpp"

namespace velder::json {

namespace {

// What a lead byte promises: the sequence's length (0: the byte cannot
// begin one) and the allowed range of the second byte, which narrows at
// the edges (Unicode Table 3-7); later bytes are plain continuation bytes.
struct Lead {
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
};

Lead lead_of(unsigned char lead) noexcept {
    Lead l;
    if (lead >= 0xC2 && lead <= 0xDF) {
        l.length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        l.length = 3;
        if (lead == 0xE0) l.low = 0xA0;   // overlong
        if (lead == 0xED) l.high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        l.length = 4;
        if (lead == 0xF0) l.low = 0x90;   // overlong
        if (lead == 0xF4) l.high = 0x8F;  // above U+10FFFF
    }
    return l;
}

// How many bytes from the start fit the sequence the lead byte begins
// (the lead included), stopping at the first that does not.
std::size_t fitting_prefix(std::string_view bytes, const Lead& l) noexcept {
    std::size_t i = 1;
    for (; i < l.length && i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const unsigned char low = i == 1 ? l.low : 0x80;
        const unsigned char high = i == 1 ? l.high : 0xBF;
        if (b < low || b > high) break;
    }
    return i;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) noexcept {
    if (bytes.empty()) return 0;
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return 1;
    const Lead l = lead_of(lead);
    if (l.length == 0) return 0;
    return fitting_prefix(bytes, l) == l.length ? l.length : 0;
}

std::size_t utf8_ill_formed_length(std::string_view bytes) noexcept {
    if (bytes.empty()) return 0;
    const Lead l = lead_of(static_cast<unsigned char>(bytes[0]));
    if (l.length == 0) return 1;
    return fitting_prefix(bytes, l);
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (const std::size_t n = utf8_sequence_length(text); n != 0) {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        } else {
            out += kReplacementCharacter;
            text.remove_prefix(utf8_ill_formed_length(text));
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t n = utf8_sequence_length(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace velder::json
