#pragma once
// The body of one ReportEvents call: {"count":N,"events":[..]}, compact with
// sorted keys, where the events are the given texts that parse as JSON, in
// order, and N is how many did. Texts that do not parse are left out and
// their errors returned for the caller's log line. The body is built also
// when nothing parsed: {"count":0,"events":[]}.
#include <cstddef>
#include <string>
#include <vector>

#include "json/error.hpp"

namespace velder::controlplane {

struct EventBatch {
    std::string body;
    std::size_t count = 0;                  // events in the body
    std::vector<json::Error> parse_errors;  // one per text left out, in order
};

EventBatch build_event_batch(const std::vector<std::string>& events);

// The parse errors for "Could not deserialize some events: " lines:
// [Error("expected value", line: 1, column: 1), ...].
std::string parse_errors_debug_text(const std::vector<json::Error>& errors);

}  // namespace velder::controlplane
