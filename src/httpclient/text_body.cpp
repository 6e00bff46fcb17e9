#include "httpclient/text_body.hpp"

#include <algorithm>

#include "httpclient/header_list.hpp"
#include "httpclient/text_encoding.hpp"

namespace velder::httpclient {

namespace {

bool is_tchar(char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool done() const noexcept { return pos_ == s_.size(); }
    char peek() const noexcept { return done() ? '\0' : s_[pos_]; }
    bool take(char c) noexcept {
        if (done() || s_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    void skip_ows() noexcept {
        while (!done() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }
    std::string_view token() noexcept {
        const auto start = pos_;
        while (!done() && is_tchar(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }
    std::optional<std::string> quoted() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (!done()) {
            const char c = s_[pos_++];
            if (c == '"') return out;
            if (c == '\\') {
                if (done()) return std::nullopt;
                out += s_[pos_++];
            } else {
                out += c;
            }
        }
        return std::nullopt;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> content_type_charset(std::string_view content_type) {
    const bool printable = std::all_of(content_type.begin(), content_type.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (!printable) return std::nullopt;
    Cursor in(content_type);
    in.skip_ows();
    if (in.token().empty() || !in.take('/') || in.token().empty()) return std::nullopt;
    std::optional<std::string> charset;
    for (;;) {
        in.skip_ows();
        if (in.done()) break;
        if (!in.take(';')) return std::nullopt;
        in.skip_ows();
        if (in.done()) break;
        const auto name = in.token();
        if (name.empty() || !in.take('=')) return std::nullopt;
        std::optional<std::string> value;
        if (in.peek() == '"') {
            value = in.quoted();
        } else if (auto t = in.token(); !t.empty()) {
            value = std::string(t);
        }
        if (!value) return std::nullopt;
        if (!charset && header_name_equals(name, "charset")) charset = std::move(value);
    }
    return charset;
}

std::string decode_body_text(std::optional<std::string_view> content_type, std::string_view body) {
    TextEncoding encoding = TextEncoding::Utf8;
    if (content_type) {
        if (auto charset = content_type_charset(*content_type)) {
            encoding = encoding_for_label(*charset).value_or(TextEncoding::Utf8);
        }
    }
    if (body.starts_with("\xEF\xBB\xBF")) {
        encoding = TextEncoding::Utf8;
        body.remove_prefix(3);
    } else if (body.starts_with("\xFF\xFE")) {
        encoding = TextEncoding::Utf16Le;
        body.remove_prefix(2);
    } else if (body.starts_with("\xFE\xFF")) {
        encoding = TextEncoding::Utf16Be;
        body.remove_prefix(2);
    }
    return decode_bytes(encoding, body);
}

}  // namespace velder::httpclient
