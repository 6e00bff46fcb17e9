#include "types/response_query_apply.hpp"

#include <limits>
#include <type_traits>

#include "types/filter_reference.hpp"

namespace velder::types {

namespace {

constexpr std::string_view kProcessingError = "Error processing response from zarv function: ";

tl::expected<std::uint64_t, std::string> cache_seconds(const CacheWith& cache, const HttpResponseData& response) {
    if (const auto* secs = std::get_if<std::uint64_t>(&cache.source)) return *secs;
    auto text = run_ordered_request_chain(std::get<HttpCollectRequest>(cache.source), response);
    if (!text) return tl::unexpected(std::move(text.error()));
    auto secs = parse_cache_time(*text);
    if (!secs) return tl::unexpected("Couldn't parse cache time from zarv function HTTP response: " + secs.error());
    return secs;
}

tl::expected<ResponseQueryResult, std::string> apply_one(const ResponseQuery& query, const HttpResponseData& response,
                                                         std::chrono::system_clock::time_point now) {
    auto name = first_variable_reference(query.field_template);
    if (!name) return tl::unexpected("Couldn't extract variable name from template " + query.field_template);
    auto value = run_ordered_request_chain(query.value_collect, response);
    if (!value) return tl::unexpected(std::move(value.error()));
    auto secs = cache_seconds(query.cache_with, response);
    if (!secs) return tl::unexpected(std::move(secs.error()));
    return ResponseQueryResult{std::move(*name), std::move(*value), saturating_expiry(now, *secs)};
}

}  // namespace

tl::expected<std::uint64_t, std::string> parse_cache_time(std::string_view text) {
    if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return tl::unexpected(std::string("invalid digit found in string"));
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
        auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (kMax - d) / 10) return tl::unexpected(std::string("number too large to fit in target type"));
        n = n * 10 + d;
    }
    return n;
}

std::chrono::system_clock::time_point saturating_expiry(std::chrono::system_clock::time_point now,
                                                        std::uint64_t seconds) noexcept {
    using Clock = std::chrono::system_clock;
    using Dur = Clock::duration;
    static_assert(std::is_signed_v<Dur::rep> && sizeof(Dur::rep) == 8);
    // The distance to the largest time, exact in unsigned arithmetic for any now.
    const auto room = static_cast<std::uint64_t>(Clock::time_point::max().time_since_epoch().count()) -
                      static_cast<std::uint64_t>(now.time_since_epoch().count());
    constexpr auto kPerSecond =
        static_cast<std::uint64_t>(std::chrono::duration_cast<Dur>(std::chrono::seconds(1)).count());
    if (seconds > room / kPerSecond) return Clock::time_point::max();
    auto amount = seconds * kPerSecond;
    constexpr auto kStep = static_cast<std::uint64_t>(std::numeric_limits<Dur::rep>::max());
    if (amount > kStep) {  // only when now lies before the epoch
        now += Dur(static_cast<Dur::rep>(kStep));
        amount -= kStep;
    }
    return now + Dur(static_cast<Dur::rep>(amount));
}

tl::expected<std::vector<ResponseQueryResult>, std::string> apply_response_queries(
    const std::vector<ResponseQuery>& queries, const HttpResponseData& response,
    std::chrono::system_clock::time_point now) {
    std::vector<ResponseQueryResult> results;
    results.reserve(queries.size());
    for (const auto& q : queries) {
        auto r = apply_one(q, response, now);
        if (!r) return tl::unexpected(std::string(kProcessingError) + r.error());
        results.push_back(std::move(*r));
    }
    return results;
}

}  // namespace velder::types
