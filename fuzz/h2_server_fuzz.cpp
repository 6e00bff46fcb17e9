// The HTTP/2 server session fed workload bytes (after the preface, which the
// target supplies so that the fuzzer starts at the frames). Each request
// gets a response head and body; received data is consumed; output is
// drained after every piece.
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "http/h2_session.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
