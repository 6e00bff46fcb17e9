#include "metrics/exposition.hpp"

namespace velder::metrics {

std::string_view metric_type_text(MetricType type) noexcept {
    return type == MetricType::Counter ? "counter" : "gauge";
}

void append_escaped_label_value(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
}

}  // namespace velder::metrics
