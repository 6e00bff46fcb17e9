#pragma once
// Bytes as log lines show them (certificates at trace level): b"..." with
// printable ASCII as itself, \\ \" and \' escaped, \t \r \n, and every other
// byte as \xNN (lower-case hex).
#include <span>
#include <string>

namespace velder::proxy {

std::string byte_string_form(std::span<const unsigned char> bytes);

}  // namespace velder::proxy
