#pragma once
// Pieces shared by the two cursor implementations.
#include <string>
#include <string_view>

#include "json/cursor.hpp"
#include "json/number.hpp"

namespace velder::json {

// Reads the next value whole through the cursor's own operations (so depth
// is counted the same way by both sources). Recursion is bounded by the
// depth limit. Later duplicate keys win unless rejected.
Result<Value> build_value(Cursor& c, bool reject_duplicate_keys = false);

// "integer `5`" or "floating point `1.5`".
std::string describe_number(std::string_view text);

}  // namespace velder::json
