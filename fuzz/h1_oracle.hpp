#pragma once
// A strict reader of HTTP/1.1 messages (RFC 9112, with the field grammar of
// RFC 9110), written apart from the codec and sharing none of its code: the
// fuzz targets compare what the codec makes of a byte stream with what this
// reader makes of it, message by message.
//
// Where the RFCs leave a choice to the recipient, the choice is the agent's:
// versions other than HTTP/1.0 and HTTP/1.1 are refused; empty lines (CRLF)
// before a request line are skipped, a bare CR or LF there is refused; a
// status code below 100 is refused; a request with obsolete line folding,
// with Transfer-Encoding beside Content-Length, with a Transfer-Encoding
// other than chunked alone, or with Transfer-Encoding in HTTP/1.0 is
// refused; a response's folded value is unfolded; Content-Length and
// Transfer-Encoding in a trailer section are refused; Connection and
// Proxy-Connection must be lists of tokens; a second Transfer-Encoding field
// may be refused. The request target is read as the request line's second
// word of visible ASCII: its URI grammar is the URL parser's concern.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velder::fuzz::h1 {

struct Field {
    std::string name;
    std::string value;
};

struct Message {
    std::string method, target;  // a request's
    int status = 0;              // a response's
    std::string reason;
    int version = 11;
    std::vector<Field> fields;
    std::string body;
    std::vector<Field> trailers;
    bool has_body = false;  // a body, possibly empty, was framed
    bool to_close = false;  // the body ran to the end of the stream: nothing may follow
    bool folded = false;    // a value was unfolded (compare values modulo blanks)
    // The RFCs let a recipient refuse this message as well as read it
    // (Transfer-Encoding beside Content-Length in a response).
    bool may_refuse = false;
};

enum class Outcome {
    Read,       // a whole message
    End,        // nothing but what a reader skips before a message, then the end
    Refused,    // not a valid message
    Truncated,  // the bytes end inside a message
};

namespace detail {

inline bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    for (const char t : std::string_view("!#$%&'*+-.^_`|~")) {
        if (c == t) return true;
    }
    return false;
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
// field-vchar / SP / HTAB: VCHAR, obs-text and blanks.
inline bool is_value_char(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || b == ' ' || (b > 0x20 && b != 0x7F);
}
inline bool is_qdtext(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || b == ' ' || b == 0x21 || (b >= 0x23 && b <= 0x5B) || (b >= 0x5D && b <= 0x7E) || b >= 0x80;
}
inline std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}
inline std::vector<std::string_view> split_list(std::string_view value) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    for (;;) {
        const auto comma = value.find(',', pos);
        out.push_back(trim(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
        if (comma == std::string_view::npos) return out;
        pos = comma + 1;
    }
}

// A quoted-string at `s[i]` (the opening quote): where it ends, or npos.
inline std::size_t skip_quoted(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '"') return i + 1;
        if (s[i] == '\\') {
            if (++i >= s.size() || !is_value_char(s[i])) return std::string_view::npos;
        } else if (!is_qdtext(s[i])) {
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}
inline std::size_t skip_token(std::string_view s, std::size_t i) {
    while (i < s.size() && is_tchar(s[i])) ++i;
    return i;
}
inline std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && is_blank(s[i])) ++i;
    return i;
}

// #token (Connection): empty elements allowed.
inline bool token_list(std::string_view value) {
    for (const auto element : split_list(value)) {
        if (skip_token(element, 0) != element.size()) return false;
    }
    return true;
}

// Transfer-Encoding = #transfer-coding
// transfer-coding = token *( OWS ";" OWS token BWS "=" BWS ( token / quoted-string ) )
// The coding names in order, or nullopt when the value is not such a list.
inline std::optional<std::vector<std::string>> codings(std::string_view value) {
    std::vector<std::string> names;
    std::size_t i = 0;
    for (;;) {
        i = skip_blanks(value, i);
        if (i == value.size()) return names;
        if (value[i] == ',') {
            ++i;
            continue;
        }
        const auto name_end = skip_token(value, i);
        if (name_end == i) return std::nullopt;
        names.push_back(lower(value.substr(i, name_end - i)));
        i = name_end;
        for (;;) {
            i = skip_blanks(value, i);
            if (i == value.size() || value[i] != ';') break;
            i = skip_blanks(value, i + 1);
            const auto param_end = skip_token(value, i);
            if (param_end == i) return std::nullopt;
            i = skip_blanks(value, param_end);
            if (i == value.size() || value[i] != '=') return std::nullopt;
            i = skip_blanks(value, i + 1);
            if (i < value.size() && value[i] == '"') {
                i = skip_quoted(value, i);
                if (i == std::string_view::npos) return std::nullopt;
            } else {
                const auto end = skip_token(value, i);
                if (end == i) return std::nullopt;
                i = end;
            }
        }
        if (i == value.size()) return names;
        if (value[i] != ',') return std::nullopt;
        ++i;
    }
}

// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
inline bool chunk_extensions(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        i = skip_blanks(s, i);
        if (i == s.size() || s[i] != ';') return false;
        i = skip_blanks(s, i + 1);
        const auto name_end = skip_token(s, i);
        if (name_end == i) return false;
        i = name_end;
        const auto after = skip_blanks(s, i);
        if (after < s.size() && s[after] == '=') {
            i = skip_blanks(s, after + 1);
            if (i < s.size() && s[i] == '"') {
                i = skip_quoted(s, i);
                if (i == std::string_view::npos) return false;
            } else {
                const auto end = skip_token(s, i);
                if (end == i) return false;
                i = end;
            }
        }
    }
    return true;
}

inline std::optional<std::uint64_t> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace detail

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    Outcome request(Message& m) {
        m = Message{};
        while (in_.substr(at_, 2) == "\r\n") at_ += 2;
        if (at_ == in_.size()) return Outcome::End;
        if (in_.substr(at_) == "\r") return Outcome::Truncated;
        std::string_view line;
        if (auto o = next_line(line); o != Outcome::Read) return o;
        const auto sp1 = line.find(' ');
        const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos) return Outcome::Refused;
        m.method = std::string(line.substr(0, sp1));
        m.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        if (m.method.empty() || detail::skip_token(m.method, 0) != m.method.size()) return Outcome::Refused;
        if (m.target.empty()) return Outcome::Refused;
        for (const char c : m.target) {
            if (c <= 0x20 || c >= 0x7F) return Outcome::Refused;
        }
        if (!version(line.substr(sp2 + 1), m.version)) return Outcome::Refused;
        if (auto o = fields(m.fields, true, m.folded); o != Outcome::Read) return o;
        return request_body(m);
    }

    // The final response to a request of `method` (interim ones are read and
    // passed over).
    Outcome response(Message& m, std::string_view method) {
        for (;;) {
            m = Message{};
            if (at_ == in_.size()) return Outcome::Truncated;
            std::string_view line;
            if (auto o = next_line(line); o != Outcome::Read) return o;
            if (line.size() < 12 || !version(line.substr(0, 8), m.version) || line[8] != ' ' ||
                !detail::is_digit(line[9]) || !detail::is_digit(line[10]) || !detail::is_digit(line[11]) ||
                (line.size() > 12 && line[12] != ' ') || line.size() == 12) {
                return Outcome::Refused;
            }
            m.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
            if (m.status < 100) return Outcome::Refused;
            m.reason = std::string(line.substr(13));
            for (const char c : m.reason) {
                if (!detail::is_value_char(c)) return Outcome::Refused;
            }
            if (auto o = fields(m.fields, false, m.folded); o != Outcome::Read) return o;
            if (auto o = response_body(m, method); o != Outcome::Read) return o;
            if (m.status >= 100 && m.status < 200 && m.status != 101) continue;
            return Outcome::Read;
        }
    }

    // Bytes not read yet.
    std::string_view rest() const { return in_.substr(at_); }

private:
    // A line ending in CRLF (no bare CR, no bare LF inside).
    Outcome next_line(std::string_view& line) {
        for (std::size_t i = at_; i < in_.size(); ++i) {
            if (in_[i] == '\n') return Outcome::Refused;
            if (in_[i] == '\r') {
                if (i + 1 == in_.size()) return Outcome::Truncated;
                if (in_[i + 1] != '\n') return Outcome::Refused;
                line = in_.substr(at_, i - at_);
                at_ = i + 2;
                return Outcome::Read;
            }
        }
        return Outcome::Truncated;
    }

    static bool version(std::string_view v, int& out) {
        if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !detail::is_digit(v[5]) || v[6] != '.' ||
            !detail::is_digit(v[7])) {
            return false;
        }
        out = (v[5] - '0') * 10 + (v[7] - '0');
        return out == 10 || out == 11;
    }

    // *( field-line CRLF ) CRLF; a folded line is refused in a request and
    // joins the value before it in a response.
    Outcome fields(std::vector<Field>& out, bool request, bool& folded) {
        for (;;) {
            std::string_view line;
            if (auto o = next_line(line); o != Outcome::Read) return o;
            if (line.empty()) return Outcome::Read;
            if (detail::is_blank(line.front())) {
                if (request || out.empty()) return Outcome::Refused;
                for (const char c : line) {
                    if (!detail::is_value_char(c)) return Outcome::Refused;
                }
                const auto more = detail::trim(line);
                if (!more.empty()) {
                    auto& value = out.back().value;
                    value += value.empty() ? "" : " ";
                    value += more;
                }
                folded = true;
                continue;
            }
            const auto colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) return Outcome::Refused;
            const auto name = line.substr(0, colon);
            if (detail::skip_token(name, 0) != name.size()) return Outcome::Refused;
            const auto value = line.substr(colon + 1);
            for (const char c : value) {
                if (!detail::is_value_char(c)) return Outcome::Refused;
            }
            out.push_back(Field{std::string(name), std::string(detail::trim(value))});
        }
    }

    static std::vector<std::string_view> values(const std::vector<Field>& fields, std::string_view name) {
        std::vector<std::string_view> out;
        for (const auto& f : fields) {
            if (detail::lower(f.name) == name) out.emplace_back(f.value);
        }
        return out;
    }

    // Checks every message must pass: list fields, the length and the codings.
    struct Framing {
        std::optional<std::uint64_t> length;
        std::optional<std::vector<std::string>> codings;
    };
    static Outcome framing(const std::vector<Field>& fields, Framing& out) {
        for (const auto name : {"connection", "proxy-connection"}) {
            for (const auto v : values(fields, name)) {
                if (!detail::token_list(v)) return Outcome::Refused;
            }
        }
        for (const auto v : values(fields, "content-length")) {
            for (const auto element : detail::split_list(v)) {
                const auto n = detail::decimal(element);
                if (!n || (out.length && *out.length != *n)) return Outcome::Refused;
                out.length = n;
            }
        }
        const auto te = values(fields, "transfer-encoding");
        if (!te.empty()) {
            std::vector<std::string> all;
            for (const auto v : te) {
                auto names = detail::codings(v);
                if (!names) return Outcome::Refused;
                all.insert(all.end(), names->begin(), names->end());
            }
            std::size_t chunked = 0;
            for (const auto& n : all) chunked += n == "chunked";
            if (all.empty() || chunked > 1) return Outcome::Refused;
            out.codings = std::move(all);
        }
        return Outcome::Read;
    }

    // The parser refuses a Transfer-Encoding field after one that it read
    // as ending in chunked, by a reading of its own: whether a second field
    // is refused is left open.
    static bool several_codings(const std::vector<Field>& fields) { return values(fields, "transfer-encoding").size() > 1; }

    Outcome request_body(Message& m) {
        Framing f;
        if (auto o = framing(m.fields, f); o != Outcome::Read) return o;
        m.may_refuse = several_codings(m.fields);
        if (f.codings) {
            if (f.length || m.version < 11 || f.codings->size() != 1 || f.codings->back() != "chunked") {
                return Outcome::Refused;
            }
            m.has_body = true;
            return chunked(m, true);
        }
        if (f.length) return length(m, *f.length);
        return Outcome::Read;
    }

    Outcome response_body(Message& m, std::string_view method) {
        Framing f;
        if (auto o = framing(m.fields, f); o != Outcome::Read) return o;
        m.may_refuse = (f.codings && f.length) || several_codings(m.fields);
        if (method == "HEAD" || m.status / 100 == 1 || m.status == 204 || m.status == 304) return Outcome::Read;
        if (method == "CONNECT" && m.status / 100 == 2) return Outcome::Read;
        if (f.codings) {
            // An HTTP/1.0 message with codings has framing no one can vouch
            // for: nothing may follow it.
            m.to_close = m.version < 11;
            m.has_body = true;
            if (f.codings->back() == "chunked") return chunked(m, false);
            m.to_close = true;
            m.body = std::string(rest());
            at_ = in_.size();
            return Outcome::Read;
        }
        if (f.length) return length(m, *f.length);
        m.has_body = true;
        m.to_close = true;
        m.body = std::string(rest());
        at_ = in_.size();
        return Outcome::Read;
    }

    Outcome length(Message& m, std::uint64_t n) {
        m.has_body = true;
        if (in_.size() - at_ < n) return Outcome::Truncated;
        m.body = std::string(in_.substr(at_, n));
        at_ += n;
        return Outcome::Read;
    }

    // chunked-body = *chunk last-chunk trailer-section CRLF
    Outcome chunked(Message& m, bool request) {
        for (;;) {
            std::string_view line;
            if (auto o = next_line(line); o != Outcome::Read) return o;
            std::size_t i = 0;
            std::uint64_t size = 0;
            while (i < line.size() && detail::hex_value(line[i]) >= 0) {
                if (size > (UINT64_MAX >> 4)) return Outcome::Refused;
                size = size * 16 + static_cast<std::uint64_t>(detail::hex_value(line[i]));
                ++i;
            }
            if (i == 0 || !detail::chunk_extensions(line.substr(i))) return Outcome::Refused;
            if (size == 0) {
                bool folded = false;
                if (auto o = fields(m.trailers, request, folded); o != Outcome::Read) return o;
                m.folded = m.folded || folded;
                for (const auto& t : m.trailers) {
                    const auto name = detail::lower(t.name);
                    if (name == "content-length" || name == "transfer-encoding") return Outcome::Refused;
                }
                Framing f;
                return framing(m.trailers, f) == Outcome::Read ? Outcome::Read : Outcome::Refused;
            }
            if (in_.size() - at_ < size) return Outcome::Truncated;
            m.body.append(in_.substr(at_, size));
            at_ += size;
            if (in_.size() - at_ < 2) {
                if (in_.size() == at_ || in_[at_] == '\r') return Outcome::Truncated;
                return Outcome::Refused;
            }
            if (in_.substr(at_, 2) != "\r\n") return Outcome::Refused;
            at_ += 2;
        }
    }

    std::string_view in_;
    std::size_t at_ = 0;
};

// A value as compared when folding may have put blanks in it: runs of
// blanks become one space.
inline std::string blanks_as_one(std::string_view v) {
    std::string out;
    for (const char c : v) {
        if (detail::is_blank(c)) {
            if (out.empty() || out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace velder::fuzz::h1
