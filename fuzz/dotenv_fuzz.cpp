// The `.env` reader. Oracles: the line numbers of skipped lines rise and lie
// within the text; every entry's name is non-empty; reading is stable when
// the same text is read twice.
#include <algorithm>

#include "fuzz_support.hpp"
#include "platform/dotenv.hpp"

using namespace velder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::input_text(data, size);
    const auto parsed = platform::parse_dotenv(text);
    const std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    VELDER_FUZZ_CHECK(std::is_sorted(parsed.malformed_lines.begin(), parsed.malformed_lines.end()));
    for (const auto n : parsed.malformed_lines) VELDER_FUZZ_CHECK(n >= 1 && n <= lines, "line number out of range");
    for (const auto& [name, value] : parsed.entries) VELDER_FUZZ_CHECK(!name.empty(), "an entry without a name", value);
    const auto again = platform::parse_dotenv(text);
    VELDER_FUZZ_CHECK(again.entries == parsed.entries && again.malformed_lines == parsed.malformed_lines);
    return 0;
}
