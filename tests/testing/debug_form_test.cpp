#include "testing/debug_form.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "doubles.hpp"

namespace velder::testing::test {
namespace {

struct Opaque {};
enum class Mode { explicit_mode };

struct Record {
    int x = 1;
};
std::string debug_form(const Record& record) {
    return "Record { x: " + std::to_string(record.x) + " }";
}

}  // namespace
}  // namespace velder::testing::test

// A type from a namespace we do not own gets its form by specialisation.
template <>
struct velder::testing::DebugForm<std::chrono::system_clock::time_point> {
    static std::string print(const std::chrono::system_clock::time_point&) { return "SystemTime"; }
};

namespace velder::testing::test {
namespace {

using namespace std::chrono_literals;

TEST(DoubleDebugForm, PrintsEachKindOfValue) {
    const std::pair<std::string, std::string> cases[] = {
        {debug_text(std::string("a\"b\\c\n\t\r")), R"("a\"b\\c\n\t\r")"},
        {debug_text(std::string("\x01\x7f", 2)), R"("\u{1}\u{7f}")"},
        {debug_text(std::string("\0", 1)), R"("\0")"},
        {debug_text(std::string("caf\xc3\xa9 \xc2\x85")), "\"caf\xc3\xa9 \\u{85}\""},
        {debug_text(std::string_view("it's")), R"("it's")"},
        {debug_text("literal"), R"("literal")"},
        {debug_text('a'), "'a'"},
        {debug_text('\''), R"('\'')"},
        {debug_text(true), "true"},
        {debug_text(-7), "-7"},
        {debug_text(std::uint8_t{200}), "200"},
        {debug_text(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {debug_text(1.0), "1.0"},
        {debug_text(0.25), "0.25"},
        {debug_text(std::vector<std::uint8_t>{71, 69, 84, 32}), "[71, 69, 84, 32]"},
        {debug_text(std::vector<int>{}), "[]"},
        {debug_text(std::vector<std::string>{"a", "b"}), R"(["a", "b"])"},
        {debug_text(std::optional<int>{}), "None"},
        {debug_text(std::optional<std::vector<int>>{std::vector<int>{}}), "Some([])"},
        {debug_text(std::make_shared<std::vector<int>>(1, 1)), "[1]"},
        {debug_text(std::make_shared<Opaque>()), "?"},
        {debug_text(std::pair<int, std::string>{1, "x"}), R"((1, "x"))"},
        {debug_text(std::map<std::string, int>{{"a", 1}, {"b", 2}}), R"({"a": 1, "b": 2})"},
        {debug_text(Opaque{}), "?"},
        {debug_text(Mode::explicit_mode), "?"},
        {debug_text(std::monostate{}), "?"},
        {debug_text(Record{}), "Record { x: 1 }"},
        {debug_text(std::vector<Record>{Record{2}}), "[Record { x: 2 }]"},
        {debug_text(std::chrono::system_clock::time_point{}), "SystemTime"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(DoubleDebugForm, DurationsUseTheLargestWholeUnit) {
    const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
        {5s, "5s"},
        {1500ms, "1.5s"},
        {250ms, "250ms"},
        {0ns, "0ns"},
        {1us, "1\u00b5s"},
        {1500us, "1.5ms"},
        {999ns, "999ns"},
        {1'000'000'001ns, "1.000000001s"},
        {65s, "65s"},
    };
    for (const auto& [duration, expected] : cases) EXPECT_EQ(debug_text(duration), expected);
}

TEST(DoubleDebugForm, CallTextShowsEveryArgumentAndTheDoubleShowsItsName) {
    MockWidget widget;
    const std::uint8_t bytes[] = {71, 69};
    widget.expect_describe().will([](std::string_view, std::span<const std::uint8_t>, std::chrono::milliseconds) {
        return std::string("ok");
    });
    EXPECT_EQ(widget.describe("a", bytes, 1500ms), "ok");
    EXPECT_EQ(widget.mock_describe.call_text("a\"b", bytes, 5000ms), R"(MockWidget::describe("a\"b", [71, 69], 5s))");
    EXPECT_EQ(debug_text(widget), "MockWidget");

    MockWidget bare;
    EXPECT_EQ(abort_text([&] { bare.describe("x", {}, 0ms); }),
              R"(MockWidget::describe("x", [], 0ns): No matching expectation found)");
}

}  // namespace
}  // namespace velder::testing::test
