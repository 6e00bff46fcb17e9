#include "platform/dotenv.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace velder::platform {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_start(char c) { return is_alpha(c) || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || is_digit(c) || c == '.'; }

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    std::size_t pos() const { return pos_; }
    std::size_t line() const { return line_; }
    std::string_view text() const { return text_; }

    void advance() {
        if (at_end()) return;
        if (text_[pos_] == '\n') ++line_;
        ++pos_;
    }
    void skip_blanks() {
        while (!at_end() && is_blank(text_[pos_])) ++pos_;
    }
    // Past the '\n' that ends the current physical line (or to the end).
    void skip_line() {
        while (!at_end() && text_[pos_] != '\n') ++pos_;
        advance();
    }
    // Only blanks, a '\r' or a comment left on this physical line.
    bool rest_is_empty() {
        while (!at_end() && (is_blank(text_[pos_]) || text_[pos_] == '\r')) ++pos_;
        return at_end() || text_[pos_] == '\n' || text_[pos_] == '#';
    }
    void reset(std::size_t pos, std::size_t line) {
        pos_ = pos;
        line_ = line;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
};

// A CRLF inside a quoted value that spans lines reads as a plain newline.
void push_value_char(std::string& value, char c) {
    if (c == '\n' && !value.empty() && value.back() == '\r') value.pop_back();
    value.push_back(c);
}

std::optional<std::string> single_quoted(Cursor& c) {
    c.advance();  // opening quote
    std::string value;
    while (!c.at_end() && c.peek() != '\'') {
        push_value_char(value, c.peek());
        c.advance();
    }
    if (c.at_end()) return std::nullopt;
    c.advance();
    return value;
}

std::optional<std::string> double_quoted(Cursor& c) {
    c.advance();  // opening quote
    std::string value;
    while (!c.at_end() && c.peek() != '"') {
        char ch = c.peek();
        c.advance();
        if (ch != '\\') {
            push_value_char(value, ch);
            continue;
        }
        if (c.at_end()) return std::nullopt;
        const char esc = c.peek();
        c.advance();
        switch (esc) {
            case 'n': value.push_back('\n'); break;
            case 'r': value.push_back('\r'); break;
            case 't': value.push_back('\t'); break;
            case '"': case '\\': case '$': case '\'': value.push_back(esc); break;
            default:
                value.push_back('\\');
                push_value_char(value, esc);
        }
    }
    if (c.at_end()) return std::nullopt;
    c.advance();
    return value;
}

// A '#' that opens the value or follows a blank starts a comment.
std::string unquoted(Cursor& c) {
    const auto text = c.text();
    const std::size_t begin = c.pos();
    std::size_t end = begin;
    while (end < text.size() && text[end] != '\n') {
        if (text[end] == '#' && (end == begin || is_blank(text[end - 1]))) break;
        ++end;
    }
    while (end > begin && (is_blank(text[end - 1]) || text[end - 1] == '\r')) --end;
    std::string value(text.substr(begin, end - begin));
    c.skip_line();
    return value;
}

enum class LineResult { skipped, entry, malformed };

LineResult parse_line(Cursor& c, std::pair<std::string, std::string>& entry) {
    c.skip_blanks();
    if (c.rest_is_empty()) {  // blank line or comment
        c.skip_line();
        return LineResult::skipped;
    }
    const auto rest = c.text().substr(c.pos());
    if (rest.size() > 6 && rest.starts_with("export") && is_blank(rest[6])) {
        for (int i = 0; i < 6; ++i) c.advance();
        c.skip_blanks();
    }
    if (!is_key_start(c.peek())) return LineResult::malformed;
    std::string key;
    while (is_key_char(c.peek())) {
        key.push_back(c.peek());
        c.advance();
    }
    c.skip_blanks();
    if (c.peek() != '=') return LineResult::malformed;
    c.advance();
    c.skip_blanks();

    std::optional<std::string> value;
    if (c.peek() == '\'' || c.peek() == '"') {
        value = c.peek() == '\'' ? single_quoted(c) : double_quoted(c);
        if (!value || !c.rest_is_empty()) return LineResult::malformed;
        c.skip_line();
    } else {
        value = unquoted(c);
    }
    // The environment cannot hold a NUL byte.
    if (value->find('\0') != std::string::npos) return LineResult::malformed;
    entry = {std::move(key), std::move(*value)};
    return LineResult::entry;
}

}  // namespace

DotenvParse parse_dotenv(std::string_view text) {
    DotenvParse out;
    Cursor c(text);
    while (!c.at_end()) {
        const std::size_t start = c.pos();
        const std::size_t line = c.line();
        std::pair<std::string, std::string> entry;
        switch (parse_line(c, entry)) {
            case LineResult::entry: out.entries.push_back(std::move(entry)); break;
            case LineResult::skipped: break;
            case LineResult::malformed:
                // Only this line is dropped; parsing resumes on the next one,
                // also when an unterminated quote ran further.
                out.malformed_lines.push_back(line);
                c.reset(start, line);
                c.skip_line();
                break;
        }
    }
    return out;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dir = fs::absolute(start, ec).lexically_normal();
    if (ec) return std::nullopt;
    if (dir.has_filename() == false && dir.has_parent_path()) dir = dir.parent_path();
    for (;;) {
        fs::path candidate = dir / ".env";
        // Only a regular file counts: a FIFO would block the read forever.
        if (fs::is_regular_file(candidate, ec)) return candidate;
        fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = std::move(parent);
    }
}

EnvEntries load_dotenv_entries(const std::filesystem::path& start) {
    const auto path = find_dotenv(start);
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    return parse_dotenv(text).entries;
}

}  // namespace velder::platform
