// Body templates. Oracles: the text and value readers agree; the body text a
// template writes reads back (as the data of a template) to the same data.
#include "fuzz_support.hpp"
#include "json_oracle.hpp"
#include "types/body_template.hpp"

using namespace velder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::input_text(data, size);
    auto from_text = types::deserialize_http_body_template(text);
    const bool is_json = fuzz::is_json(text);
    auto value = fuzz::comparable_value(text);
    if (!is_json) VELDER_FUZZ_CHECK(!from_text.has_value(), text);
    if (!from_text) return 0;
    if (value) {
        auto from_value = types::deserialize_http_body_template_from_value(*value);
        VELDER_FUZZ_CHECK(from_value.has_value() && *from_value == *from_text, text);
    }
    (void)json::debug_text(*from_text);
    const std::string body = types::body_template_text(*from_text);
    auto data_again = json::parse(body, json::ParseOptions{.max_depth = 1000});
    VELDER_FUZZ_CHECK(data_again.has_value(), body);
    VELDER_FUZZ_CHECK(*data_again == from_text->data, body);
    auto wrapped = types::deserialize_http_body_template("{\"type\":\"json\",\"data\":" + body + "}");
    VELDER_FUZZ_CHECK(wrapped.has_value() && *wrapped == *from_text, body);
    return 0;
}
