// The only translation unit that instantiates Beast's HTTP parser.
#include "httpclient/response_reader.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velder::httpclient::detail {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

Failure closed_early() { return Failure{HttpErrorKind::Io, {"connection closed before message completed"}, {}}; }

Failure io_failure(const boost::system::error_code& ec) { return Failure{HttpErrorKind::Io, {ec.message()}, ec}; }

}  // namespace

struct ResponseReader::Impl {
    bool head_request;
    std::optional<std::size_t> body_limit;
    std::optional<http::response_parser<http::string_body>> parser;
    boost::beast::flat_buffer buffer;

    void reset_parser() {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        // The body limit applies once the body is read: a large announced
        // body does not spoil a head that is all the caller wants.
        parser->body_limit(boost::none);
        if (head_request) parser->skip(true);
    }

    Failure parse_failure(const boost::system::error_code& ec) const {
        if (ec == http::error::body_limit) {
            return Failure{HttpErrorKind::BodyLimit,
                           {"response body is larger than " + std::to_string(body_limit.value_or(0)) + " bytes"},
                           ec};
        }
        if (ec == http::error::header_limit) {
            return Failure{HttpErrorKind::Protocol, {"invalid HTTP response", "header fields are too large"}, ec};
        }
        return Failure{HttpErrorKind::Protocol, {"invalid HTTP response", ec.message()}, ec};
    }

    // Feeds buffered bytes to the parser until `done()` holds, reading more
    // as needed. At the end of the stream the parser decides whether the
    // message is complete (a body delimited by the close).
    template <class Done>
    boost::asio::awaitable<tl::expected<void, Failure>> parse_until(net::ByteStream& stream, Done done) {
        for (;;) {
            if (buffer.size() > 0) {
                boost::system::error_code ec;
                const auto used = parser->put(buffer.data(), ec);
                buffer.consume(used);
                if (ec && ec != http::error::need_more) co_return tl::make_unexpected(parse_failure(ec));
                if (done()) co_return tl::expected<void, Failure>{};
                if (!ec && used > 0) continue;
            } else if (done()) {
                co_return tl::expected<void, Failure>{};
            }
            auto io = co_await stream.read_some(buffer.prepare(kReadChunk));
            buffer.commit(io.bytes);
            if (io.ec == boost::asio::error::eof) {
                if (!parser->is_header_done()) co_return tl::make_unexpected(closed_early());
                boost::system::error_code ec;
                parser->put_eof(ec);
                if (ec == http::error::partial_message) co_return tl::make_unexpected(closed_early());
                if (ec) co_return tl::make_unexpected(parse_failure(ec));
                co_return tl::expected<void, Failure>{};
            }
            if (io.ec) co_return tl::make_unexpected(io_failure(io.ec));
        }
    }
};

ResponseReader::ResponseReader(bool head_request, std::optional<std::size_t> body_limit)
    : impl_(std::make_unique<Impl>()) {
    impl_->head_request = head_request;
    impl_->body_limit = body_limit;
    impl_->reset_parser();
}

ResponseReader::~ResponseReader() = default;

boost::asio::awaitable<tl::expected<ParsedHead, Failure>> ResponseReader::read_head(net::ByteStream& stream) {
    for (;;) {
        impl_->parser->eager(false);
        auto parsed = co_await impl_->parse_until(stream, [this] { return impl_->parser->is_header_done(); });
        if (!parsed) co_return tl::make_unexpected(std::move(parsed.error()));
        const auto& msg = impl_->parser->get();
        const unsigned status = msg.result_int();
        // Interim responses (100 Continue, 103 Early Hints) precede the real one.
        if (status >= 100 && status < 200 && status != 101) {
            impl_->reset_parser();
            continue;
        }
        ParsedHead head;
        head.status = static_cast<std::uint16_t>(status);
        head.reason = std::string(msg.reason());
        for (const auto& field : msg) head.headers.append(std::string(field.name_string()), std::string(field.value()));
        co_return head;
    }
}

boost::asio::awaitable<tl::expected<std::string, Failure>> ResponseReader::read_body(net::ByteStream& stream) {
    auto& parser = *impl_->parser;
    if (impl_->body_limit) {
        const auto announced = parser.content_length();
        if (announced && *announced > *impl_->body_limit) {
            co_return tl::make_unexpected(impl_->parse_failure(http::error::body_limit));
        }
        parser.body_limit(boost::optional<std::uint64_t>(*impl_->body_limit));
    }
    parser.eager(true);
    auto parsed = co_await impl_->parse_until(stream, [this] { return impl_->parser->is_done(); });
    if (!parsed) co_return tl::make_unexpected(std::move(parsed.error()));
    co_return std::move(impl_->parser->get().body());
}

}  // namespace velder::httpclient::detail
