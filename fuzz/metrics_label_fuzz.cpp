// OpenMetrics label escaping. Oracles: the escaped text holds no raw line
// feed and no unescaped quote, and unescaping it gives the value back.
#include "fuzz_support.hpp"
#include "metrics/exposition.hpp"

using namespace velder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = fuzz::input_text(data, size);
    std::string out = "x";
    metrics::append_escaped_label_value(out, value);
    VELDER_FUZZ_CHECK(out.front() == 'x', "the text before was changed");
    std::string back;
    for (std::size_t i = 1; i < out.size(); ++i) {
        const char c = out[i];
        VELDER_FUZZ_CHECK(c != '\n' && c != '"', "a raw line feed or quote", out);
        if (c != '\\') {
            back += c;
            continue;
        }
        VELDER_FUZZ_CHECK(i + 1 < out.size(), "a lone backslash at the end", out);
        const char e = out[++i];
        VELDER_FUZZ_CHECK(e == '\\' || e == '"' || e == 'n', "an unknown escape", out);
        back += e == 'n' ? '\n' : e;
    }
    VELDER_FUZZ_CHECK(back == value, back, value);
    return 0;
}
