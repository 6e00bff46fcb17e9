#include "json/compact_text.hpp"

#include "json/writer.hpp"

namespace velder::json {

void append_json_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Kind::Null: out += "null"; return;
        case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case Kind::Number: out += v.number_text(); return;
        case Kind::String: append_json_string(out, v.as_string()); return;
        case Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.as_array()) {
                if (!first) out += ',';
                first = false;
                append_json_value(out, e);
            }
            out += ']';
            return;
        }
        case Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.as_object()) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, k);
                out += ':';
                append_json_value(out, e);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace velder::json
