#include "testing/mock_registry.hpp"

#include <exception>

#include "testing/abort.hpp"

namespace velder::testing {

void MockRegistry::checkpoint() {
    for (mock_detail::ExpectationList* list : lists_) list->checkpoint();
}

void MockRegistry::verify_on_drop() noexcept {
    if (dropped_) return;
    dropped_ = true;
    if (std::uncaught_exceptions() > 0) return;
    for (const mock_detail::ExpectationList* list : lists_) {
        if (auto failure = list->drop_failure()) {
            report_drop_failure(*failure);
            return;
        }
    }
}

}  // namespace velder::testing
