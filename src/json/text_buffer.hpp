#pragma once
// A text written front to back into a buffer of its own, for writers of
// many small pieces (the access events): each write makes room for its most
// bytes once and copies straight in, without std::string's checks, growth
// steps and terminator on every append.
//
//   json::TextBuffer out;
//   out.append(R"({"key":)");
//   out.append_json_string(value);
//   std::string text(out.view());
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "json/writer.hpp"

namespace velder::json {

class TextBuffer {
public:
    explicit TextBuffer(std::size_t capacity = 256);

    std::string_view view() const noexcept { return {data_.get(), size_}; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    void clear() noexcept { size_ = 0; }

    // Where `n` more bytes go; commit() then counts those written.
    char* room(std::size_t n) {
        if (capacity_ - size_ < n) grow(n);
        return data_.get() + size_;
    }
    void commit(const char* end) noexcept { size_ = static_cast<std::size_t>(end - data_.get()); }

    void append(std::string_view s) {
        char* at = room(s.size());
        if (!s.empty()) std::memcpy(at, s.data(), s.size());
        size_ += s.size();
    }
    void append(char c) {
        *room(1) = c;
        ++size_;
    }
    // As json::append_json_string.
    void append_json_string(std::string_view s) { commit(write_json_string(room(json_string_max_size(s.size())), s)); }

    // The written bytes, for changing some in place.
    char* data() noexcept { return data_.get(); }

    // Gives back storage grown beyond `keep` bytes (the buffer is emptied).
    void shrink_to(std::size_t keep);

private:
    void grow(std::size_t n);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Writes into room a TextBuffer made beforehand: the pieces of a text whose
// most bytes are known go in without a capacity check each, and literals as
// copies of a known size.
//
//   json::RoomWriter w(out.room(8 + json::json_string_max_size(s.size())));
//   w.literal(R"({"key":)");
//   w.string(s);
//   w.literal("}");
//   out.commit(w.end());
class RoomWriter {
public:
    explicit RoomWriter(char* at) noexcept : at_(at) {}
    char* end() const noexcept { return at_; }

    template <std::size_t N>
    void literal(const char (&s)[N]) noexcept {
        std::memcpy(at_, s, N - 1);
        at_ += N - 1;
    }
    void character(char c) noexcept { *at_++ = c; }
    // Text that needs no escape, as it stands.
    void raw(std::string_view s) noexcept {
        if (!s.empty()) std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
    }
    // As json::write_json_string.
    void string(std::string_view s) noexcept { at_ = write_json_string(at_, s); }
    // Decimal, at most ten bytes.
    void number(std::uint32_t v) noexcept { at_ = std::to_chars(at_, at_ + 10, v).ptr; }

protected:
    char* at_;
};

}  // namespace velder::json
