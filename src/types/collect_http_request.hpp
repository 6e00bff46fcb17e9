#pragma once
// HTTP collect requests: one value picked out of an HTTP exchange (a header's
// text, or the value at a dotted path of a JSON body), optionally refined by
// further paths into the JSON text that the previous step produced.
//
// The loose JSON record (HttpCollectRequestUnchecked) is checked into a base
// request (header or body) or a refinement request (identity); an
// HttpCollectRequest is one base request and its refinements, read from a
// single object or a non-empty list.
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "types/collect_http_path.hpp"

namespace velder::types {

enum class CollectLocation : std::uint8_t { Header, Body, Identity };
enum class DataFormat : std::uint8_t { Text, Json };

// "header", "body", "identity".
std::string_view fmt_collect_location(CollectLocation v) noexcept;
// "http.header", "http.body", "http.identity".
std::string_view collect_location_json_text(CollectLocation v) noexcept;
// "text", "json".
std::string_view fmt_data_format(DataFormat v) noexcept;

struct HttpCollectRequestUnchecked {
    CollectLocation type = CollectLocation::Header;
    DataFormat format = DataFormat::Text;
    HttpPath path;
};

// Base requests.
struct HeaderAsText {
    std::string name;  // one non-empty segment
    bool operator==(const HeaderAsText&) const = default;
};
struct BodyAsJson {
    HttpPath path;
    bool operator==(const BodyAsJson&) const = default;
};
using NonIdentityHttpCollectRequest = std::variant<HeaderAsText, BodyAsJson>;

// Refinement requests: a path into the previous step's JSON text.
struct IdentityAsJson {
    HttpPath path;
    bool operator==(const IdentityAsJson&) const = default;
};
using IdentityHttpCollectRequest = IdentityAsJson;

struct CheckedHttpCollectRequest {
    std::variant<NonIdentityHttpCollectRequest, IdentityHttpCollectRequest> request;
    bool is_identity() const noexcept { return request.index() == 1; }
};

struct HttpCollectRequest {
    NonIdentityHttpCollectRequest base_request;
    std::vector<IdentityHttpCollectRequest> refinement_requests;
    bool operator==(const HttpCollectRequest&) const = default;
};

// The location and path of a base request (a header name as a one-segment path).
CollectLocation collect_location(const NonIdentityHttpCollectRequest& r) noexcept;

// The checks in order: empty path, header path of one segment, header format
// text, body/identity format json; the first failing rule's message.
tl::expected<CheckedHttpCollectRequest, std::string> check_http_collect_request(HttpCollectRequestUnchecked r);

// The wrong kind fails with "Expected a non-identity HTTP collect request,
// found " / "Expected an identity HTTP collect request, found " and the
// multi-line debug rendering of the request.
tl::expected<NonIdentityHttpCollectRequest, std::string> into_non_identity_collect_request(CheckedHttpCollectRequest r);
tl::expected<IdentityHttpCollectRequest, std::string> into_identity_collect_request(CheckedHttpCollectRequest r);

// The multi-line debug rendering (its display text).
std::string fmt_checked_http_collect_request(const CheckedHttpCollectRequest& r);

// Reads one base request: the loose record, its check, the kind test; each
// failure a reading error with the step's bare message.
json::Result<NonIdentityHttpCollectRequest> read_base_collect_request(json::Cursor& c);

// A single object (no refinements) or a non-empty list (base request first,
// then identity refinements).
json::Result<HttpCollectRequest> deserialize_http_collect_request(std::string_view text);
json::Result<HttpCollectRequest> deserialize_http_collect_request_from_value(const json::Value& value);

const json::Enum<CollectLocation>& json_enum(const CollectLocation*);
const json::Enum<DataFormat>& json_enum(const DataFormat*);
const json::Record<HttpCollectRequestUnchecked>& json_record(const HttpCollectRequestUnchecked*);

}  // namespace velder::types

namespace velder::json {

template <>
struct Codec<types::NonIdentityHttpCollectRequest> {
    Result<void> read(Cursor& c, types::NonIdentityHttpCollectRequest& out) const;
    // HeaderAsText("X-Api-Key"), BodyAsJson(HttpPath { .. })
    void debug(DebugWriter& d, const types::NonIdentityHttpCollectRequest& v) const;
};

template <>
struct Codec<types::IdentityAsJson> {
    void debug(DebugWriter& d, const types::IdentityAsJson& v) const;
};

template <>
struct Codec<types::CheckedHttpCollectRequest> {
    // NonIdentity(..) / Identity(..)
    void debug(DebugWriter& d, const types::CheckedHttpCollectRequest& v) const;
};

template <>
struct Codec<types::HttpCollectRequest> {
    Result<void> read(Cursor& c, types::HttpCollectRequest& out) const;
    void debug(DebugWriter& d, const types::HttpCollectRequest& v) const;
};

}  // namespace velder::json
