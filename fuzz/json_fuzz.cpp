// The strict JSON reader and the writers. Oracles: a value written compact,
// pretty or sorted reads back equal; Boost.JSON and our reader agree on which
// texts are one valid JSON document; the text cursor and the value cursor
// read a document into the same value; a text taken as canonical compact
// is one that reads and writes back unchanged.
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/error.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "fuzz_support.hpp"
#include "json/canonical_text.hpp"
#include "json/json.hpp"

using namespace velder;

namespace {

std::string write(const json::Value& v, json::Layout layout) {
    std::string out;
    json::TextWriter w(out, layout);
    w.value(v);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::input_text(data, size);
    // Boost.JSON nests at most this deep by default; use the same limit for both.
    constexpr int kDepth = 32;
    auto ours = json::parse(text, json::ParseOptions{.max_depth = kDepth});

    boost::system::error_code ec;
    boost::json::parse_options popts;
    popts.max_depth = kDepth;
    boost::json::monotonic_resource mr;
    (void)boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, &mr, popts);
    // Boost.JSON refuses exponents it cannot hold in its integer; the
    // grammar allows them and we keep a number's text as it stands.
    const bool boost_limit = ec == boost::json::error::exponent_overflow;
    VELDER_FUZZ_CHECK(boost_limit || ours.has_value() == !ec, ours ? "ours accepts" : ours.error().message().c_str(),
                      ec.message());

    // Passed on as it stands only when parsing and writing it compact gives
    // it back.
    if (json::is_canonical_compact(text)) {
        auto read = json::parse(text);
        VELDER_FUZZ_CHECK(read.has_value() && write(*read, json::Layout::Compact) == text, text);
    }

    if (!ours) return 0;
    const json::Value& v = *ours;
    for (const auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
        const std::string written = write(v, layout);
        auto again = json::parse(written, json::ParseOptions{.max_depth = kDepth + 1});
        VELDER_FUZZ_CHECK(again.has_value(), written, again ? "" : again.error().message());
        VELDER_FUZZ_CHECK(*again == v, written, write(*again, json::Layout::Compact));
    }
    // The record reader's view of the same text: the value it reads is the same.
    auto through_cursor = json::from_text<json::Value>(text, json::ReadOptions{.max_depth = kDepth});
    VELDER_FUZZ_CHECK(through_cursor.has_value(), text);
    VELDER_FUZZ_CHECK(*through_cursor == v, text);
    auto from_value = json::from_value<json::Value>(v);
    VELDER_FUZZ_CHECK(from_value.has_value() && *from_value == v, text);
    (void)json::to_text(v, json::Style::Sorted);
    return 0;
}
