#pragma once
// Which cloud the agent runs on, found once: AWS without asking for the AWS
// container and function models, otherwise the first of two racing probes
// (IMDSv2 token, 200 ms; Azure instance metadata, 50 ms) that answers. While
// no platform is known, a new determination runs at most once per re-probe
// interval (60 s).
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "assessment/boxed_error.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/time.hpp"
#include "types/enums.hpp"

namespace velder::assessment {

enum class Platform { Aws, Azure };

// "AWS" or "Azure".
std::string_view display_name(Platform p) noexcept;

inline constexpr const char* kMetadataHost = "169.254.169.254";

// Whether the service on `host` answered (any 2xx).
boost::asio::awaitable<bool> probe_aws_imds(std::string host);
boost::asio::awaitable<bool> probe_azure_imds(std::string host);

using PlatformProbe = std::function<boost::asio::awaitable<bool>(std::string host)>;

// A value one of the state's locks guards, also readable without the lock:
// the holder of the write lock stores it, and a reader that must not wait
// (every request asks for the platform) loads what was last stored without
// writing anything the other workers read.
template <class T>
class Published {
    static_assert(std::atomic<T>::is_always_lock_free);

public:
    Published() = default;
    Published(T v) noexcept : v_(v) {}  // NOLINT(google-explicit-constructor): assigned like the value
    Published& operator=(T v) noexcept {
        v_.store(v, std::memory_order_release);
        return *this;
    }
    T load() const noexcept { return v_.load(std::memory_order_acquire); }
    explicit operator bool() const noexcept { return static_cast<bool>(load()); }
    friend bool operator==(const Published& a, const T& b) noexcept { return a.load() == b; }

private:
    std::atomic<T> v_{};
};

// An optional time point, held as one word: its count, or none as the least.
class PublishedTime {
public:
    using TimePoint = runtime::Clock::time_point;
    PublishedTime() = default;
    PublishedTime& operator=(std::optional<TimePoint> t) noexcept {
        count_.store(t ? t->time_since_epoch().count() : kNone, std::memory_order_release);
        return *this;
    }
    std::optional<TimePoint> load() const noexcept {
        const auto count = count_.load(std::memory_order_acquire);
        if (count == kNone) return std::nullopt;
        return TimePoint(TimePoint::duration(count));
    }
    explicit operator bool() const noexcept { return load().has_value(); }

private:
    static constexpr TimePoint::rep kNone = std::numeric_limits<TimePoint::rep>::min();
    std::atomic<TimePoint::rep> count_{kNone};
};

struct PlatformState {
    PlatformState(std::string aws_host, std::string azure_host,
                  std::optional<types::VelderDeploymentModel> model, MonotonicClock clock = system_monotonic_clock())
        : aws_metadata_host(std::move(aws_host)),
          azure_metadata_host(std::move(azure_host)),
          deployment_model(model),
          now(std::move(clock)) {}
    PlatformState(const PlatformState&) = delete;
    PlatformState& operator=(const PlatformState&) = delete;

    const std::string aws_metadata_host;
    const std::string azure_metadata_host;
    runtime::Clock::duration reprobe_interval = std::chrono::seconds(60);
    // Written under the locks; read under them by the waiting paths, and
    // without them by platform_is_now.
    runtime::AsyncRwLock platform_lock;
    Published<std::optional<Platform>> platform;
    runtime::AsyncRwLock last_determination_lock;
    PublishedTime last_determination;
    const std::optional<types::VelderDeploymentModel> deployment_model;
    const MonotonicClock now;
    // The two probes of a determination, each given its host; replaced only
    // before the state is shared.
    PlatformProbe aws_probe = probe_aws_imds;
    PlatformProbe azure_probe = probe_azure_imds;
};

// Never fails; its effect is on `platform` and `last_determination`.
boost::asio::awaitable<void> determine_platform(std::shared_ptr<PlatformState> state);

// Whether the platform is AWS (resp. Azure); determines it first while none is known.
boost::asio::awaitable<bool> current_platform(std::shared_ptr<PlatformState> state);
boost::asio::awaitable<bool> platform_is_azure(std::shared_ptr<PlatformState> state);

// Whether the platform is `wanted`, when that can be told without waiting: a
// platform is known, or none is and the last determination is recent enough
// that determine_platform would not start another. None otherwise (a
// determination is due): the caller then awaits the above. It takes no lock:
// it reads what the last writer published.
std::optional<bool> platform_is_now(PlatformState& state, Platform wanted);

}  // namespace velder::assessment
