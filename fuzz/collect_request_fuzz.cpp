// Collect requests: the directive's collect entries and HTTP collect
// requests, then applied to a response. Input: the request JSON, header
// lines, the body. Oracles: the text and value readers agree; an entry read
// at a cursor is decided as the same entry from its value.
#include "collect_response.hpp"
#include "json_oracle.hpp"
#include "types/collect_request.hpp"

using namespace velder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_parts(fuzz::input_text(data, size), 3);
    const std::string_view text = parts[0];
    const bool is_json = fuzz::is_json(text);
    auto value = fuzz::comparable_value(text);

    auto entry = json::from_text<types::CollectRequest>(text);
    if (entry && value) {
        VELDER_FUZZ_CHECK(types::collect_request_from_value(*value) == *entry, text);
        (void)json::debug_text(*entry);
        (void)types::config_map_paths({*entry});
    }

    auto http = types::deserialize_http_collect_request(text);
    if (!is_json) VELDER_FUZZ_CHECK(!http.has_value(), text);
    if (!http) return 0;
    if (value) {
        auto http_value = types::deserialize_http_collect_request_from_value(*value);
        VELDER_FUZZ_CHECK(http_value.has_value() && *http_value == *http, text);
    }
    (void)json::debug_text(*http);
    const auto response = fuzz::response_from(parts[1], parts[2]);
    (void)types::run_ordered_request_chain(*http, response);
    return 0;
}
