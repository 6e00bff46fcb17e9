#include "testing/abort.hpp"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

namespace velder::testing {
namespace {

// Doubles may be released on runtime worker threads, so captures are
// process-wide rather than per thread.
std::mutex& capture_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<DropFailureCapture*>& captures() {
    static std::vector<DropFailureCapture*> stack;
    return stack;
}

}  // namespace

void abort_mock(const std::string& message) {
    throw MockAbort(message);
}

void report_drop_failure(const std::string& message) {
    {
        std::lock_guard lock(capture_mutex());
        if (!captures().empty()) {
            captures().back()->messages_.push_back(message);
            return;
        }
    }
    ADD_FAILURE() << message;
}

DropFailureCapture::DropFailureCapture() {
    std::lock_guard lock(capture_mutex());
    captures().push_back(this);
}

DropFailureCapture::~DropFailureCapture() {
    std::lock_guard lock(capture_mutex());
    auto& stack = captures();
    stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
}

std::vector<std::string> DropFailureCapture::messages() const {
    std::lock_guard lock(capture_mutex());
    return messages_;
}

}  // namespace velder::testing
