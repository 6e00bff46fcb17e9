// The directive reader. Oracle: a directive read from text reads the same
// from the buffered value of that text (the two cursors must agree), and a
// copy equals the original.
#include "directive/directive.hpp"
#include "fuzz_support.hpp"
#include "json_oracle.hpp"

using namespace velder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::input_text(data, size);
    auto from_text = directive::parse_velder_directive(text);
    // The value reader sees no duplicate keys (the later one wins) and no
    // skipped members, so only a text the text reader accepts is compared.
    const bool is_json = fuzz::is_json(text);
    auto value = fuzz::comparable_value(text);
    if (!is_json) VELDER_FUZZ_CHECK(!from_text.has_value(), text);
    if (!value) return 0;
    auto from_value = directive::parse_velder_directive_from_value(*value);
    if (from_text) {
        VELDER_FUZZ_CHECK(from_value.has_value(), text, from_value ? "" : from_value.error().text());
        VELDER_FUZZ_CHECK(*from_value == *from_text, directive::debug_text(*from_text),
                          directive::debug_text(*from_value));
        VELDER_FUZZ_CHECK(directive::clone_velder_directive(*from_text) == *from_text);
        (void)directive::directive_target_address(*from_text);
        (void)directive::debug_text(*from_text);
    } else {
        (void)from_text.error().text();
    }
    return 0;
}
