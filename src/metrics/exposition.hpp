#pragma once
// Pieces of the OpenMetrics text shared by the families and the encoder.
#include <string>
#include <string_view>

namespace velder::metrics {

enum class MetricType { Counter, Gauge };

// "counter" or "gauge".
std::string_view metric_type_text(MetricType type) noexcept;

// Appends a label value as OpenMetrics requires inside its quotes: a
// backslash, a double quote and a line feed escaped as \\, \" and \n; every
// other byte unchanged.
void append_escaped_label_value(std::string& out, std::string_view value);

// Appends `{name="value",...}` for a label set record.
template <class Labels>
void append_label_block(std::string& out, const Labels& labels) {
    out += '{';
    bool first = true;
    labels.for_each_label([&](std::string_view name, std::string_view value) {
        if (!first) out += ',';
        first = false;
        out += name;
        out += "=\"";
        append_escaped_label_value(out, value);
        out += '"';
    });
    out += '}';
}

}  // namespace velder::metrics
