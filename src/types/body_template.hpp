#pragma once
// The JSON body a zarv function sends: {"type":"json","data":<any value>}.
// `data` keeps one member per key (the last wins) in ascending key order, and
// numbers in their original text, so the body written from it is stable.
#include <string>

#include "json/json.hpp"

namespace velder::types {

// The single variant Json.
struct HttpBodyTemplate {
    json::Value data;  // JSON null is a valid body ("null")
    bool operator==(const HttpBodyTemplate&) const = default;
};

// The compact JSON text of the data (the request body).
std::string body_template_text(const HttpBodyTemplate& t);

json::Result<HttpBodyTemplate> deserialize_http_body_template(std::string_view text);
json::Result<HttpBodyTemplate> deserialize_http_body_template_from_value(const json::Value& value);

}  // namespace velder::types

namespace velder::json {

// Internally tagged: "type" may stand anywhere among the keys; also
// ["json", data]. The debug form hides the data, which carries
// credentials once the body filters have run: Json { data: ***REDACTED*** }.
template <>
struct Codec<types::HttpBodyTemplate> {
    Result<void> read(Cursor& c, types::HttpBodyTemplate& out) const;
    void debug(DebugWriter& d, const types::HttpBodyTemplate& v) const;
};

}  // namespace velder::json
