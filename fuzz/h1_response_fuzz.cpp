// The HTTP/1.1 response reader (the client side, as the outbound HTTP client
// and the proxy's server connections use it). The input is what a server
// sends on one connection, in pieces; requests are written (GET, HEAD, POST
// with a body, CONNECT) and each response read with its body, while the
// connection stays reusable.
#include "fuzz_support.hpp"
#include "http/h1_codec.hpp"

using namespace velder;
namespace asio = boost::asio;

namespace {

using Stream = fuzz::MemoryStream<net::ByteStream, net::IoResult>;

asio::awaitable<void> converse(std::string_view in, unsigned char pick) {
    http::H1Client client(std::make_unique<Stream>(in),
                          http::H1Limits{.max_head_bytes = 8 * 1024, .max_fields = 50, .max_body_bytes = std::nullopt});
    static const char* const kMethods[] = {"GET", "HEAD", "POST", "CONNECT"};
    for (unsigned i = 0; i < 8; ++i) {
        http::RequestHead head;
        head.method = kMethods[(pick + i) % 4];
        head.target = head.method == "CONNECT" ? "example.test:443" : "/x";
        head.headers.append("Host", "example.test");
        const bool connect = head.method == "CONNECT";
        http::Body request_body = head.method == "POST" ? http::Body::from("body") : http::Body();
        auto written = co_await client.write_request(std::move(head), std::move(request_body));
        if (!written) co_return;
        auto response = co_await client.read_response();
        if (!response) co_return;
        // Unbounded on purpose: what the reader reserves must follow what arrives.
        auto body = co_await response->body.read_all(std::nullopt);
        if (!body) co_return;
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
