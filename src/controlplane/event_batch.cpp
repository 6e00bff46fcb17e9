#include "controlplane/event_batch.hpp"

#include <string>
#include <utility>

#include "json/canonical_text.hpp"
#include "json/compact_text.hpp"
#include "json/json.hpp"

namespace velder::controlplane {

EventBatch build_event_batch(const std::vector<std::string>& events) {
    // The agent's own texts are already compact with sorted keys: those are
    // copied as they stand (what parsing and writing them would give back).
    // Anything else goes through a parse, which also reports the bad ones;
    // only those take room of their own.
    EventBatch batch;
    enum class Form : unsigned char { left_out, as_is, parsed };
    std::vector<Form> forms(events.size(), Form::left_out);
    std::vector<json::Value> parsed;
    std::size_t size = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& text = events[i];
        if (json::is_canonical_compact(text)) {
            forms[i] = Form::as_is;
            size += text.size() + 1;
            ++batch.count;
            continue;
        }
        auto v = json::parse(text);
        if (!v) {
            batch.parse_errors.push_back(std::move(v.error()));
            continue;
        }
        parsed.push_back(std::move(*v));
        forms[i] = Form::parsed;
        size += text.size() + 1;
        ++batch.count;
    }
    auto& body = batch.body;
    body.reserve(size + 48);
    body += "{\"count\":";
    body += std::to_string(batch.count);
    body += ",\"events\":[";
    bool first = true;
    std::size_t next_parsed = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (forms[i] == Form::left_out) continue;
        if (!first) body += ',';
        first = false;
        if (forms[i] == Form::parsed) {
            json::append_json_value(body, parsed[next_parsed++]);
        } else {
            body += events[i];
        }
    }
    body += "]}";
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
