#include "json/debug.hpp"

#include "json/number.hpp"

namespace velder::json {

void DebugWriter::raw(std::string_view text) { out_ += text; }

void DebugWriter::quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            case '\0': out_ += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out_ += "\\u{";
                    if (c >> 4) out_ += kHex[c >> 4];
                    out_ += kHex[c & 0xF];
                    out_ += '}';
                } else {
                    out_ += ch;
                }
        }
    }
    out_ += '"';
}

void DebugWriter::number(double d) {
    auto s = format_double(d);
    if (s) {
        raw(*s);
    } else if (d != d) {
        raw("NaN");
    } else {
        raw(d < 0 ? "-inf" : "inf");
    }
}

void DebugWriter::newline() {
    out_ += '\n';
    out_.append(open_.size() * 4, ' ');
}

// Before an element: opens the container on the first, separates later ones.
void DebugWriter::separator(const char* first_open) {
    auto& top = open_.back();
    if (top.count++ == 0) {
        out_ += first_open;
    } else {
        out_ += multiline_ ? "," : ", ";
    }
    if (multiline_) newline();
}

void DebugWriter::close(const char* one_line_close, const char* multi_close) {
    bool had = open_.back().count > 0;
    open_.pop_back();
    if (!had) return;
    if (multiline_) {
        out_ += ',';
        newline();
        out_ += multi_close;
    } else {
        out_ += one_line_close;
    }
}

void DebugWriter::begin_struct(std::string_view name) {
    out_ += name;
    open_.push_back({Frame::Struct, 0});
}

void DebugWriter::field(std::string_view name) {
    separator(multiline_ ? " {" : " { ");
    out_ += name;
    out_ += ": ";
}

void DebugWriter::end_struct() { close(" }", "}"); }

void DebugWriter::begin_tuple(std::string_view name) {
    out_ += name;
    open_.push_back({Frame::Tuple, 0});
}

void DebugWriter::begin_list() {
    out_ += '[';
    open_.push_back({Frame::List, 0});
}

void DebugWriter::item() { separator(open_.back().frame == Frame::Tuple ? "(" : ""); }

void DebugWriter::end_tuple() { close(")", ")"); }

void DebugWriter::end_list() {
    bool had = open_.back().count > 0;
    open_.pop_back();
    if (had && multiline_) {
        out_ += ',';
        newline();
    }
    out_ += ']';
}

void DebugWriter::begin_map() {
    out_ += '{';
    open_.push_back({Frame::Map, 0});
}

void DebugWriter::entry() { separator(""); }

void DebugWriter::entry_value() { out_ += ": "; }

void DebugWriter::end_map() {
    bool had = open_.back().count > 0;
    open_.pop_back();
    if (had && multiline_) {
        out_ += ',';
        newline();
    }
    out_ += '}';
}

}  // namespace velder::json
