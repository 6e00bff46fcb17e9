// The only translation unit that instantiates Beast's HTTP parser, which
// reads chunked bodies and bodies that end with the stream; heads are read
// by HeadReader.
#include "http/h1_wire.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "http/name_bytes.hpp"
#include "http/transfer_coding.hpp"

namespace velder::http::detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// The read that waits for the start of a message: connections may sit idle
// between messages for long, and thousands of them at once, so that wait
// holds a small buffer only.
constexpr std::size_t kIdleReadChunk = 512;
constexpr std::size_t kUsualFields = 12;

// What the body parser's callbacks collect of the current message.
struct Collected {
    bool head_done = false;  // past the parser's own (made-up) head
    HeaderList trailers;
    std::string piece;  // body bytes of the last put
    std::size_t fields = 0;
    std::optional<std::size_t> max_fields;
    bool too_many_fields = false;
    // Where the last chunk's line ends in the bytes of the put that read it:
    // the trailer section follows.
    const char* last_chunk_end = nullptr;

    void field(std::string_view name, std::string_view value, error_code& ec) {
        if (!head_done) return;
        ++fields;
        if (max_fields && fields > *max_fields) {
            too_many_fields = true;
            ec = beast_http::error::header_limit;
            return;
        }
        if (allowed_in_trailer(name)) {
            // Fields that had to be known before the content are dropped
            // from a trailer section: taken from there, they could change a
            // message's framing, destination or credentials after the head
            // was judged.
            trailers.append_copy(name, value);
        }
    }
};

}  // namespace

// Beast's parser for a body: it is given a head of its own that puts it
// where the real head left off (a chunked body, or one that runs to the end
// of the stream), then the body's bytes. Chunked parsing and the end of the
// stream do not depend on whether the message is a request.
struct Wire::Parser final : private beast_http::basic_parser<false> {
    using base = beast_http::basic_parser<false>;

    Parser(bool chunked, std::optional<std::size_t> max_fields) {
        // Body limits are the wire's.
        base::body_limit(boost::none);
        static constexpr std::string_view kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        static constexpr std::string_view kToEndHead = "HTTP/1.1 200 OK\r\n\r\n";
        const std::string_view head = chunked ? kChunkedHead : kToEndHead;
        error_code ec;
        base::put(asio::buffer(head.data(), head.size()), ec);
        collected.max_fields = max_fields;
    }

    std::size_t put(asio::const_buffer bytes, error_code& ec) { return base::put(bytes, ec); }
    void put_eof(error_code& ec) { base::put_eof(ec); }
    bool is_done() const { return base::is_done(); }
    void eager(bool on) { base::eager(on); }
    Collected collected;

private:
    void on_request_impl(beast_http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         error_code&) override {}
    void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
    void on_field_impl(beast_http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code& ec) override {
        collected.field(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()), ec);
    }
    void on_header_impl(error_code&) override {
        collected.head_done = true;
        collected.fields = 0;  // the trailer section counts on its own
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
        collected.piece.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions, error_code& ec) override {
        // Beast takes any byte inside a quoted extension value.
        if (!valid_chunk_extensions(std::string_view(extensions.data(), extensions.size()))) {
            ec = beast_http::error::bad_chunk_extension;
            return;
        }
        if (size == 0) collected.last_chunk_end = extensions.data() + extensions.size();
    }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
        collected.piece.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

// ---------------------------------------------------------------------------
// HeadReader

namespace {

enum : unsigned char { kTok = 1, kPath = 2, kPathHigh = 4 };

// What each byte may be in a start line or a field name: a token byte (a
// method, a field name), a request target's byte (visible ASCII; Beast also
// takes bytes above 0x7F there, which the target check then refuses).
constexpr std::array<unsigned char, 256> make_head_bytes() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        unsigned char v = 0;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) v |= kTok;
        if (c > 0x20 && c < 0x7F) v |= kPath;
        if (c >= 0x80) v |= kPath | kPathHigh;
        t[static_cast<std::size_t>(c)] = v;
    }
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] |= kTok;
    return t;
}

constexpr std::array<unsigned char, 256> kHeadBytes = make_head_bytes();

bool is_token_byte(char c) noexcept { return (kHeadBytes[static_cast<unsigned char>(c)] & kTok) != 0; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

std::uint64_t load_word(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The high bit of each byte of `w` that is a control byte (below 0x20) or
// DEL. The lowest one set is exact (bits above it may be set by a borrow),
// which is all a search for the first such byte needs.
std::uint64_t control_bytes(std::uint64_t w) noexcept {
    const std::uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHigh;
    const std::uint64_t del = w ^ (0x7F * kOnes);
    return below_space | ((del - kOnes) & ~del & kHigh);
}

// The first byte that ends a value or a reason phrase: a control byte other
// than tab, or DEL; `last` if none. Sixteen bytes at a time where SSE2 is
// there, then eight (little-endian: the lowest set bit is the first byte).
const char* find_control(const char* p, const char* last) noexcept {
#if defined(__SSE2__)
    while (last - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i below_space = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
        const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F));
        const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(below_space, del)));
        if (m == 0) {
            p += 16;
            continue;
        }
        p += std::countr_zero(m);
        if (*p != '\t') return p;
        ++p;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (last - p >= 8) {
            const std::uint64_t m = control_bytes(load_word(p));
            if (m == 0) {
                p += 8;
                continue;
            }
            p += std::countr_zero(m) / 8;
            if (*p != '\t') return p;
            ++p;
        }
    }
    for (; p < last; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return p;
    }
    return last;
}

// The rest of a line to its CRLF (a value, a reason phrase): where the
// next line starts, `token_last` the end of the text; nullptr at a byte
// that may not be there (the caller's error); need_more or
// bad_line_ending in `ec`.
const char* to_line_end(const char* p, const char* last, const char*& token_last, error_code& ec) noexcept {
    p = find_control(p, last);
    if (p >= last) {
        ec = beast_http::error::need_more;
        return p;
    }
    if (*p != '\r') return nullptr;
    if (++p >= last) {
        ec = beast_http::error::need_more;
        return last;
    }
    if (*p++ != '\n') {
        ec = beast_http::error::bad_line_ending;
        return last;
    }
    token_last = p - 2;
    return p;
}

const char* trim_back(const char* it, const char* first) noexcept {
    while (it != first && is_blank(it[-1])) --it;
    return it;
}

// Where the head's empty line ends, nullptr when [p, last) has none.
const char* find_head_end(const char* p, const char* last) noexcept {
    for (;;) {
        if (p + 4 > last) return nullptr;
        if (p[3] != '\n') {
            p += p[3] == '\r' ? 1 : 4;
        } else if (p[2] != '\r') {
            p += 4;
        } else if (p[1] != '\n' || p[0] != '\r') {
            p += 2;
        } else {
            return p + 4;
        }
    }
}

// "HTTP/" DIGIT "." DIGIT, as ten times the major plus the minor.
bool http_version(const char*& it, const char* last, int& version, error_code& ec) noexcept {
    if (it + 8 > last) {
        ec = beast_http::error::need_more;
        return false;
    }
    if (std::memcmp(it, "HTTP/", 5) != 0 || !is_digit(it[5]) || it[6] != '.' || !is_digit(it[7])) {
        ec = beast_http::error::bad_version;
        return false;
    }
    version = 10 * (it[5] - '0') + (it[7] - '0');
    it += 8;
    return true;
}

// Past the letters, digits and '-' at `p` (the bytes of most field names,
// all of them token bytes), sixteen at a time while sixteen are there:
// where the name's scan goes on byte by byte, at its ':' mostly.
[[gnu::always_inline]] inline const char* skip_usual_name_bytes(const char* p, const char* last) noexcept {
#if defined(__SSE2__)
    while (last - p >= 16) {
        const unsigned usual = usual_name_byte_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (usual != 0xFFFF) return p + std::countr_zero(~usual);
        p += 16;
    }
#endif
    return p;
}

bool all_digits(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c); });
}

}  // namespace

void HeadReader::start(bool request, bool skip_body, std::size_t max_head_bytes, std::optional<std::size_t> max_fields,
                       WireHead& head) noexcept {
    head_ = &head;
    head.method.clear();
    head.target.clear();
    head.status = 0;
    head.reason.clear();
    head.version = 11;
    head.headers.clear();
    head.keep_alive = true;
    head.content_length.reset();
    limit_ = std::min<std::size_t>(max_head_bytes, UINT32_MAX);
    skip_ = 0;
    max_fields_ = max_fields;
    fields_ = 0;
    length_ = 0;
    status_ = 0;
    flags_ = 0;
    state_ = State::Nothing;
    request_ = request;
    skip_body_ = skip_body;
    body_done_ = false;
    folded_ = false;
    too_many_fields_ = false;
    transfer_encoding_ = false;
}

bool HeadReader::keep_alive() const noexcept {
    if ((flags_ & kHttp11) != 0 ? (flags_ & kClose) != 0 : (flags_ & kKeepAlive) == 0) return false;
    return (flags_ & kNeedEof) == 0;
}

// Once a put has stopped inside the head, the next ones wait for its end
// (the empty line) before parsing on, looking only at bytes not searched
// before: a head that trickles in is searched once, not from its start at
// every read. At most `room` bytes from where the last put stopped.
bool HeadReader::wait_for_end(const char* p, std::size_t n, std::size_t room, error_code& ec) noexcept {
    if (skip_ == 0) return true;
    n = std::min(n, room);
    if (n < skip_ + 4) {
        ec = beast_http::error::need_more;
        return false;
    }
    if (find_head_end(p + skip_, p + n) == nullptr) {
        skip_ = n - 3;
        ec = skip_ + 4 > room ? beast_http::error::header_limit : beast_http::error::need_more;
        return false;
    }
    skip_ = 0;
    return true;
}

std::size_t HeadReader::put(const char* data, std::size_t n, error_code& ec) {
    const std::size_t size = n;
    const char* p = data;
    const char* const end = data + n;
    ec = {};
    // The limit counts the whole head, its start line included, over every
    // put: `limit_` is what is left of it where this put starts.
    const auto room = [&] { return limit_ - static_cast<std::size_t>(p - data); };
    // Stopped inside the head: the next put starts where the unfinished
    // part starts, and searches on 3 bytes before where this one ended.
    const auto stopped = [&] {
        if (ec != beast_http::error::need_more) return;
        if (static_cast<std::size_t>(end - data) >= limit_) {
            ec = beast_http::error::header_limit;
            return;
        }
        if (p + 3 <= end) skip_ = static_cast<std::size_t>(end - p - 3);
    };
    switch (state_) {
        case State::Nothing:
            if (n == 0) {
                ec = beast_http::error::need_more;
                return 0;
            }
            state_ = State::StartLine;
            [[fallthrough]];
        case State::StartLine: {
            if (!wait_for_end(p, n, room(), ec)) break;
            const char* const last = p + std::min(room(), n);
            if (request_) {
                request_line(p, last, ec);
            } else {
                status_line(p, last, ec);
            }
            if (ec) {
                stopped();
                break;
            }
            n = static_cast<std::size_t>(end - p);
            if (p >= end) {
                ec = beast_http::error::need_more;
                break;
            }
            [[fallthrough]];
        }
        case State::Fields:
            if (!wait_for_end(p, n, room(), ec)) break;
            fields(p, p + std::min(room(), n), ec);
            if (ec) {
                stopped();
                break;
            }
            finish();
            break;
        case State::Done:
            break;
    }
    // However the head was cut: bytes enough to fill what is left of the
    // limit, and still no end, is a head over the limit.
    if (ec == beast_http::error::need_more && size >= limit_) ec = beast_http::error::header_limit;
    const auto used = static_cast<std::size_t>(p - data);
    limit_ -= used;
    return used;
}

void HeadReader::request_line(const char*& in, const char* last, error_code& ec) {
    const char* p = in;
    // method SP
    const char* const method = p;
    for (;; ++p) {
        if (p >= last) {
            ec = beast_http::error::need_more;
            return;
        }
        if (!is_token_byte(*p)) break;
    }
    if (*p != ' ' || p == method) {
        ec = beast_http::error::bad_method;
        return;
    }
    const std::string_view method_text(method, static_cast<std::size_t>(p - method));
    ++p;
    // request-target SP: visible ASCII sixteen or eight bytes at a time,
    // then byte by byte.
    const char* const target = p;
    unsigned char seen = 0;
    bool stopped = false;  // at a byte that is not visible ASCII
#if defined(__SSE2__)
    while (last - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Above 0x20 as signed bytes is 0x21 to 0x7F: DEL aside, visible ASCII.
        const __m128i visible =
            _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)), _mm_cmpgt_epi8(v, _mm_set1_epi8(0x20)));
        const auto m = static_cast<unsigned>(_mm_movemask_epi8(visible));
        if (m != 0xFFFF) {
            p += std::countr_zero(~m);
            stopped = true;
            break;
        }
        p += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (!stopped && last - p >= 8) {
            const std::uint64_t w = load_word(p);
            if ((((w - 0x21 * kOnes) & ~w) | w | control_bytes(w)) & kHigh) break;
            p += 8;
        }
    }
    for (;; ++p) {
        if (p >= last) {
            ec = beast_http::error::need_more;
            return;
        }
        const unsigned char c = kHeadBytes[static_cast<unsigned char>(*p)];
        if ((c & kPath) == 0) break;
        seen |= c;
    }
    if (*p != ' ' || p == target) {
        ec = beast_http::error::bad_target;
        return;
    }
    const std::string_view target_text(target, static_cast<std::size_t>(p - target));
    ++p;
    int version = 0;
    if (!http_version(p, last, version, ec)) return;
    if (version < 10 || version > 11) {
        ec = beast_http::error::bad_version;
        return;
    }
    if (p + 2 > last) {
        ec = beast_http::error::need_more;
        return;
    }
    if (p[0] != '\r' || p[1] != '\n') {
        ec = beast_http::error::bad_version;
        return;
    }
    p += 2;
    if (version >= 11) flags_ |= kHttp11;
    // A target is ASCII.
    if ((seen & kPathHigh) != 0) {
        ec = beast_http::error::bad_target;
        return;
    }
    head_->method.assign(method_text.data(), method_text.size());
    head_->target.assign(target_text.data(), target_text.size());
    head_->version = static_cast<Version>(version);
    in = p;
    state_ = State::Fields;
}

void HeadReader::status_line(const char*& in, const char* last, error_code& ec) {
    const char* p = in;
    int version = 0;
    if (!http_version(p, last, version, ec)) return;
    if (version < 10 || version > 11) {
        ec = beast_http::error::bad_version;
        return;
    }
    if (p + 1 > last) {
        ec = beast_http::error::need_more;
        return;
    }
    if (*p++ != ' ') {
        ec = beast_http::error::bad_version;
        return;
    }
    // status-code SP
    if (p + 4 > last) {
        ec = beast_http::error::need_more;
        return;
    }
    if (!is_digit(p[0]) || !is_digit(p[1]) || !is_digit(p[2]) || p[3] != ' ') {
        ec = beast_http::error::bad_status;
        return;
    }
    const auto status = static_cast<std::uint16_t>(100 * (p[0] - '0') + 10 * (p[1] - '0') + (p[2] - '0'));
    p += 4;
    // reason-phrase CRLF
    const char* const reason = p;
    const char* reason_end = nullptr;
    p = to_line_end(p, last, reason_end, ec);
    if (ec) return;
    if (p == nullptr) {
        ec = beast_http::error::bad_reason;
        return;
    }
    if (version >= 11) flags_ |= kHttp11;
    status_ = status;
    head_->status = status;
    head_->reason.assign(reason, static_cast<std::size_t>(reason_end - reason));
    head_->version = static_cast<Version>(version);
    in = p;
    state_ = State::Fields;
}

// The usual field line, whole within [p, last) with the byte after it: a
// name, a colon, a value on one line that ends in CRLF and is not folded.
// Anything else (false) is left to field(), from the same place.
[[gnu::always_inline]] inline bool HeadReader::plain_field(const char*& p, const char* last, std::string_view& name,
                             std::string_view& value) noexcept {
    const char* q = skip_usual_name_bytes(p, last);
    if (q >= last || *q != ':') {
        // Any other token bytes (or the bytes the step above could not load).
        while (last - q >= 4 && is_token_byte(q[0]) && is_token_byte(q[1]) && is_token_byte(q[2]) &&
               is_token_byte(q[3])) {
            q += 4;
        }
        while (q < last && is_token_byte(*q)) ++q;
    }
    if (q == p || q >= last || *q != ':') return false;
    const char* const name_end = q;
    ++q;
    while (q < last && is_blank(*q)) ++q;
    const char* const text = q;
    q = find_control(q, last);
    if (last - q < 3 || q[0] != '\r' || q[1] != '\n' || is_blank(q[2])) return false;
    name = std::string_view(p, static_cast<std::size_t>(name_end - p));
    value = std::string_view(text, static_cast<std::size_t>(trim_back(q, text) - text));
    p = q + 2;
    return true;
}

// Field lines up to the empty line; each whole one is taken (`in` moves
// past it) and appended to the head at once.
void HeadReader::fields(const char*& in, const char* last, error_code& ec) {
    const char* p = in;
    for (;;) {
        if (p + 2 > last) {
            ec = beast_http::error::need_more;
            return;
        }
        if (p[0] == '\r') {
            if (p[1] != '\n') ec = beast_http::error::bad_line_ending;
            in = p + 2;
            return;
        }
        std::string_view name;
        std::string_view value;
        if (!plain_field(p, last, name, value) && !field(p, last, name, value, ec)) return;
        // Only names of these lengths can frame the message or decide the
        // connection's reuse.
        constexpr std::uint32_t kFramingLengths = (1u << 10) | (1u << 14) | (1u << 16) | (1u << 17);
        if (name.size() < 32 && ((kFramingLengths >> name.size()) & 1) != 0) {
            framing_field(name, value, ec);
            if (ec) return;
        }
        ++fields_;
        if (max_fields_ && fields_ > *max_fields_) {
            too_many_fields_ = true;
            ec = beast_http::error::header_limit;
            return;
        }
        // Most heads have a handful of fields: one allocation for them.
        if (fields_ == 1) head_->headers.reserve(kUsualFields);
        head_->headers.append_parsed(name, value);
        in = p;
    }
}

// One field line: its name, and its value without the blanks around it (a
// folded value's lines joined by single spaces).
bool HeadReader::field(const char*& p, const char* last, std::string_view& name, std::string_view& value,
                       error_code& ec) {
    const char* first = p;
    if (p >= last) {
        ec = beast_http::error::need_more;
        return false;
    }
    while (*p != ':') {
        if (!is_token_byte(*p)) {
            ec = beast_http::error::bad_field;
            return false;
        }
        if (++p >= last) {
            ec = beast_http::error::need_more;
            return false;
        }
    }
    if (p == first) {
        ec = beast_http::error::bad_field;
        return false;
    }
    name = std::string_view(first, static_cast<std::size_t>(p - first));
    ++p;
    const char* token_last = nullptr;
    // One line of the value; false when it ended the field (or failed).
    const auto line = [&]() -> bool {
        for (;; ++p) {
            if (p >= last) {
                ec = beast_http::error::need_more;
                return false;
            }
            if (!is_blank(*p)) break;
        }
        first = p;
        p = to_line_end(p, last, token_last, ec);
        if (ec) return false;
        if (p == nullptr) {
            ec = beast_http::error::bad_value;
            return false;
        }
        // The byte after the CRLF tells whether the value goes on.
        if (p >= last) {
            ec = beast_http::error::need_more;
            return false;
        }
        token_last = trim_back(token_last, first);
        if (!is_blank(*p)) return false;
        ++p;
        folded_ = true;
        return true;
    };
    for (;;) {
        if (!line()) {
            if (ec) return false;
            value = std::string_view(first, static_cast<std::size_t>(token_last - first));
            return true;
        }
        if (token_last != first) break;
    }
    // Folded after some text: the lines joined, as long as that stays within
    // Beast's bound for an unfolded value.
    constexpr std::size_t kMaxUnfolded = 4096;
    const auto fits = [&](std::size_t more) { return more <= kMaxUnfolded - unfolded_.size(); };
    unfolded_.clear();
    if (!fits(static_cast<std::size_t>(token_last - first))) {
        ec = beast_http::error::header_limit;
        return false;
    }
    unfolded_.assign(first, token_last);
    for (;;) {
        const bool more = line();
        if (ec) return false;
        if (first != token_last) {
            if (!fits(1 + static_cast<std::size_t>(token_last - first))) {
                ec = beast_http::error::header_limit;
                return false;
            }
            unfolded_.push_back(' ');
            unfolded_.append(first, token_last);
        }
        if (!more) {
            value = unfolded_;
            return true;
        }
    }
}

// The fields that frame the message or decide the connection's reuse.
void HeadReader::framing_field(std::string_view name, std::string_view value, error_code& ec) {
    namespace bd = beast_http::detail;
    const auto connection = [&] {
        // The usual single token first; any other list as Beast reads it.
        if (is_lower_name(value, "keep-alive")) {
            flags_ |= kKeepAlive;
            return;
        }
        if (is_lower_name(value, "close")) {
            flags_ |= kClose;
            return;
        }
        const beast_http::opt_token_list list{boost::beast::string_view(value.data(), value.size())};
        if (!beast_http::validate_list(list)) {
            ec = beast_http::error::bad_value;
            return;
        }
        for (const auto& item : list) {
            if (boost::beast::iequals(item, "close")) flags_ |= kClose;
            if (boost::beast::iequals(item, "keep-alive")) flags_ |= kKeepAlive;
        }
    };
    switch (name.size()) {
        case 10:
            if (is_lower_name(name, "connection")) connection();
            return;
        case 16:
            if (is_lower_name(name, "proxy-connection")) connection();
            return;
        case 14: {
            if (!is_lower_name(name, "content-length")) return;
            if ((flags_ & kChunked) != 0) {
                ec = beast_http::error::bad_content_length;
                return;
            }
            const bool known = (flags_ & kContentLength) != 0;
            // A plain number (no list, no overflow) first.
            if (!value.empty() && value.size() < 20 && all_digits(value)) {
                std::uint64_t v = 0;
                for (const char c : value) v = 10 * v + static_cast<std::uint64_t>(c - '0');
                if (known && v != length_) {
                    ec = beast_http::error::multiple_content_length;
                    return;
                }
                length_ = v;
                flags_ |= kContentLength;
                return;
            }
            // A list of equal numbers is one length.
            const boost::beast::string_view text(value.data(), value.size());
            auto unread = 1 + std::count(value.begin(), value.end(), ',');
            const beast_http::opt_token_list items{text};
            if (items.begin() == items.end() || !beast_http::validate_list(items)) {
                ec = beast_http::error::bad_content_length;
                return;
            }
            std::optional<std::uint64_t> length;
            if (known) length = length_;
            for (const auto item : items) {
                std::uint64_t v = 0;
                if (!bd::basic_parser_base::parse_dec(item, v)) {
                    ec = beast_http::error::bad_content_length;
                    return;
                }
                --unread;
                if (length && v != *length) {
                    ec = beast_http::error::multiple_content_length;
                    return;
                }
                length = v;
            }
            if (unread != 0) {
                ec = beast_http::error::bad_content_length;
                return;
            }
            length_ = *length;
            flags_ |= kContentLength;
            return;
        }
        case 17: {
            if (!is_lower_name(name, "transfer-encoding")) return;
            transfer_encoding_ = true;
            // A second one, or one after a length.
            if ((flags_ & (kChunked | kContentLength)) != 0) {
                ec = beast_http::error::bad_transfer_encoding;
                return;
            }
            // Chunked framing when the list's only "chunked" is its last item.
            if (is_lower_name(value, "chunked")) {
                flags_ |= kChunked;
                return;
            }
            const beast_http::token_list items{boost::beast::string_view(value.data(), value.size())};
            const auto chunked = std::find_if(items.begin(), items.end(), [](const boost::beast::string_view& s) {
                return boost::beast::iequals(s, "chunked");
            });
            if (chunked != items.end() && std::next(chunked) == items.end()) flags_ |= kChunked;
            return;
        }
        default:
            return;
    }
}

// Whether a body follows, as Beast decides it.
void HeadReader::finish() noexcept {
    state_ = State::Done;
    const bool no_body = skip_body_ || (!request_ && (status_ / 100 == 1 || status_ == 204 || status_ == 304));
    if (no_body) {
        body_done_ = true;
    } else if ((flags_ & kContentLength) != 0) {
        body_done_ = length_ == 0;
    } else if ((flags_ & kChunked) != 0) {
        body_done_ = false;
    } else if (request_) {
        body_done_ = true;
    } else {
        // A response without a length ends with the connection.
        flags_ |= kNeedEof;
        body_done_ = false;
    }
}

namespace {

Error too_many_fields(std::optional<std::size_t> max_fields, const error_code& ec) {
    return make_error(ErrorKind::TooManyFields,
                      "the message has more than " + std::to_string(max_fields.value_or(0)) + " header fields", ec);
}

Error parse_error(bool too_many, std::optional<std::size_t> max_fields, const error_code& ec) {
    if (too_many) return too_many_fields(max_fields, ec);
    if (ec == beast_http::error::header_limit)
        return make_error(ErrorKind::HeadTooLarge, "header fields are too large", ec);
    return make_error(ErrorKind::Protocol, ec.message(), ec);
}

Error closed_early() { return make_error(ErrorKind::Closed, "connection closed before message completed"); }

}  // namespace

Wire::Wire(net::BoxedStream stream, H1Limits limits) : stream_(std::move(stream)), limits_(limits) {}

Wire::~Wire() = default;

asio::mutable_buffer Wire::prepare_read(bool idle) {
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > kReadChunk) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    std::size_t chunk = kReadChunk;
    if (idle && buffer_.empty()) {
        // Give back what the last message grew; a buffer no larger than the
        // idle read's is kept (no allocation per message).
        if (buffer_.capacity() > kIdleReadChunk) ReadBuffer().swap(buffer_);
        chunk = kIdleReadChunk;
    }
    read_at_ = buffer_.size();
    buffer_.resize(read_at_ + chunk);
    return asio::buffer(buffer_.data() + read_at_, chunk);
}

tl::expected<bool, Error> Wire::took(const net::IoResult& io) {
    buffer_.resize(read_at_ + io.bytes);
    if (io.bytes > 0) last_bytes_at_ = coarse_now();
    if (io.ec == asio::error::eof) {
        eof_ = true;
        return io.bytes > 0;
    }
    if (io.ec) {
        failed_ = true;
        return tl::make_unexpected(make_error(ErrorKind::Io, io.ec.message(), io.ec));
    }
    return true;
}

void Wire::start_body_parser() {
    // The last message's parser is made anew in its place: no allocation
    // per message.
    if (parser_) {
        Parser* old = parser_.release();
        std::destroy_at(old);
        parser_.reset(std::construct_at(old, chunked_, limits_.max_fields));
    } else {
        parser_ = std::make_unique<Parser>(chunked_, limits_.max_fields);
    }
    body_parser_ = true;
}

tl::expected<bool, Error> Wire::begin_head(bool request, bool skip_body, bool connect) {
    head_wants_read_ = false;
    if (failed_ || !complete_) {
        return tl::make_unexpected(make_error(ErrorKind::Unusable, "the previous message did not end cleanly"));
    }
    reader_.start(request, skip_body, limits_.max_head_bytes, limits_.max_fields, head_);
    body_parser_ = false;
    if (spare_fields_.capacity() > 0) {
        head_.headers = std::move(spare_fields_);
        spare_fields_ = HeaderList();
    }
    ++message_;
    complete_ = false;
    body_bytes_ = 0;
    head_request_ = request;
    head_skip_body_ = skip_body;
    head_connect_ = connect;
    head_seen_ = 0;
    return parse_head();
}

tl::expected<bool, Error> Wire::head_read(const net::IoResult& io) {
    head_wants_read_ = false;
    auto more = took(io);
    if (!more) return tl::make_unexpected(std::move(more.error()));
    if (*more) return parse_head();
    failed_ = true;
    // Nothing of a new message arrived: the peer is done.
    if (head_seen_ == 0 && start_ == buffer_.size()) return false;
    return tl::make_unexpected(closed_early());
}

tl::expected<bool, Error> Wire::parse_head() {
    const bool request = head_request_;
    for (;;) {
        // A server ignores empty lines before a request line (some clients
        // end a body with an extra CRLF). Only whole CRLF lines: a bare CR or
        // LF there is refused as the start of the request line; a CR that
        // ends the bytes so far waits for what follows.
        while (request && head_seen_ == 0 && buffer_.size() - start_ >= 2 && buffer_[start_] == '\r' &&
               buffer_[start_ + 1] == '\n') {
            start_ += 2;
        }
        if (start_ >= buffer_.size()) break;
        if (request && head_seen_ == 0 && buffer_.size() - start_ == 1 && buffer_[start_] == '\r') break;
        error_code ec;
        const auto used = reader_.put(buffer_.data() + start_, buffer_.size() - start_, ec);
        start_ += used;
        head_seen_ += used;
        if (ec && ec != beast_http::error::need_more) {
            failed_ = true;
            return tl::make_unexpected(parse_error(reader_.too_many_fields(), limits_.max_fields, ec));
        }
        if (reader_.done()) {
            // The reader unfolds obsolete line folding; a server must refuse
            // it instead (a proxy would otherwise pass on a head its
            // neighbours read differently).
            if (request && reader_.folded()) {
                failed_ = true;
                return tl::make_unexpected(make_error(ErrorKind::Protocol, "obsolete line folding in a field"));
            }
            return finish_head();
        }
        if (ec || used == 0) break;
    }
    // More bytes are needed: the stream may have ended already.
    if (!eof_) {
        head_wants_read_ = true;
        return false;
    }
    failed_ = true;
    if (head_seen_ == 0 && start_ == buffer_.size()) return false;
    return tl::make_unexpected(closed_early());
}

tl::expected<bool, Error> Wire::finish_head() {
    WireHead& head = head_;
    head.keep_alive = reader_.keep_alive();
    head.content_length = reader_.content_length();
    content_length_ = head.content_length;
    chunked_ = reader_.chunked();
    complete_ = reader_.body_done();
    to_close_ = false;
    request_ = head_request_;
    const bool bodiless =
        head_skip_body_ || (!head_request_ && (head.status / 100 == 1 || head.status == 204 || head.status == 304 ||
                                               (head_connect_ && head.status / 100 == 2)));
    // A status code has three digits, the first of them 1 to 5 at least:
    // below 100 is no response class at all.
    if (!head_request_ && head.status < 100) {
        failed_ = true;
        return tl::make_unexpected(make_error(ErrorKind::Protocol, "invalid status code " + std::to_string(head.status),
                                              beast_http::error::bad_status));
    }
    // Without a Transfer-Encoding field the framing is the reader's as it
    // stands.
    if (reader_.transfer_encoding()) {
        auto framed = framing_of(head, head_request_, bodiless);
        if (!framed) {
            failed_ = true;
            return tl::make_unexpected(std::move(framed.error()));
        }
    }
    // A body of a known length is read without a parser.
    if (!complete_ && !to_close_ && (chunked_ || !content_length_)) start_body_parser();
    return true;
}

WireHead& Wire::head() noexcept { return head_; }

// Transfer-Encoding decides the framing by its grammar; Beast's own reading
// of it (a token list that stops at the first thing it cannot read) is used
// only where the two agree.
tl::expected<void, Error> Wire::framing_of(WireHead& head, bool request, bool bodiless) {
    const auto refused = [](std::string text) {
        return tl::make_unexpected(make_error(ErrorKind::Protocol, std::move(text)));
    };
    auto codings = read_transfer_codings(head.headers);
    if (!codings) return refused(std::move(codings.error()));
    if (request && *codings) {
        // A request body whose length cannot be known: its end would be a
        // guess that the next hop may not share.
        if (head.version < 11) return refused("Transfer-Encoding in an HTTP/1.0 request");
        if (!(*codings)->chunked()) return refused("the transfer coding does not end in chunked");
        if ((*codings)->codings.size() > 1) {
            return tl::make_unexpected(
                make_error(ErrorKind::Unsupported, "unsupported transfer coding " + (*codings)->others()));
        }
    }
    // An HTTP/1.0 message with transfer codings was likely passed on by
    // someone who did not apply them: its framing is not to be trusted
    // beyond this message.
    if (!request && *codings && head.version < 11) head.keep_alive = false;
    if (bodiless) return {};
    if (*codings && !(*codings)->chunked()) {
        // A response whose final coding is not chunked ends with the
        // connection, whatever length it also announces.
        to_close_ = true;
        complete_ = false;
        head.content_length.reset();
        head.keep_alive = false;
        return {};
    }
    if (chunked_ != (*codings && (*codings)->chunked())) {
        return refused("Transfer-Encoding read two ways");
    }
    return {};
}

bool Wire::piece_ready(std::uint64_t message) const noexcept {
    if (message != message_ || complete_ || failed_) return true;
    // Read-ahead bytes of a body with a length (or one that runs to the end
    // of the stream) are a piece at once; a chunked body's may be no more
    // than part of a chunk header.
    return (to_close_ || !chunked_) && start_ < buffer_.size();
}

// What the buffered bytes (and an end of the stream already seen) make of
// the body: a piece, its end or an error; nullopt when the stream must be
// read. Bytes the parser took before it asks for more stay taken: the next
// call goes on from there.
std::optional<PieceResult> Wire::piece_now(std::uint64_t message) {
    using Piece = std::optional<std::string>;
    if (message != message_) {
        return tl::make_unexpected(make_error(ErrorKind::Unusable, "the body belongs to an earlier message"));
    }
    if (complete_) return Piece();
    if (failed_) return tl::make_unexpected(make_error(ErrorKind::Unusable, "the connection failed"));
    const auto too_large = [this]() -> PieceResult {
        failed_ = true;
        return tl::make_unexpected(make_error(
            ErrorKind::BodyTooLarge, "the body is larger than " + std::to_string(*limits_.max_body_bytes) + " bytes"));
    };
    // Whatever length such a body's head announced does not count.
    if (to_close_) {
        // The body of a message that ends with the stream: whatever arrives.
        if (start_ == buffer_.size()) {
            if (!eof_) return std::nullopt;
            complete_ = true;
            return Piece();
        }
        std::string out(buffer_.data() + start_, buffer_.size() - start_);
        start_ = buffer_.size();
        body_bytes_ += out.size();
        if (limits_.max_body_bytes && body_bytes_ > *limits_.max_body_bytes) return too_large();
        return Piece(std::move(out));
    }
    if (body_bytes_ == 0 && limits_.max_body_bytes) {
        const auto announced = content_length_;
        if (announced && *announced > *limits_.max_body_bytes) return too_large();
    }
    if (const auto length = chunked_ ? std::nullopt : content_length_) {
        // A body of a known length is the bytes buffered, up to its end:
        // what the parser would give, taken without it (it is not asked
        // again for this message).
        const std::size_t buffered = buffer_.size() - start_;
        if (buffered == 0) {
            if (!eof_) return std::nullopt;
            failed_ = true;
            return tl::make_unexpected(closed_early());
        }
        std::string out(take_length_bytes(*length));
        if (limits_.max_body_bytes && body_bytes_ > *limits_.max_body_bytes) return too_large();
        return Piece(std::move(out));
    }
    if (!body_parser_) {
        failed_ = true;
        return tl::make_unexpected(make_error(ErrorKind::Unusable, "the connection failed"));
    }
    parser_->eager(true);
    auto& piece = parser_->collected.piece;
    for (;;) {
        // Never past the end of the message: what follows belongs to the
        // next message or to whoever takes the stream.
        // Beast 1.81 asserts when a chunked body that starts with its last
        // chunk is offered in fewer than 5 bytes ("0\r\n" then "0\r\n\r"),
        // where it only needs more: such a body is at least "0\r\n\r\n", so
        // a shorter start that may be the last chunk waits for more bytes
        // (or the end of the stream).
        const bool short_first_chunk = chunked_ && body_bytes_ == 0 && start_ < buffer_.size() &&
                                       buffer_.size() - start_ < 5 && buffer_[start_] == '0';
        if (!parser_->is_done() && start_ < buffer_.size() && !short_first_chunk) {
            error_code ec;
            const auto used = parser_->put(asio::buffer(buffer_.data() + start_, buffer_.size() - start_), ec);
            start_ += used;
            if (ec && ec != beast_http::error::need_more) {
                failed_ = true;
                return tl::make_unexpected(parse_error(parser_->collected.too_many_fields, limits_.max_fields, ec));
            }
            if (const char* from = std::exchange(parser_->collected.last_chunk_end, nullptr); from != nullptr) {
                // Beast unfolds obsolete line folding in a trailer section as
                // in a head: a request's is refused as its head's would be.
                const std::string_view trailer(from, static_cast<std::size_t>(buffer_.data() + start_ - from));
                if (request_ &&
                    (trailer.find("\n ") != std::string_view::npos || trailer.find("\n\t") != std::string_view::npos)) {
                    failed_ = true;
                    return tl::make_unexpected(
                        make_error(ErrorKind::Protocol, "obsolete line folding in a trailer field"));
                }
            }
            if (piece.empty() && !parser_->is_done() && !ec && used > 0) continue;
        }
        if (parser_->is_done()) complete_ = true;
        if (!piece.empty()) {
            body_bytes_ += piece.size();
            if (limits_.max_body_bytes && body_bytes_ > *limits_.max_body_bytes) return too_large();
            std::string out = std::move(piece);
            piece.clear();
            return Piece(std::move(out));
        }
        if (complete_) return Piece();
        // Beast bounds a head but neither a chunk header nor a trailer
        // section: the bytes it has not taken yet are one of those, and
        // must not grow for as long as the peer sends.
        if (buffer_.size() - start_ >= limits_.max_head_bytes) {
            failed_ = true;
            return tl::make_unexpected(
                make_error(ErrorKind::HeadTooLarge, "a chunk header or the trailer section is larger than " +
                                                        std::to_string(limits_.max_head_bytes) + " bytes"));
        }
        if (!eof_) return std::nullopt;
        // The end of the stream ends a body delimited by the close.
        error_code ec;
        parser_->put_eof(ec);
        if (ec == beast_http::error::partial_message) {
            failed_ = true;
            return tl::make_unexpected(closed_early());
        }
        if (ec) {
            failed_ = true;
            return tl::make_unexpected(parse_error(parser_->collected.too_many_fields, limits_.max_fields, ec));
        }
        complete_ = true;
        return Piece();
    }
}

// Buffered bytes of a body of a known length within the limit go straight
// where they are wanted, as piece_now() would take them; anything else is
// piece_now()'s.
AppendResult Wire::append_piece_now(std::uint64_t message, std::string& out) {
    if (message == message_ && !complete_ && !failed_ && !to_close_ && !chunked_ && content_length_ &&
        start_ < buffer_.size() && *content_length_ > body_bytes_ &&
        (!limits_.max_body_bytes || *content_length_ <= *limits_.max_body_bytes)) {
        const std::string_view bytes = take_length_bytes(*content_length_);
        out.append(bytes);
        // The last bytes carry the end with them, one call fewer through
        // the layers of a relayed body.
        return Appended{.bytes = bytes.size(), .end = complete_};
    }
    return append_piece(piece_now(message), out);
}

std::string_view Wire::take_length_bytes(std::uint64_t length) noexcept {
    const std::uint64_t left = length - body_bytes_;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size() - start_));
    const std::string_view bytes(buffer_.data() + start_, take);
    start_ += take;
    body_bytes_ += take;
    if (take == left) complete_ = true;
    return bytes;
}

asio::awaitable<PieceResult> Wire::read_piece(std::uint64_t message) {
    for (;;) {
        if (auto now = piece_now(message)) co_return std::move(*now);
        // An end of the stream is taken up by piece_now.
        if (auto more = took(co_await stream_->read_some(prepare_read(false))); !more) {
            co_return tl::make_unexpected(std::move(more.error()));
        }
    }
}

void Wire::reuse_fields(HeaderList&& fields) noexcept {
    // A list grown by an unusual head is not kept: its room would sit with
    // an idle connection.
    if (fields.capacity() > 2 * kUsualFields || fields.capacity() <= spare_fields_.capacity()) return;
    fields.clear();
    spare_fields_ = std::move(fields);
}

HeaderList Wire::take_trailers() {
    if (!body_parser_) return {};
    return std::move(parser_->collected.trailers);
}

net::BoxedStream Wire::release() {
    std::vector<std::uint8_t> ahead(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end());
    buffer_.clear();
    start_ = 0;
    failed_ = true;
    if (!stream_) return nullptr;
    return net::prepend(std::move(stream_), std::move(ahead));
}

std::optional<std::uint64_t> Wire::body_to_come(std::uint64_t message) const noexcept {
    if (message != message_ || failed_) return std::nullopt;
    if (complete_) return 0;
    if (to_close_ || chunked_) return std::nullopt;
    const auto length = content_length_;
    if (!length) return std::nullopt;
    // Such a body is taken from the buffer without a parser.
    const std::uint64_t seen = body_bytes_ + (buffer_.size() - start_);
    return *length > seen ? *length - seen : 0;
}

bool Wire::quiet() {
    if (!stream_ || failed_ || eof_ || start_ < buffer_.size()) return false;
    char probe[1];
    return stream_->try_read_some(asio::buffer(probe)).ec == asio::error::would_block;
}

void Wire::close() noexcept {
    failed_ = true;
    if (stream_) stream_->close();
}

std::unique_ptr<BodySource> WireBody::make(const std::shared_ptr<Wire>& wire, std::uint64_t message,
                                           std::optional<std::uint64_t> length) {
    // Built in place either way (nothing in the constructor throws): the
    // destroying delete below is the only way out.
    const bool in_room = !wire->body_room_taken_;
    void* memory = in_room ? static_cast<void*>(wire->body_room_) : ::operator new(sizeof(WireBody));
    auto* body = ::new (memory) WireBody(wire, message, length);
    body->in_wire_room_ = in_room;
    if (in_room) wire->body_room_taken_ = true;
    wire->held_body_ = message;
    return std::unique_ptr<BodySource>(body);
}

void WireBody::operator delete(WireBody* body, std::destroying_delete_t) noexcept {
    if (body->wire_->held_body_ == body->message_) body->wire_->held_body_ = 0;
    if (!body->in_wire_room_) {
        body->~WireBody();
        ::operator delete(static_cast<void*>(body));
        return;
    }
    // The room is the wire's: the wire outlives the body's destruction.
    const std::shared_ptr<Wire> wire = std::move(body->wire_);
    body->~WireBody();
    wire->body_room_taken_ = false;
}

// The wire's own read, without a frame of this layer; wire_ keeps the wire
// for as long as this body, as a frame of it would.
asio::awaitable<PieceResult> WireBody::read() { return wire_->read_piece(message_); }

std::optional<PieceResult> WireBody::read_now() { return wire_->piece_now(message_); }

AppendResult WireBody::append_now(std::string& out) { return wire_->append_piece_now(message_, out); }

HeaderList WireBody::take_trailers() { return wire_->take_trailers(); }

bool WireBody::ready() const { return wire_->piece_ready(message_); }

}  // namespace velder::http::detail
