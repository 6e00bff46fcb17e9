#include "net/percent.hpp"

#include "json/utf8.hpp"
#include "net/hex.hpp"

namespace velder::net {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

void percent_encode_append(std::string& out, std::string_view input, const PercentEncodeSet& set) {
  std::size_t run = 0;  // start of the pending run of bytes that stay as they are
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto b = static_cast<unsigned char>(input[i]);
    if (!set.contains(b)) continue;
    out.append(input.data() + run, i - run);
    const char escaped[3] = {'%', kUpperHex[b >> 4], kUpperHex[b & 0xF]};
    out.append(escaped, 3);
    run = i + 1;
  }
  out.append(input.data() + run, input.size() - run);
}

std::string percent_encode(std::string_view input, const PercentEncodeSet& set) {
  std::string out;
  out.reserve(input.size());
  percent_encode_append(out, input, set);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size()) {
      const int hi = hex_digit_value(input[i + 1]);
      const int lo = hex_digit_value(input[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(input[i]);
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) { return json::to_valid_utf8(bytes); }

}  // namespace velder::net
