#include "json/text_buffer.hpp"

#include <algorithm>

namespace velder::json {

TextBuffer::TextBuffer(std::size_t capacity)
    : data_(std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(capacity, 16))),
      capacity_(std::max<std::size_t>(capacity, 16)) {}

void TextBuffer::grow(std::size_t n) {
    const std::size_t capacity = std::max(capacity_ * 2, size_ + n);
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
}

void TextBuffer::shrink_to(std::size_t keep) {
    size_ = 0;
    if (capacity_ <= keep) return;
    data_ = std::make_unique_for_overwrite<char[]>(keep);
    capacity_ = keep;
}

}  // namespace velder::json
