// Response queries of a credential function, read and applied to a
// response. Input: a JSON list of queries, header lines, the body. Oracles:
// the text and value readers agree; applying gives one credential per query
// or fails whole; expiries never precede the time they were computed at.
#include <chrono>

#include "collect_response.hpp"
#include "json_oracle.hpp"
#include "types/response_query.hpp"
#include "types/response_query_apply.hpp"

using namespace velder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_parts(fuzz::input_text(data, size), 3);
    const std::string_view text = parts[0];
    auto list = types::deserialize_response_query_list(text);
    auto single = types::deserialize_response_query(text);
    const bool is_json = fuzz::is_json(text);
    auto value = fuzz::comparable_value(text);
    if (!is_json) VELDER_FUZZ_CHECK(!list.has_value() && !single.has_value(), text);
    if (single && value) {
        auto v = types::deserialize_response_query_from_value(*value);
        VELDER_FUZZ_CHECK(v.has_value() && *v == *single, text);
        (void)json::debug_text(*single);
    }
    if (!list) return 0;
    if (value) {
        auto v = types::deserialize_response_query_list_from_value(*value);
        VELDER_FUZZ_CHECK(v.has_value() && *v == *list, text);
    }

    const auto now = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000);
    const auto response = fuzz::response_from(parts[1], parts[2]);
    auto got = types::apply_response_queries(*list, response, now);
    if (got) {
        VELDER_FUZZ_CHECK(got->size() == list->size(), "one credential per query");
        for (const auto& c : *got) VELDER_FUZZ_CHECK(c.expiry >= now, c.credential_name);
    }
    (void)types::parse_cache_time(parts[2]);
    return 0;
}
