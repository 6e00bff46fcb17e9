// The HTTP/1.1 request-head reader (the workload side). The input is what a
// workload sends on one connection, in pieces; each request's body is read
// and a response written, until the connection ends or may not be reused.
// Oracle: a request that is accepted is framed one way only (never both
// Content-Length and Transfer-Encoding, never two lengths of different
// value; "8" and "08" are one value, which the reader takes as it stands and
// the proxy's own checks refuse).
#include "fuzz_support.hpp"
#include "http/h1_codec.hpp"

using namespace velder;
namespace asio = boost::asio;

namespace {

using Stream = fuzz::MemoryStream<net::ByteStream, net::IoResult>;

// The decimal value without leading zeros.
std::string_view length_value(std::string_view l) {
    while (l.size() > 1 && l.front() == '0') l.remove_prefix(1);
    return l;
}

void check_framing(const http::RequestHead& head) {
    const auto lengths = head.headers.get_all("content-length");
    if (head.headers.contains("transfer-encoding")) {
        VELDER_FUZZ_CHECK(lengths.empty(), "Content-Length beside Transfer-Encoding", head.target);
    }
    for (const auto& l : lengths) {
        VELDER_FUZZ_CHECK(length_value(l) == length_value(lengths.front()), "two different Content-Length", l);
    }
}

asio::awaitable<void> serve(std::string_view in) {
    http::H1Server server(std::make_unique<Stream>(in),
                          http::H1Limits{.max_head_bytes = 8 * 1024, .max_fields = 50, .max_body_bytes = 64 * 1024});
    for (int i = 0; i < 16; ++i) {
        auto request = co_await server.read_request();
        if (!request || !*request) co_return;
        check_framing((*request)->head);
        const bool tunnel = (*request)->head.method == "CONNECT";
        auto body = co_await (*request)->body.read_all(std::size_t{64 * 1024});
        http::Response response;
        response.head.status = body ? 200 : 400;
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
