// The URL and host parsers. Input: a URL, optionally a separator and a
// reference resolved against it. Oracles: a parsed URL's serialization
// parses to itself; a parsed host's serialization parses to the same host.
#include "fuzz_support.hpp"
#include "net/host.hpp"
#include "net/url.hpp"

using namespace velder;

namespace {

void check_reparse(const net::Url& url) {
    const std::string href = url.href();
    auto again = net::Url::parse(href);
    VELDER_FUZZ_CHECK(again.has_value(), href);
    VELDER_FUZZ_CHECK(again->href() == href, href, again->href());
    (void)url.host_str();
    (void)url.port_or_known_default();
    (void)url.path_and_query();
    (void)url.query_pairs();
    if (url.has_host()) (void)url.origin_text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split_parts(fuzz::input_text(data, size), 2);
    auto base = net::Url::parse(parts[0]);
    if (base) {
        check_reparse(*base);
        auto joined = base->join(parts[1]);
        if (joined) check_reparse(*joined);
        net::Url edited = *base;
        edited.append_query_pair(parts[1], parts[0]);
        check_reparse(edited);
        auto pairs = edited.query_pairs();
        edited.set_query_pairs(pairs);
        VELDER_FUZZ_CHECK(edited.query_pairs() == pairs, edited.href());
    }
    for (const bool special : {true, false}) {
        auto host = net::parse_host(parts[0], special);
        if (!host) continue;
        const std::string text = host->serialize();
        auto again = net::parse_host(text, special);
        VELDER_FUZZ_CHECK(again.has_value(), text);
        VELDER_FUZZ_CHECK(*again == *host, text, again->serialize());
    }
    return 0;
}
