#pragma once
// Defining a test double for a seam interface.
//
//   class MockEventQueuing final : public proxy::EventQueuing {
//       VELDER_MOCK(MockEventQueuing)
//       VELDER_MOCK_ASYNC(queue_events, (std::vector<std::string>), void)
//       VELDER_MOCK_ASYNC(queue_event, (std::string), void)
//   };
//
// VELDER_MOCK comes first in the class body; everything after the macros is
// public. Declare the operations in the interface's slot order: `checkpoint`
// and the drop-time check walk the lists in that order. Each operation macro
// declares
//   - the override, which forwards to the operation's list;
//   - `expect_<name>()`, appending a new expectation and returning it;
//   - the list itself as `mock_<name>` (a MockMethod or AsyncMockMethod), for
//     overrides written by hand.
// and VELDER_MOCK declares `checkpoint()` and the double's debug form (its
// type name).
//
//   VELDER_MOCK_METHOD(name, (Args...), R...)        R name(Args...) override
//   VELDER_MOCK_CONST_METHOD(name, (Args...), R...)  R name(Args...) const override
//   VELDER_MOCK_ASYNC(name, (Args...), T...)         awaitable<T> name(Args...) override
//   VELDER_MOCK_CONST_ASYNC(name, (Args...), T...)   awaitable<T> name(Args...) const override
//   VELDER_MOCK_OP(MockMethod|AsyncMockMethod, qualifiers, name, "text name", (Args...), R...)
//
// The result type comes last, so it may contain commas
// (`tl::expected<Token, Error>`); an argument type with a comma at its top
// level needs an alias. Up to ten arguments.
#include <string>
#include <utility>

#include "testing/abort.hpp"
#include "testing/async_mock_method.hpp"
#include "testing/debug_form.hpp"
#include "testing/expectation.hpp"
#include "testing/mock_method.hpp"
#include "testing/mock_registry.hpp"
#include "testing/predicates.hpp"
#include "testing/sequence.hpp"

#define VELDER_MOCK(Type)                                                   \
public:                                                                     \
    /* Verifies and empties every list; needs exclusive access. */          \
    void checkpoint() { velder_mock_registry_.checkpoint(); }               \
    friend std::string debug_form(const Type&) { return #Type; }            \
                                                                            \
private:                                                                    \
    ::velder::testing::MockRegistry velder_mock_registry_{#Type};           \
                                                                            \
public:

#define VELDER_MOCK_OP(Method, qualifiers, name, text, params, ...)                              \
public:                                                                                          \
    ::velder::testing::Method<__VA_ARGS__ params> mock_##name{velder_mock_registry_, text};      \
    auto& expect_##name() { return mock_##name.expect(); }                                       \
    typename ::velder::testing::Method<__VA_ARGS__ params>::call_result name(                    \
        VELDER_MOCK_DECL_ params) qualifiers override {                                          \
        return mock_##name.call(VELDER_MOCK_FWD_ params);                                        \
    }

#define VELDER_MOCK_METHOD(name, params, ...) VELDER_MOCK_OP(MockMethod, , name, #name, params, __VA_ARGS__)
#define VELDER_MOCK_CONST_METHOD(name, params, ...) \
    VELDER_MOCK_OP(MockMethod, const, name, #name, params, __VA_ARGS__)
#define VELDER_MOCK_ASYNC(name, params, ...) VELDER_MOCK_OP(AsyncMockMethod, , name, #name, params, __VA_ARGS__)
#define VELDER_MOCK_CONST_ASYNC(name, params, ...) \
    VELDER_MOCK_OP(AsyncMockMethod, const, name, #name, params, __VA_ARGS__)

// ---- parameter lists: (A, B) -> "A velder_a1, B velder_a2" and their forwarding ----

#define VELDER_PP_CAT(a, b) VELDER_PP_CAT_I(a, b)
#define VELDER_PP_CAT_I(a, b) a##b
#define VELDER_PP_NARGS(...) VELDER_PP_NARGS_I(_ __VA_OPT__(, ) __VA_ARGS__, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define VELDER_PP_NARGS_I(_0, _1, _2, _3, _4, _5, _6, _7, _8, _9, _10, n, ...) n

#define VELDER_MOCK_DECL_(...) VELDER_PP_CAT(VELDER_MOCK_DECL_N_, VELDER_PP_NARGS(__VA_ARGS__))(__VA_ARGS__)
#define VELDER_MOCK_DECL_N_0()
#define VELDER_MOCK_DECL_N_1(a1) a1 velder_a1
#define VELDER_MOCK_DECL_N_2(a1, a2) VELDER_MOCK_DECL_N_1(a1), a2 velder_a2
#define VELDER_MOCK_DECL_N_3(a1, a2, a3) VELDER_MOCK_DECL_N_2(a1, a2), a3 velder_a3
#define VELDER_MOCK_DECL_N_4(a1, a2, a3, a4) VELDER_MOCK_DECL_N_3(a1, a2, a3), a4 velder_a4
#define VELDER_MOCK_DECL_N_5(a1, a2, a3, a4, a5) VELDER_MOCK_DECL_N_4(a1, a2, a3, a4), a5 velder_a5
#define VELDER_MOCK_DECL_N_6(a1, a2, a3, a4, a5, a6) VELDER_MOCK_DECL_N_5(a1, a2, a3, a4, a5), a6 velder_a6
#define VELDER_MOCK_DECL_N_7(a1, a2, a3, a4, a5, a6, a7) \
    VELDER_MOCK_DECL_N_6(a1, a2, a3, a4, a5, a6), a7 velder_a7
#define VELDER_MOCK_DECL_N_8(a1, a2, a3, a4, a5, a6, a7, a8) \
    VELDER_MOCK_DECL_N_7(a1, a2, a3, a4, a5, a6, a7), a8 velder_a8
#define VELDER_MOCK_DECL_N_9(a1, a2, a3, a4, a5, a6, a7, a8, a9) \
    VELDER_MOCK_DECL_N_8(a1, a2, a3, a4, a5, a6, a7, a8), a9 velder_a9
#define VELDER_MOCK_DECL_N_10(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10) \
    VELDER_MOCK_DECL_N_9(a1, a2, a3, a4, a5, a6, a7, a8, a9), a10 velder_a10

#define VELDER_MOCK_FWD_(...) VELDER_PP_CAT(VELDER_MOCK_FWD_N_, VELDER_PP_NARGS(__VA_ARGS__))
#define VELDER_MOCK_ARG_(i) static_cast<decltype(velder_a##i)&&>(velder_a##i)
#define VELDER_MOCK_FWD_N_0
#define VELDER_MOCK_FWD_N_1 VELDER_MOCK_ARG_(1)
#define VELDER_MOCK_FWD_N_2 VELDER_MOCK_FWD_N_1, VELDER_MOCK_ARG_(2)
#define VELDER_MOCK_FWD_N_3 VELDER_MOCK_FWD_N_2, VELDER_MOCK_ARG_(3)
#define VELDER_MOCK_FWD_N_4 VELDER_MOCK_FWD_N_3, VELDER_MOCK_ARG_(4)
#define VELDER_MOCK_FWD_N_5 VELDER_MOCK_FWD_N_4, VELDER_MOCK_ARG_(5)
#define VELDER_MOCK_FWD_N_6 VELDER_MOCK_FWD_N_5, VELDER_MOCK_ARG_(6)
#define VELDER_MOCK_FWD_N_7 VELDER_MOCK_FWD_N_6, VELDER_MOCK_ARG_(7)
#define VELDER_MOCK_FWD_N_8 VELDER_MOCK_FWD_N_7, VELDER_MOCK_ARG_(8)
#define VELDER_MOCK_FWD_N_9 VELDER_MOCK_FWD_N_8, VELDER_MOCK_ARG_(9)
#define VELDER_MOCK_FWD_N_10 VELDER_MOCK_FWD_N_9, VELDER_MOCK_ARG_(10)
