#pragma once
// A Value's compact text appended to a buffer the caller is building, for
// writers that put a document together by hand around values they hold.
#include <string>

#include "json/value.hpp"

namespace velder::json {

// What TextWriter(out).value(v) writes, without the writer's bookkeeping.
void append_json_value(std::string& out, const Value& v);

}  // namespace velder::json
