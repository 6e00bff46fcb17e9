#include "assessment/gatherer.hpp"

#include "runtime/once_cell.hpp"

namespace velder::assessment {

namespace asio = boost::asio;

std::shared_ptr<AssessmentGatherer> new_assessment_gatherer(std::string aws_host, std::string azure_host,
                                                            std::shared_ptr<PlatformState> state,
                                                            MonotonicClock clock) {
    return std::make_shared<AssessmentGatherer>(std::move(aws_host), std::move(azure_host), std::move(state),
                                                std::move(clock));
}

namespace {

runtime::OnceCell<std::shared_ptr<AssessmentGatherer>>& gatherer_cell() {
    static runtime::OnceCell<std::shared_ptr<AssessmentGatherer>> cell;
    return cell;
}

}  // namespace

asio::awaitable<std::shared_ptr<AssessmentGatherer>> shared_assessment_gatherer(types::AssessmentSettings settings) {
    const auto model = settings.velder_deployment_model;
    auto init = [model]() -> asio::awaitable<std::shared_ptr<AssessmentGatherer>> {
        auto state = std::make_shared<PlatformState>(kMetadataHost, kMetadataHost, model);
        co_await determine_platform(state);
        co_return new_assessment_gatherer(kMetadataHost, kMetadataHost, std::move(state));
    };
    const auto& gatherer = co_await gatherer_cell().async_get_or_init(init);
    co_return gatherer.get();
}

bool set_shared_assessment_gatherer(std::shared_ptr<AssessmentGatherer> gatherer) {
    return gatherer_cell().set(std::move(gatherer)).has_value();
}

}  // namespace velder::assessment
