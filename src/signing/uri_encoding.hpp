#pragma once

#include <string>
#include <string_view>

namespace velder::signing::detail {

// RFC 3986 encoding as the signature algorithms define it: every byte except
// A-Z a-z 0-9 - . _ ~ (and '/' when keep_slash) becomes "%XX", upper-case hex.
void uri_encode_append(std::string& out, std::string_view in, bool keep_slash);
std::string uri_encode(std::string_view in, bool keep_slash);

// Decodes a query-string name or value: "+" is a blank, "%XX" a byte; a "%"
// without two hex digits stays literal.
std::string query_decode(std::string_view in);

// Removes empty, "." and ".." segments; the result starts with "/" and ends
// with "/" when the input's last segment was empty, "." or "..".
std::string normalize_uri_path(std::string_view path);

}  // namespace velder::signing::detail
