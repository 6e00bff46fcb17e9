#pragma once
// Cursor over a Value held in memory: the same pull interface, rules and
// error kinds as TextCursor, without positions. Objects are walked in their
// (sorted) key order.
#include <vector>

#include "json/cursor.hpp"

namespace velder::json {

class ValueCursor final : public Cursor {
public:
    // `root` must outlive the cursor.
    explicit ValueCursor(const Value& root, ReadOptions options = {});
    explicit ValueCursor(const Captured& captured);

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
    Error locate(Error e) const override { return e; }
    Error locate_next(Error e) override { return e; }
    Result<std::string> describe_next() override;

private:
    struct Frame {
        const Value* container;
        std::size_t index;                   // arrays
        Value::Object::const_iterator next;  // objects
    };
    Result<void> enter(Kind kind, std::string_view expected);

    const Value* pending_;
    std::vector<Frame> stack_;
    int depth_;
    int max_depth_;
};

}  // namespace velder::json
