#include "assessment/platform_state.hpp"

#include <boost/asio/this_coro.hpp>

#include "assessment/metadata_client.hpp"
#include "logging/log.hpp"
#include "runtime/task_set.hpp"

namespace velder::assessment {

namespace asio = boost::asio;

namespace {
constexpr const char* kGatherTarget = "korvel_assessment::gather";
}

std::string_view display_name(Platform p) noexcept { return p == Platform::Aws ? "AWS" : "Azure"; }

asio::awaitable<bool> probe_aws_imds(std::string host) {
    auto url = net::Url::parse("http://" + host + "/latest/api/token");
    if (!url) co_return false;
    httpclient::HttpRequest request{"PUT", std::move(*url), {}, {}, std::nullopt};
    request.headers.append("X-aws-ec2-metadata-token-ttl-seconds", "120");
    auto token = co_await fetch_metadata_text(std::move(request), 200);
    co_return token.has_value();
}

asio::awaitable<bool> probe_azure_imds(std::string host) {
    auto url = net::Url::parse("http://" + host + "/metadata/instance?api-version=2021-02-01");
    if (!url) co_return false;
    auto request = httpclient::HttpRequest::get(std::move(*url));
    request.headers.append("Metadata", "true");
    auto body = co_await fetch_metadata_text(std::move(request), 50);
    co_return body.has_value();
}

namespace {

// With last_determination_lock held, or from what was published last.
bool determined_lately(const PlatformState& state) {
    const auto last = state.last_determination.load();
    if (!last) return false;
    const auto now = state.now();
    const auto elapsed = now > *last ? now - *last : runtime::Clock::duration::zero();
    return elapsed <= state.reprobe_interval;
}

}  // namespace

asio::awaitable<void> determine_platform(std::shared_ptr<PlatformState> state) {
    {
        auto guard = co_await state->last_determination_lock.read();
        if (determined_lately(*state)) co_return;
    }
    std::optional<Platform> decided;
    const auto model = state->deployment_model;
    if (model == types::VelderDeploymentModel::EcsFargate || model == types::VelderDeploymentModel::LambdaContainer) {
        decided = Platform::Aws;
    } else {
        auto ex = co_await asio::this_coro::executor;
        runtime::TaskSet<bool> probes;
        const auto aws = probes.spawn(ex, state->aws_probe(state->aws_metadata_host));
        probes.spawn(ex, state->azure_probe(state->azure_metadata_host));
        for (;;) {
            auto done = co_await probes.join_next();
            if (!done) break;
            if (!done->result) {
                VELDER_LOG_ERROR(kGatherTarget, "Error joining platform determination task: {}",
                                 done->result.error().to_string());
                continue;
            }
            if (*done->result) {
                decided = done->id == aws ? Platform::Aws : Platform::Azure;
                break;
            }
        }
        // Leaving the scope aborts the probe still running.
    }
    if (decided) {
        VELDER_LOG_INFO(kGatherTarget, "Detected {} platform.", display_name(*decided));
        auto guard = co_await state->platform_lock.write();
        state->platform = decided;
    }
    const auto end = state->now();
    auto guard = co_await state->last_determination_lock.write();
    state->last_determination = end;
}

namespace {

asio::awaitable<bool> platform_is(std::shared_ptr<PlatformState> state, Platform wanted) {
    {
        auto guard = co_await state->platform_lock.read();
        if (const auto known = state->platform.load()) co_return *known == wanted;
    }
    co_await determine_platform(state);
    auto guard = co_await state->platform_lock.read();
    co_return state->platform.load() == wanted;
}

}  // namespace

std::optional<bool> platform_is_now(PlatformState& state, Platform wanted) {
    if (const auto known = state.platform.load()) return *known == wanted;
    if (!determined_lately(state)) return std::nullopt;
    // As platform_is after a determination that had nothing to do (one that
    // found a platform publishes it before its time).
    return state.platform.load() == wanted;
}

asio::awaitable<bool> current_platform(std::shared_ptr<PlatformState> state) {
    co_return co_await platform_is(std::move(state), Platform::Aws);
}

asio::awaitable<bool> platform_is_azure(std::shared_ptr<PlatformState> state) {
    co_return co_await platform_is(std::move(state), Platform::Azure);
}

}  // namespace velder::assessment
