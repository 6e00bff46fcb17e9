#pragma once
// Which cloud the agent runs on, found once: AWS without asking for the AWS
// container and function models, otherwise the first of two racing probes
// (IMDSv2 token, 200 ms; Azure instance metadata, 50 ms) that answers. While
// no platform is known, a new determination runs at most once per re-probe
// interval (60 s).
#include <chrono>
#include <functional>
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
    runtime::AsyncRwLock platform_lock;
    std::optional<Platform> platform;
    runtime::AsyncRwLock last_determination_lock;
    std::optional<runtime::Clock::time_point> last_determination;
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
// that determine_platform would not start another. None otherwise (a lock is
// busy or a determination is due): the caller then awaits the above.
std::optional<bool> platform_is_now(PlatformState& state, Platform wanted);

}  // namespace velder::assessment
