#include "proxy/byte_string_form.hpp"

namespace velder::proxy {

std::string byte_string_form(std::span<const unsigned char> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "b\"";
    out.reserve(bytes.size() + 3);
    for (unsigned char b : bytes) {
        switch (b) {
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\'':
                out += "\\'";
                break;
            default:
                if (b >= 0x20 && b < 0x7f) {
                    out += static_cast<char>(b);
                } else {
                    out += "\\x";
                    out += kHex[b >> 4];
                    out += kHex[b & 0x0f];
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace velder::proxy
