#pragma once
// The head reading the HTTP/1.1 wire did with Beast's parser alone: the
// reference HeadReader must agree with, byte for byte and error for error.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/h1_wire.hpp"

namespace velder::fuzz::h1 {

namespace beast_http = boost::beast::http;
using boost::system::error_code;

class ReferenceHead {
public:
    virtual ~ReferenceHead() = default;
    virtual std::size_t put(const char* data, std::size_t size, error_code& ec) = 0;
    virtual bool done() const = 0;
    virtual bool body_done() const = 0;
    virtual bool keep_alive() const = 0;
    virtual bool chunked() const = 0;
    virtual std::optional<std::uint64_t> content_length() const = 0;

    http::detail::WireHead head;
    std::size_t fields = 0;
    std::optional<std::size_t> max_fields;
    bool too_many_fields = false;
    bool folded = false;  // a taken line starts with a blank
    char last = '\0';     // the last byte taken

    // As the wire looked for folding in the bytes each put took.
    void taken(std::string_view bytes) {
        if (bytes.empty()) return;
        if (last == '\n' && (bytes.front() == ' ' || bytes.front() == '\t')) folded = true;
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
            if (bytes[i] == '\n' && (bytes[i + 1] == ' ' || bytes[i + 1] == '\t')) folded = true;
        }
        last = bytes.back();
    }
};

template <bool IsRequest>
class ReferenceHeadOf final : public ReferenceHead, private beast_http::basic_parser<IsRequest> {
    using base = beast_http::basic_parser<IsRequest>;

public:
    ReferenceHeadOf(std::size_t max_head_bytes, std::optional<std::size_t> limit_fields, bool skip_body)
        : limit_(std::min<std::size_t>(max_head_bytes, UINT32_MAX)) {
        base::body_limit(boost::none);
        if (skip_body) base::skip(true);
        max_fields = limit_fields;
    }
    // Beast applies its header limit afresh from where each put starts (and
    // to the fields again after a start line taken in the same put): the
    // reader under test counts the whole head. Beast is made to as well: it
    // sees no more than what is left of the limit, and a head that has not
    // ended within that is over it.
    std::size_t put(const char* data, std::size_t size, error_code& ec) override {
        const std::size_t room = limit_ - consumed_;
        base::header_limit(static_cast<std::uint32_t>(room));
        const auto used = base::put(boost::asio::buffer(data, std::min(size, room)), ec);
        if (ec == beast_http::error::need_more && size >= room) ec = beast_http::error::header_limit;
        consumed_ += used;
        taken(std::string_view(data, used));
        return used;
    }
    bool done() const override { return base::is_header_done(); }
    bool body_done() const override { return base::is_done(); }
    bool keep_alive() const override { return base::keep_alive(); }
    bool chunked() const override { return base::chunked(); }
    std::optional<std::uint64_t> content_length() const override {
        const auto n = base::content_length();
        return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
    }

private:
    void on_request_impl(beast_http::verb, boost::beast::string_view method, boost::beast::string_view target,
                         int version, error_code& ec) override {
        for (const char c : target) {
            if (static_cast<unsigned char>(c) > 0x7E) {
                ec = beast_http::error::bad_target;
                return;
            }
        }
        head.method = std::string(method.data(), method.size());
        head.target = std::string(target.data(), target.size());
        head.version = static_cast<http::Version>(version);
    }
    void on_response_impl(int code, boost::beast::string_view reason, int version, error_code&) override {
        head.status = static_cast<std::uint16_t>(code);
        head.reason = std::string(reason.data(), reason.size());
        head.version = static_cast<http::Version>(version);
    }
    void on_field_impl(beast_http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code& ec) override {
        ++fields;
        if (max_fields && fields > *max_fields) {
            too_many_fields = true;
            ec = beast_http::error::header_limit;
            return;
        }
        head.headers.append_parsed(std::string_view(name.data(), name.size()),
                                   std::string_view(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    const std::size_t limit_;
    std::size_t consumed_ = 0;  // head bytes taken so far
};

}  // namespace velder::fuzz::h1
