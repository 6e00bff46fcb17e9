#pragma once
// How a test double reports a broken expectation: it aborts the current test
// or task with a message, never by turning it into an error result.
#include <stdexcept>
#include <string>
#include <vector>

namespace velder::testing {

// Thrown by a test double. Thrown in a test body, GoogleTest fails that test
// with the message; thrown inside an awaitable, it ends that task and reaches
// whoever awaits it.
class MockAbort : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] void abort_mock(const std::string& message);

// A double is usually destroyed through its interface's (noexcept) virtual
// destructor, so a drop-time check that fails cannot throw. It is reported
// here: to the newest live DropFailureCapture, else as a non-fatal failure of
// the running GoogleTest test.
void report_drop_failure(const std::string& message);

// Collects drop-time failures, from every thread, while it lives, instead of
// failing the test; for tests that check the texts themselves.
class DropFailureCapture {
public:
    DropFailureCapture();
    ~DropFailureCapture();
    DropFailureCapture(const DropFailureCapture&) = delete;
    DropFailureCapture& operator=(const DropFailureCapture&) = delete;

    std::vector<std::string> messages() const;

private:
    friend void report_drop_failure(const std::string& message);
    std::vector<std::string> messages_;
};

}  // namespace velder::testing
