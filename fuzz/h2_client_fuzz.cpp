// The HTTP/2 client session and the gRPC layer over it, fed server bytes:
// one unary call is opened, the input arrives in pieces, our output is
// drained after each, and every message, head and trailer the stream shows
// goes through the gRPC reading (status, metadata, framing, decoding).
#include "fuzz_support.hpp"
#include "grpc/h2_session.hpp"
#include "grpc/message_codec.hpp"
#include "grpc/metadata.hpp"
#include "grpc/status.hpp"
#include "korvel/zarv_commander.pb.h"

using namespace velder;

namespace {

void look(grpc::detail::H2Stream& s, grpc::detail::H2Session& session) {
    if (s.head_received) {
        (void)grpc::status_from_fields(s.head_fields);
        (void)grpc::response_metadata(s.head_fields);
    }
    while (s.decoder.has_message()) {
        const std::string message = s.decoder.pop_message();
        VELDER_FUZZ_CHECK(message.size() <= grpc::kMaxReceiveMessageBytes);
        korvel::PolicyResponse response;
        (void)grpc::decode_message(message, response);
        session.consume(s, 5 + message.size());
    }
    if (s.trailers_received) {
        (void)s.decoder.finish();
        (void)grpc::status_from_fields(s.trailer_fields);
        (void)grpc::response_metadata(s.trailer_fields);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    grpc::detail::H2Session session;
    if (!session.start()) return 0;
    auto stream = std::make_shared<grpc::detail::H2Stream>();
    stream->request_body = std::make_shared<const std::string>(5, '\0');
    const http::HeaderList fields = {
        {":method", "POST"},       {":scheme", "https"},
        {":path", "/korvel.ZarvCommander/GetPolicy"}, {":authority", "cp.example.test"},
        {"content-type", "application/grpc"},         {"te", "trailers"},
    };
    if (!session.submit(stream, fields)) return 0;
    std::string out;
    std::vector<http::H2OutputPiece> out_pieces;
    fuzz::Pieces pieces(fuzz::input_text(data, size));
    while (!pieces.done()) {
        out.clear();
        out_pieces.clear();
        if (!session.take_output(out, 64 * 1024, out_pieces)) break;
        if (!session.receive(pieces.next(64 * 1024))) break;
        look(*stream, session);
        if (stream->closed && session.can_open_stream() && session.open_streams() == 0) {
            // A second call on the same connection once the first is done.
            stream = std::make_shared<grpc::detail::H2Stream>();
            if (!session.submit(stream, fields)) break;
        }
    }
    session.fail_all(grpc::Status(grpc::StatusCode::Unavailable, "gone"));
    look(*stream, session);
    return 0;
}
