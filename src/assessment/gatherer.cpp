#include "assessment/gatherer.hpp"

namespace velder::assessment {

namespace asio = boost::asio;

std::shared_ptr<AssessmentGatherer> new_assessment_gatherer(std::string aws_host, std::string azure_host,
                                                            std::shared_ptr<PlatformState> state,
                                                            MonotonicClock clock) {
    return std::make_shared<AssessmentGatherer>(std::move(aws_host), std::move(azure_host), std::move(state),
                                                std::move(clock));
}

namespace {

GathererCell& gatherer_cell() {
    static GathererCell cell;
    return cell;
}

}  // namespace

asio::awaitable<std::shared_ptr<AssessmentGatherer>> gatherer_in_cell(
    GathererCell& cell, std::string host, std::optional<types::VelderDeploymentModel> model) {
    auto init = [host, model]() -> asio::awaitable<std::shared_ptr<AssessmentGatherer>> {
        auto state = std::make_shared<PlatformState>(host, host, model);
        co_await determine_platform(state);
        co_return new_assessment_gatherer(host, host, std::move(state));
    };
    const auto& gatherer = co_await cell.async_get_or_init(init);
    co_return gatherer.get();
}

asio::awaitable<std::shared_ptr<AssessmentGatherer>> shared_assessment_gatherer(types::AssessmentSettings settings) {
    co_return co_await gatherer_in_cell(gatherer_cell(), kMetadataHost, settings.velder_deployment_model);
}

std::shared_ptr<AssessmentGatherer> existing_shared_assessment_gatherer() noexcept {
    const auto* made = gatherer_cell().get();
    return made ? *made : nullptr;
}

AssessmentGatherer* existing_shared_assessment_gatherer_ptr() noexcept {
    const auto* made = gatherer_cell().get();
    return made ? made->get() : nullptr;
}

bool set_shared_assessment_gatherer(std::shared_ptr<AssessmentGatherer> gatherer) {
    return gatherer_cell().set(std::move(gatherer)).has_value();
}

}  // namespace velder::assessment
