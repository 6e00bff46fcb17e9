#pragma once
// Shared pieces of the assessment tests: a runtime to run steps on, clocks
// the tests move by hand, and gatherers whose platform is settled up front.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "assessment/cache.hpp"
#include "assessment/gatherer.hpp"
#include "assessment/metadata_client.hpp"
#include "runtime/runtime.hpp"

namespace velder::assessment::test {

// Nothing listens on port 1 of loopback: probes and requests fail at once.
inline constexpr const char* kDeadHost = "127.0.0.1:1";

// While it lives, every metadata request gets 30 s in place of its production
// limit (tens to hundreds of milliseconds), which a loaded machine can miss
// against a loopback fake: for the tests that are not about the limit.
inline constexpr std::chrono::seconds kLongMetadataTimeLimit{30};
struct LongMetadataTimeLimit {
    LongMetadataTimeLimit() { set_metadata_time_limit(kLongMetadataTimeLimit); }
    ~LongMetadataTimeLimit() { set_metadata_time_limit(std::nullopt); }
    LongMetadataTimeLimit(const LongMetadataTimeLimit&) = delete;
    LongMetadataTimeLimit& operator=(const LongMetadataTimeLimit&) = delete;
};

struct ManualClocks {
    std::shared_ptr<runtime::Clock::time_point> mono =
        std::make_shared<runtime::Clock::time_point>(runtime::Clock::now());
    std::shared_ptr<std::chrono::system_clock::time_point> wall =
        std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());

    MonotonicClock monotonic() const {
        return [m = mono] { return *m; };
    }
    WallClock wall_clock() const {
        return [w = wall] { return *w; };
    }
    void advance(std::chrono::nanoseconds d) {
        *mono += std::chrono::duration_cast<runtime::Clock::duration>(d);
        *wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
};

// A gatherer on `host` whose platform is `platform` (none: not determined,
// with a determination just made so that no probe runs).
inline std::shared_ptr<AssessmentGatherer> gatherer_on(std::optional<Platform> platform, const ManualClocks& clocks,
                                                       std::optional<types::VelderDeploymentModel> model,
                                                       std::string host = kDeadHost) {
    auto state = std::make_shared<PlatformState>(host, host, model, clocks.monotonic());
    state->platform = platform;
    state->last_determination = clocks.monotonic()();
    return new_assessment_gatherer(host, host, std::move(state), clocks.monotonic());
}

template <class T>
T run(runtime::Runtime& rt, boost::asio::awaitable<T> body) {
    return runtime::block_on(rt, std::move(body));
}

}  // namespace velder::assessment::test
