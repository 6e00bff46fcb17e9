#pragma once
// The part of a double that knows all its expectation lists, in the
// interface's slot order: it runs `checkpoint` and the drop-time check.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velder::testing {

namespace mock_detail {
class ExpectationList {
public:
    // Verifies and empties the list; aborts with the first failure.
    virtual void checkpoint() = 0;
    // The first failing drop-time check of the list, if any.
    virtual std::optional<std::string> drop_failure() const = 0;

protected:
    ~ExpectationList() = default;
};
}  // namespace mock_detail

class MockRegistry {
public:
    explicit MockRegistry(std::string_view type_name) : type_name_(type_name) {}
    MockRegistry(const MockRegistry&) = delete;
    MockRegistry& operator=(const MockRegistry&) = delete;

    std::string_view type_name() const noexcept { return type_name_; }

    void add(mock_detail::ExpectationList& list) { lists_.push_back(&list); }

    // Each list in slot order; an abort leaves the later lists untouched.
    void checkpoint();

    // Run once, by the first list destroyed (members die in reverse order, so
    // all lists are still alive then). The first failure is reported and
    // ends the check, as an abort would; nothing is checked while the thread
    // is unwinding.
    void verify_on_drop() noexcept;

private:
    std::string_view type_name_;
    std::vector<mock_detail::ExpectationList*> lists_;
    bool dropped_ = false;
};

}  // namespace velder::testing
