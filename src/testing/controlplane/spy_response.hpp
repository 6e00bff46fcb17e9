#pragma once
// A record of spied values, for tests that report what a fake saw.
#include <map>
#include <string>

#include "testing/debug_form.hpp"

namespace velder::testing {

struct SpyResponse {
    std::map<std::string, std::string> spied_values;
    bool operator==(const SpyResponse&) const = default;
};

// SpyResponse { spied_values: {"key": "value", ..} }
inline std::string debug_form(const SpyResponse& response) {
    return "SpyResponse { spied_values: " + debug_text(response.spied_values) + " }";
}

}  // namespace velder::testing
