#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velder::net {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded parsing: split at "&", empty pieces
// skipped, name and value split at the first "=", "+" read as a space,
// percent-decoded, invalid UTF-8 replaced by U+FFFD.
FormPairs form_urlencoded_parse(std::string_view input);

// One name or value: alphanumerics and *-._ stay, space becomes "+", every
// other byte "%XX" (upper-case hex).
void form_urlencoded_encode_append(std::string& out, std::string_view text);
std::string form_urlencoded_encode(std::string_view text);

// name=value pairs joined by "&".
std::string form_urlencoded_serialize(const FormPairs& pairs);

}  // namespace velder::net
