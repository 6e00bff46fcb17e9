#include "controlplane/event_batch.hpp"

#include <utility>

#include "json/json.hpp"

namespace velder::controlplane {

EventBatch build_event_batch(const std::vector<std::string>& events) {
    EventBatch batch;
    json::Value::Array parsed;
    parsed.reserve(events.size());
    for (const auto& text : events) {
        auto v = json::parse(text);
        if (v) {
            parsed.push_back(std::move(*v));
        } else {
            batch.parse_errors.push_back(std::move(v.error()));
        }
    }
    batch.count = parsed.size();
    json::Value::Object body;
    body.emplace("count", static_cast<std::uint64_t>(batch.count));
    body.emplace("events", std::move(parsed));
    batch.body = json::to_text(json::Value(std::move(body)));
    return batch;
}

std::string parse_errors_debug_text(const std::vector<json::Error>& errors) {
    std::string out = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const auto& e = errors[i];
        if (i > 0) out += ", ";
        out += "Error(";
        json::DebugWriter(out).quoted(e.message());
        if (e.position()) {
            out += ", line: " + std::to_string(e.position()->line);
            out += ", column: " + std::to_string(e.position()->column);
        }
        out += ")";
    }
    out += "]";
    return out;
}

}  // namespace velder::controlplane
