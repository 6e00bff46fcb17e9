#pragma once
// gRPC metadata: an ordered list of (name, value) entries, names in lower
// case, a name that may repeat. Names ending in "-bin" hold bytes (base64 on
// the wire, decoded here); every other value is printable ASCII.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velder::grpc {

class Metadata {
public:
    using Entry = std::pair<std::string, std::string>;

    Metadata() = default;
    Metadata(std::initializer_list<Entry> entries);

    // Appends an entry (the name is lower-cased).
    void append(std::string_view name, std::string value);
    // Replaces every entry of that name with one entry.
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);
    // Appends every entry of `other`, keeping its order.
    void extend(const Metadata& other);

    // The first value of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }

    // `{"cache-control": "max-age=30", "x-bin": <3 bytes>}`. Credential-bearing
    // values (authorization, cookies) print as "***REDACTED***".
    std::string debug_form() const;

    friend bool operator==(const Metadata&, const Metadata&) = default;

private:
    std::vector<Entry> entries_;
};

// Names the transport and the gRPC protocol own; a caller's entries of these
// names are not sent (pseudo-headers, te, content-type, user-agent, grpc-*,
// and HTTP/1 connection headers that HTTP/2 forbids).
bool is_reserved_request_name(std::string_view name) noexcept;

// Header names the client drops from the metadata it hands back (the
// protocol's own fields: content-type, grpc-status, grpc-message, ...).
bool is_protocol_response_name(std::string_view name) noexcept;

bool is_binary_name(std::string_view name) noexcept;

// The caller's view of received header fields: the protocol's own fields
// dropped, "-bin" values base64-decoded (padded or not; kept as received when
// they do not decode).
Metadata response_metadata(const Metadata& fields);

// A "-bin" value as it goes on the wire (base64 without padding).
std::string encode_binary_value(std::string_view bytes);
std::optional<std::string> decode_binary_value(std::string_view text);

// A name HTTP/2 accepts as metadata: 0-9 a-z - _ . only.
bool is_valid_metadata_name(std::string_view name) noexcept;
// A text value gRPC accepts: printable ASCII (0x20-0x7E).
bool is_valid_metadata_text(std::string_view value) noexcept;

}  // namespace velder::grpc
