#include "http/transfer_coding.hpp"

#include <algorithm>
#include <array>

namespace velder::http {

namespace {

bool is_tchar(char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

// qdtext and the second byte of a quoted-pair: HTAB, SP, visible ASCII and
// obs-text.
bool is_quoted_char(char c) noexcept {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || b == ' ' || (b >= 0x21 && b != 0x7F);
}

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    bool at_end() const noexcept { return at_ == s_.size(); }
    char peek() const noexcept { return s_[at_]; }
    std::size_t at() const noexcept { return at_; }
    std::string_view since(std::size_t from) const noexcept { return s_.substr(from, at_ - from); }
    void skip() noexcept { ++at_; }
    void skip_ows() noexcept {
        while (!at_end() && is_ows(peek())) ++at_;
    }
    bool take(char c) noexcept {
        if (at_end() || peek() != c) return false;
        ++at_;
        return true;
    }
    bool token() noexcept {
        const auto from = at_;
        while (!at_end() && is_tchar(peek())) ++at_;
        return at_ > from;
    }
    bool quoted_string() noexcept {
        if (!take('"')) return false;
        while (!at_end()) {
            const char c = peek();
            ++at_;
            if (c == '"') return true;
            if (c == '\\') {
                if (at_end() || !is_quoted_char(peek())) return false;
                ++at_;
            } else if (!is_quoted_char(c)) {
                return false;
            }
        }
        return false;
    }

private:
    std::string_view s_;
    std::size_t at_ = 0;
};

// transfer-coding = token *( OWS ";" OWS transfer-parameter )
// transfer-parameter = token BWS "=" BWS ( token / quoted-string )
bool read_coding(Reader& r, TransferCoding& out) {
    const auto from = r.at();
    if (!r.token()) return false;
    out.name.clear();
    for (const char c : r.since(from)) out.name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    auto end = r.at();
    for (;;) {
        r.skip_ows();
        if (!r.take(';')) break;
        r.skip_ows();
        if (!r.token()) return false;
        r.skip_ows();
        if (!r.take('=')) return false;
        r.skip_ows();
        if (!r.at_end() && r.peek() == '"' ? !r.quoted_string() : !r.token()) return false;
        end = r.at();
    }
    out.text = std::string(r.since(from).substr(0, end - from));
    return true;
}

// #transfer-coding, empty elements allowed as a recipient must (RFC 9110
// section 5.6.1).
bool read_list(std::string_view value, std::vector<TransferCoding>& out) {
    Reader r(value);
    for (;;) {
        r.skip_ows();
        if (r.at_end()) return true;
        if (r.take(',')) continue;
        TransferCoding coding;
        if (!read_coding(r, coding)) return false;
        out.push_back(std::move(coding));
        r.skip_ows();
        if (r.at_end()) return true;
        if (!r.take(',')) return false;
    }
}

}  // namespace

bool TransferCodings::chunked() const noexcept { return !codings.empty() && codings.back().name == "chunked"; }

std::string TransferCodings::others() const {
    std::string out;
    for (const auto& c : codings) {
        if (c.name == "chunked") continue;
        if (!out.empty()) out += ", ";
        out += c.text;
    }
    return out;
}

tl::expected<std::optional<TransferCodings>, std::string> read_transfer_codings(const HeaderList& fields) {
    const auto values = fields.get_all("transfer-encoding");
    if (values.empty()) return std::optional<TransferCodings>();
    TransferCodings out;
    for (const auto value : values) {
        if (!read_list(value, out.codings)) return tl::make_unexpected(std::string("unreadable Transfer-Encoding"));
    }
    if (out.codings.empty()) return tl::make_unexpected(std::string("Transfer-Encoding names no coding"));
    if (std::count_if(out.codings.begin(), out.codings.end(), [](const auto& c) { return c.name == "chunked"; }) > 1) {
        return tl::make_unexpected(std::string("Transfer-Encoding applies chunked more than once"));
    }
    return std::optional<TransferCodings>(std::move(out));
}

bool valid_chunk_extensions(std::string_view extensions) noexcept {
    Reader r(extensions);
    while (!r.at_end()) {
        r.skip_ows();
        if (!r.take(';')) return false;
        r.skip_ows();
        if (!r.token()) return false;
        const auto name_end = r.at();
        r.skip_ows();
        if (r.take('=')) {
            r.skip_ows();
            if (!r.at_end() && r.peek() == '"' ? !r.quoted_string() : !r.token()) return false;
        } else if (r.at_end() && r.at() != name_end) {
            return false;  // blanks after a name lead to nothing
        }
    }
    return true;
}

bool allowed_in_trailer(std::string_view name) noexcept {
    static constexpr std::array kRefused = {
        // framing and the connection
        "content-length", "transfer-encoding", "trailer", "te", "connection", "keep-alive", "proxy-connection",
        "upgrade",
        // routing
        "host", "max-forwards", "via", "forwarded",
        // authentication
        "authorization", "proxy-authorization", "www-authenticate", "proxy-authenticate", "authentication-info",
        "proxy-authentication-info", "cookie", "set-cookie",
        // request modifiers and response controls
        "expect", "range", "if-match", "if-none-match", "if-modified-since", "if-unmodified-since", "if-range",
        "cache-control", "age", "expires",
        // how to process the content
        "content-type", "content-encoding", "content-range",
    };
    return std::none_of(kRefused.begin(), kRefused.end(), [name](const char* r) { return field_name_equals(name, r); });
}

}  // namespace velder::http
