#pragma once
// Pull tokenizer over JSON text. Errors carry line and column; strings
// without escapes are handed out as views into the text (no copy).
#include <string>
#include <string_view>

#include "json/cursor.hpp"

namespace velder::json {

class TextCursor final : public Cursor {
public:
    explicit TextCursor(std::string_view text, ReadOptions options = {});
    // Reads a text span captured by another TextCursor.
    explicit TextCursor(const Captured& captured);

    // After the top-level value: only whitespace may follow ("trailing
    // characters" otherwise).
    Result<void> finish();

    Result<Kind> peek() override;
    Result<void> read_null() override;
    Result<bool> read_bool() override;
    Result<std::string_view> read_number() override;
    Result<std::string_view> read_string() override;
    Result<void> begin_array() override;
    Result<bool> array_next(bool first) override;
    Result<void> begin_object() override;
    Result<std::optional<std::string_view>> object_next(bool first) override;
    Result<void> skip() override;
    Result<Captured> capture() override;
    Result<Value> read_value() override;
    Error locate(Error e) const override;
    Error locate_next(Error e) override;
    Result<std::string> describe_next() override;

private:
    void skip_ws() noexcept;
    Position position_after(std::size_t consumed) const noexcept;
    std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - doc_.data()); }
    Error syntax_here(ErrorKind kind, std::string message);
    Result<std::string_view> scan_string(bool decode);
    Result<std::string_view> scan_number();
    Result<void> scan_literal(std::string_view word);
    Result<bool> step_array(bool first);
    Result<bool> step_object(bool first, bool decode_key, std::string_view* key);

    std::string_view doc_;
    const char* p_;
    const char* end_;
    int depth_;
    int max_depth_;
    std::string scratch_;
};

}  // namespace velder::json
