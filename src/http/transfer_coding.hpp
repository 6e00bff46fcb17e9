#pragma once
// Transfer-Encoding read by its grammar (RFC 9112 section 6.1, RFC 9110
// section 5.6): the one reading that decides how an HTTP/1.1 message is
// framed. Every reader of a message (the codec, the proxy's checks) asks
// this one, so that none of them can see a body end where another does not.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "http/fields.hpp"

namespace velder::http {

struct TransferCoding {
    std::string name;  // lower-case
    std::string text;  // as written, parameters included
};

struct TransferCodings {
    std::vector<TransferCoding> codings;  // in the order they were applied

    // The final coding is chunked: the body ends with its last chunk.
    bool chunked() const noexcept;
    // The codings other than chunked, as written, joined by ", " (empty when
    // there are none).
    std::string others() const;
};

// The codings of every Transfer-Encoding field of `fields`, in order; nullopt
// when there is none. Fails when a field's value is not a list of codings
// (with their parameters), when the fields name no coding at all, and when
// chunked is applied more than once: such a message has no body end that
// every reader agrees on.
tl::expected<std::optional<TransferCodings>, std::string> read_transfer_codings(const HeaderList& fields);

// Whether a chunk's extensions (what follows its size on its line) follow
// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
bool valid_chunk_extensions(std::string_view extensions) noexcept;

// Whether a field may travel in a trailer section: fields that frame,
// route, authenticate, qualify the request or describe the content must be
// known before the content (RFC 9110 section 6.5.1) and never come from one.
bool allowed_in_trailer(std::string_view name) noexcept;

}  // namespace velder::http
