// The HTTP/1.1 request-head reader (the workload side). The input is what a
// workload sends on one connection, in pieces; each request's body is read
// and a response written, until the connection ends or may not be reused.
// Oracle: a strict reader of the same bytes (h1_oracle.hpp) sees the same
// requests, field for field and body for body; where the codec refuses, the
// strict reader refuses too or finds the bytes cut short, unless the codec
// hit one of its limits.
#include "fuzz_support.hpp"
#include "h1_compare.hpp"
#include "h1_oracle.hpp"
#include "http/h1_codec.hpp"

using namespace velder;
namespace asio = boost::asio;

namespace {

using Stream = fuzz::MemoryStream<net::ByteStream, net::IoResult>;

asio::awaitable<void> serve(std::string_view in) {
    const fuzz::Pieces whole(in);  // the bytes the stream delivers, at once
    fuzz::h1::Reader strict(whole.all());
    http::H1Server server(std::make_unique<Stream>(in),
                          http::H1Limits{.max_head_bytes = 8 * 1024, .max_fields = 50, .max_body_bytes = 64 * 1024});
    for (int i = 0; i < 16; ++i) {
        fuzz::h1::Message expected;
        const auto outcome = strict.request(expected);
        auto request = co_await server.read_request();
        if (!request) co_return fuzz::h1::check_refusal(request.error(), outcome, expected);
        if (!*request) {
            VELDER_FUZZ_CHECK(outcome == fuzz::h1::Outcome::End, whole.all());
            co_return;
        }
        const auto& head = (*request)->head;
        const bool tunnel = head.method == "CONNECT";
        auto body = co_await (*request)->body.read_all(std::size_t{64 * 1024});
        if (!body) co_return fuzz::h1::check_refusal(body.error(), outcome, expected);
        VELDER_FUZZ_CHECK(outcome == fuzz::h1::Outcome::Read,
                          head.method + " " + head.target);
        VELDER_FUZZ_CHECK(head.method == expected.method, head.method, expected.method);
        VELDER_FUZZ_CHECK(head.target == expected.target, head.target, expected.target);
        VELDER_FUZZ_CHECK(static_cast<int>(head.version) == expected.version, head.target);
        fuzz::h1::check_fields(head.headers, expected.fields, expected.folded);
        VELDER_FUZZ_CHECK(*body == expected.body, *body, expected.body);
        fuzz::h1::check_trailers((*request)->body.trailers(), expected.trailers, expected.folded);

        http::Response response;
        response.head.status = 200;
        response.body = http::Body::from("ok");
        auto written = co_await server.write_response(std::move(response));
        if (!written) co_return;
        if (tunnel) {
            auto rest = server.take_stream();
            co_await fuzz::read_to_end(*rest);
            co_return;
        }
        if (!server.keep_alive()) co_return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::run_until_idle(serve(fuzz::input_text(data, size)));
    return 0;
}
