// The HTTP/2 server session fed workload bytes (after the preface, which the
// target supplies so that the fuzzer starts at the frames). Each request
// gets a response head and body; received data is consumed; output is
// drained after every piece.
//
// Then the same bytes through the proxy port's HTTP/2 serving (a task per
// stream, the head checks, CONNECT streams handed over as tunnels) with a
// service that reads each body and answers it. Oracle: a request reaches the
// service with a Host and within the head limits.
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "fuzz_support.hpp"
#include "http/h2_session.hpp"
#include "proxy/protocols/http/h2_serving.hpp"

using namespace velder;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Served {
    std::shared_ptr<http::H2Stream> stream;
    bool answered = false;
};

void serve(http::H2Session& session, std::vector<Served>& streams) {
    for (auto& s : streams) {
        http::H2Stream& st = *s.stream;
        if (st.closed) continue;
        if (!st.data.empty()) {
            session.consume(st, st.data.size());
            st.data.clear();
        }
        if (!s.answered && st.head_received) {
            s.answered = true;
            if (st.pseudo_field(":method") == "HEAD") {
                (void)session.submit_response(st, {{":status", "204"}}, false);
                continue;
            }
            if (session.submit_response(st, {{":status", "200"}, {"content-type", "text/plain"}}, true)) {
                st.out_trailers.append("x-done", "1");
                session.send_data(st, "hello", st.end_stream);
            }
        } else if (s.answered && st.end_stream && !st.out_end && st.out_attached) {
            session.send_data(st, "", true);
        }
    }
    std::erase_if(streams, [](const Served& s) { return s.stream->closed; });
}

using Stream = fuzz::MemoryStream<net::ByteStream, net::IoResult>;
namespace asio = boost::asio;

asio::awaitable<http::Response> answer(http::Request request, std::shared_ptr<proxy::PendingUpgrade> upgrade) {
    VELDER_FUZZ_CHECK(request.head.headers.size() <= 100, "a head over the field limit was served", request.head.target);
    if (request.head.authority && !request.head.authority->empty()) {
        VELDER_FUZZ_CHECK(request.head.headers.contains("host"), "no Host beside :authority", *request.head.authority);
    }
    http::Response response;
    if (upgrade) {
        // The tunnel's bytes are read to their end, as a passthrough would.
        asio::co_spawn(co_await asio::this_coro::executor,
                       [upgrade]() -> asio::awaitable<void> {
                           auto tunnel = co_await upgrade->wait();
                           if (tunnel) co_await fuzz::read_to_end(**tunnel);
                       },
                       asio::detached);
        co_return response;
    }
    auto body = co_await request.body.read_all(std::size_t{64 * 1024});
    response.head.status = body ? 200 : 413;
    response.body = http::Body::from(body ? std::to_string(body->size()) : std::string("too large"));
    co_return response;
}

asio::awaitable<void> serve(std::string_view frames) {
    proxy::H2ServeOptions options;
    options.settings.stream_window_bytes = 64 * 1024;
    options.settings.connection_window_bytes = 256 * 1024;
    options.settings.kept_head_bytes = 8 * 1024;
    options.settings.kept_head_fields = 50;
    options.max_stream_tasks = 16;
    std::string in(proxy::kH2ClientPreface);
    in.insert(in.begin(), frames.empty() ? '\0' : frames.front());  // the piece-size byte
    in.append(frames.empty() ? frames : frames.substr(1));
    (void)co_await proxy::serve_h2(std::make_unique<Stream>(in), answer, options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::run_until_idle(serve(fuzz::input_text(data, size)));
    http::H2Session session(http::H2Role::Server,
                            http::H2Settings{.max_concurrent_streams = 16,
                                             .stream_window_bytes = 64 * 1024,
                                             .connection_window_bytes = 256 * 1024,
                                             .max_header_list_bytes = 16 * 1024,
                                             .enable_connect_protocol = true});
    std::vector<Served> streams;
    session.on_request = [&](std::shared_ptr<http::H2Stream> s) { streams.push_back({std::move(s), false}); };
    if (!session.start()) return 0;
    std::string out;
    if (!session.receive(kPreface)) return 0;
    fuzz::Pieces pieces(fuzz::input_text(data, size));
    while (!pieces.done()) {
        if (!session.receive(pieces.next(64 * 1024))) break;
        serve(session, streams);
        out.clear();
        if (!session.take_output(out, 64 * 1024)) break;
        VELDER_FUZZ_CHECK(session.open_streams() <= 64, "streams beyond the limit stay open");
    }
    session.fail_all("gone");
    return 0;
}
