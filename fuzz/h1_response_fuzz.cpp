// The HTTP/1.1 response reader (the client side, as the outbound HTTP client
// and the proxy's server connections use it). The input is what a server
// sends on one connection, in pieces; requests are written (GET, HEAD, POST
// with a body, CONNECT) and each response read with its body, while the
// connection stays reusable.
// Oracle: a strict reader of the same bytes (h1_oracle.hpp) sees the same
// responses, field for field and body for body, and a connection whose last
// response ran to its end is never reused; where the codec refuses, the
// strict reader refuses too, finds the bytes cut short, or may refuse.
#include "fuzz_support.hpp"
#include "h1_compare.hpp"
#include "h1_oracle.hpp"
#include "http/h1_codec.hpp"

using namespace velder;
namespace asio = boost::asio;

namespace {

using Stream = fuzz::MemoryStream<net::ByteStream, net::IoResult>;

// The whole body as a writer gathers it (append_now, next() where that
// must wait).
asio::awaitable<tl::expected<std::string, http::Error>> appended(http::Body& body) {
    std::string out = "head";
    for (;;) {
        const std::size_t before = out.size();
        auto got = body.append_now(out);
        if (!got) co_return tl::make_unexpected(std::move(got.error()));
        VELDER_FUZZ_CHECK(got->bytes == out.size() - before);
        if (got->end) break;
        if (!got->waits) continue;
        auto piece = co_await body.next();
        if (!piece) co_return tl::make_unexpected(std::move(piece.error()));
        if (!*piece) break;
        out += **piece;
    }
    co_return out.substr(4);
}

asio::awaitable<void> converse(std::string_view in, unsigned char pick) {
    const fuzz::Pieces whole(in);  // the bytes the stream delivers, at once
    fuzz::h1::Reader strict(whole.all());
    http::H1Client client(std::make_unique<Stream>(in),
                          http::H1Limits{.max_head_bytes = 8 * 1024, .max_fields = 50, .max_body_bytes = std::nullopt});
    static const char* const kMethods[] = {"GET", "HEAD", "POST", "CONNECT"};
    for (unsigned i = 0; i < 8; ++i) {
        http::RequestHead head;
        head.method = kMethods[(pick + i) % 4];
        head.target = head.method == "CONNECT" ? "example.test:443" : "/x";
        head.headers.append("Host", "example.test");
        const std::string method = head.method;
        const bool connect = method == "CONNECT";
        http::Body request_body = method == "POST" ? http::Body::from("body") : http::Body();
        auto written = co_await client.write_request(std::move(head), std::move(request_body));
        if (!written) co_return;
        fuzz::h1::Message expected;
        const auto outcome = strict.response(expected, method);
        auto response = co_await client.read_response();
        if (!response) co_return fuzz::h1::check_refusal(response.error(), outcome, expected);
        // Unbounded on purpose: what the reader reserves must follow what
        // arrives. Every other body is taken as a writer takes it, added
        // behind bytes already there.
        auto body = (pick + i) % 2 == 0 ? co_await response->body.read_all(std::nullopt)
                                         : co_await appended(response->body);
        if (!body) co_return fuzz::h1::check_refusal(body.error(), outcome, expected);
        VELDER_FUZZ_CHECK(outcome == fuzz::h1::Outcome::Read,
                          std::to_string(response->head.status));
        VELDER_FUZZ_CHECK(response->head.status == expected.status, std::to_string(response->head.status),
                          std::to_string(expected.status));
        VELDER_FUZZ_CHECK(static_cast<int>(response->head.version) == expected.version);
        VELDER_FUZZ_CHECK(response->head.reason == expected.reason, response->head.reason, expected.reason);
        fuzz::h1::check_fields(response->head.headers, expected.fields, expected.folded);
        VELDER_FUZZ_CHECK(*body == expected.body, *body, expected.body);
        fuzz::h1::check_trailers(response->body.trailers(), expected.trailers, expected.folded);
        if (expected.to_close) {
            VELDER_FUZZ_CHECK(!client.reusable());
        }
        if (connect && response->head.status / 100 == 2) {
            auto rest = client.take_stream();
            co_await fuzz::read_to_end(*rest);
            co_return;
        }
        if (!client.reusable()) co_return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = fuzz::input_text(data, size);
    fuzz::run_until_idle(converse(in, in.size() > 1 ? static_cast<unsigned char>(in[1]) : 0));
    return 0;
}
