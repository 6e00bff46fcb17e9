#pragma once
// A response for the collect targets from two input parts: header lines
// ("Name: value") and the body.
#include <string_view>

#include "fuzz_support.hpp"
#include "types/collect_from_http.hpp"

namespace velder::fuzz {

inline types::HttpResponseData response_from(std::string_view header_lines, std::string_view body) {
    types::HttpResponseData r;
    while (!header_lines.empty()) {
        const auto end = header_lines.find('\n');
        const auto line = header_lines.substr(0, end);
        header_lines = end == std::string_view::npos ? std::string_view() : header_lines.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    r.body = std::string(body);
    return r;
}

}  // namespace velder::fuzz
