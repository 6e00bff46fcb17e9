// The HTTP/1.1 head reader against Beast's parser, which read heads before
// it (h1_head_reference.hpp): fed the same bytes in the same pieces, both
// take as many bytes at each step, fail with the same error at the same
// step, and build the same head with the same framing. The first byte picks
// a request or a response, a response to HEAD, the limits and how the bytes
// are cut; short inputs are also tried cut at every single place.
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "h1_head_reference.hpp"
#include "http/h1_wire.hpp"

using namespace velder;

namespace {

struct Setup {
    bool request = true;
    bool skip_body = false;
    std::size_t max_head_bytes = 8 * 1024;
    std::optional<std::size_t> max_fields;
};

std::string head_text(const http::detail::WireHead& h) {
    std::string out = h.method + " " + h.target + " " + std::to_string(h.version) + " " + std::to_string(h.status) +
                      " " + h.reason + "\n";
    for (const auto& f : h.headers) out += f.name + ": " + f.value + "\n";
    return out;
}

// Feeds the bytes cut at `cuts` (ascending ends of the pieces) to both, as
// the wire does: after each piece, all bytes not taken yet.
void compare(const Setup& setup, std::string_view bytes, const std::vector<std::size_t>& cuts) {
    std::unique_ptr<fuzz::h1::ReferenceHead> old;
    if (setup.request) {
        old =
            std::make_unique<fuzz::h1::ReferenceHeadOf<true>>(setup.max_head_bytes, setup.max_fields, setup.skip_body);
    } else {
        old =
            std::make_unique<fuzz::h1::ReferenceHeadOf<false>>(setup.max_head_bytes, setup.max_fields, setup.skip_body);
    }
    http::detail::WireHead head;
    head.headers.append("Stale", "field");  // start() empties the head
    http::detail::HeadReader reader;
    reader.start(setup.request, setup.skip_body, setup.max_head_bytes, setup.max_fields, head);
    std::size_t at = 0;
    for (const std::size_t end : cuts) {
        if (at >= end) continue;
        const std::string_view rest = bytes.substr(at, end - at);
        boost::system::error_code old_ec;
        boost::system::error_code new_ec;
        const auto old_used = old->put(rest.data(), rest.size(), old_ec);
        const auto new_used = reader.put(rest.data(), rest.size(), new_ec);
        VELDER_FUZZ_CHECK(old_used == new_used, std::to_string(old_used), std::to_string(new_used));
        VELDER_FUZZ_CHECK(old_ec == new_ec, old_ec.message(), new_ec.message());
        VELDER_FUZZ_CHECK(old->done() == reader.done());
        at += new_used;
        if (new_ec && new_ec != boost::beast::http::error::need_more) {
            VELDER_FUZZ_CHECK(old->too_many_fields == reader.too_many_fields());
            return;
        }
        if (reader.done()) {
            VELDER_FUZZ_CHECK(head_text(old->head) == head_text(head), head_text(old->head), head_text(head));
            VELDER_FUZZ_CHECK(head.headers.known_valid() == head.headers.size());
            VELDER_FUZZ_CHECK(old->body_done() == reader.body_done());
            VELDER_FUZZ_CHECK(old->keep_alive() == reader.keep_alive());
            VELDER_FUZZ_CHECK(old->chunked() == reader.chunked());
            VELDER_FUZZ_CHECK(old->content_length() == reader.content_length());
            VELDER_FUZZ_CHECK(old->folded == reader.folded());
            VELDER_FUZZ_CHECK(old->head.headers.contains("Transfer-Encoding") == reader.transfer_encoding());
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzz::input_text(data, size);
    if (in.size() < 2) return 0;
    const auto pick = static_cast<unsigned char>(in[0]);
    const auto step = 1 + static_cast<unsigned char>(in[1]) % 64;
    in.remove_prefix(2);
    Setup setup;
    setup.request = (pick & 1) == 0;
    setup.skip_body = (pick & 2) != 0;
    static constexpr std::size_t kHeadLimits[] = {8 * 1024, 64, 200, 1};
    setup.max_head_bytes = kHeadLimits[(pick >> 2) % 4];
    if ((pick & 0x10) != 0)
        setup.max_fields = (pick >> 5) % 4;
    else if ((pick & 0x20) != 0)
        setup.max_fields = 50;

    std::vector<std::size_t> cuts;
    compare(setup, in, {in.size()});
    for (std::size_t end = 0, turn = 0; end < in.size(); ++turn) {
        end = std::min(in.size(), end + step + (turn % 3) * 7);
        cuts.push_back(end);
    }
    compare(setup, in, cuts);
    if (in.size() <= 300) {
        for (std::size_t cut = 1; cut < in.size(); ++cut) compare(setup, in, {cut, in.size()});
        cuts.clear();
        for (std::size_t end = 1; end <= in.size(); ++end) cuts.push_back(end);
        compare(setup, in, cuts);
    }
    return 0;
}
