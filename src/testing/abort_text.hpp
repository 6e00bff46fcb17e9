#pragma once
// For tests of doubles and fixtures: the text of the MockAbort that `f`
// throws; the running test fails when none comes.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "testing/abort.hpp"

namespace velder::testing {

template <class F>
std::string abort_text(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const MockAbort& abort) {
        return abort.what();
    }
    ADD_FAILURE() << "expected a MockAbort";
    return {};
}

}  // namespace velder::testing
