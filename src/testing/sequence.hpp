#pragma once
// A shared order across expectations of any operations of any doubles.
//
//   velder::testing::Sequence seq;
//   a.expect_open().times(1).in_sequence(seq);
//   b.expect_send().times(2).in_sequence(seq);   // only after open
#include <atomic>
#include <cstdint>
#include <memory>

namespace velder::testing {

namespace sequence_detail {
struct State {
    std::atomic<std::uint64_t> position{0};     // number of the member now due
    std::atomic<std::uint64_t> next_number{0};  // handed to the next member that joins
};
}  // namespace sequence_detail

// Copies share one sequence; it lives while a copy or a member holds it.
class Sequence {
public:
    Sequence() : state_(std::make_shared<sequence_detail::State>()) {}

    const std::shared_ptr<sequence_detail::State>& state() const noexcept { return state_; }

private:
    std::shared_ptr<sequence_detail::State> state_;
};

}  // namespace velder::testing
