#include "grpc/timeout_header.hpp"

#include <array>
#include <cstdint>

namespace velder::grpc {

std::string encode_grpc_timeout(std::chrono::nanoseconds timeout) {
    struct Unit {
        std::int64_t nanos;
        char suffix;
    };
    static constexpr std::array<Unit, 6> kUnits = {{{3'600'000'000'000LL, 'H'},
                                                    {60'000'000'000LL, 'M'},
                                                    {1'000'000'000LL, 'S'},
                                                    {1'000'000LL, 'm'},
                                                    {1'000LL, 'u'},
                                                    {1LL, 'n'}}};
    constexpr std::int64_t kMaxValue = 99'999'999;
    // A deadline already passed still goes out as the smallest wait.
    const std::int64_t ns = timeout.count() > 0 ? timeout.count() : 1;
    for (const auto& u : kUnits) {
        if (ns % u.nanos == 0 && ns / u.nanos <= kMaxValue) return std::to_string(ns / u.nanos) + u.suffix;
    }
    for (auto it = kUnits.rbegin(); it != kUnits.rend(); ++it) {
        const std::int64_t value = ns / it->nanos + (ns % it->nanos != 0 ? 1 : 0);
        if (value <= kMaxValue) return std::to_string(value) + it->suffix;
    }
    return std::to_string(kMaxValue) + "H";
}

}  // namespace velder::grpc
