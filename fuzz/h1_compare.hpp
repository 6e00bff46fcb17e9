#pragma once
// What the HTTP/1.1 fuzz targets check between the codec's reading and the
// strict reader's (h1_oracle.hpp).
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "h1_oracle.hpp"
#include "http/error.hpp"
#include "http/fields.hpp"
#include "http/transfer_coding.hpp"

namespace velder::fuzz::h1 {

// The codec failed where the strict reader says `outcome`.
inline void check_refusal(const http::Error& error, Outcome outcome, const Message& expected) {
    switch (error.kind) {
        case http::ErrorKind::HeadTooLarge:
        case http::ErrorKind::TooManyFields:
        case http::ErrorKind::BodyTooLarge:
            return;  // the codec's own limits
        case http::ErrorKind::Protocol:
        case http::ErrorKind::Unsupported:
        case http::ErrorKind::Closed:
            VELDER_FUZZ_CHECK(outcome == Outcome::Refused || outcome == Outcome::Truncated ||
                                  (outcome == Outcome::Read && expected.may_refuse), error.text);
            return;
        case http::ErrorKind::Io:
        case http::ErrorKind::Unusable:
            break;
    }
    oracle_failed("unexpected failure", error.text);
}

inline std::string value_as_compared(std::string_view v, bool folded) {
    return folded ? blanks_as_one(v) : std::string(v);
}

inline void check_fields(const http::HeaderList& got, const std::vector<Field>& expected, bool folded) {
    VELDER_FUZZ_CHECK(got.size() == expected.size(), std::to_string(got.size()),
                      std::to_string(expected.size()));
    std::size_t i = 0;
    for (const auto& f : got) {
        VELDER_FUZZ_CHECK(f.name == expected[i].name, f.name, expected[i].name);
        VELDER_FUZZ_CHECK(value_as_compared(f.value, folded) == value_as_compared(expected[i].value, folded), f.value,
                          expected[i].value);
        ++i;
    }
}

// The codec passes on only the trailer fields allowed there.
inline void check_trailers(const http::HeaderList& got, const std::vector<Field>& expected, bool folded) {
    std::vector<Field> allowed;
    for (const auto& f : expected) {
        if (http::allowed_in_trailer(f.name)) allowed.push_back(f);
    }
    check_fields(got, allowed, folded);
}

}  // namespace velder::fuzz::h1
