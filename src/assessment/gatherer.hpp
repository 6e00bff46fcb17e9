#pragma once
// The process-wide gatherer: the two metadata host texts, the platform state
// and the six attempt gates (EC2, ECS, Lambda, Azure, STS, Kerberos; no step
// uses the ECS and Lambda gates).
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "assessment/attempt_gate.hpp"
#include "assessment/platform_state.hpp"
#include "assessment/state_generation.hpp"
#include "runtime/once_cell.hpp"
#include "types/options_assessment.hpp"

namespace velder::assessment {

struct AssessmentGatherer {
    AssessmentGatherer(std::string aws_host, std::string azure_host, std::shared_ptr<PlatformState> state,
                       MonotonicClock clock)
        : aws_metadata_host(std::move(aws_host)),
          azure_metadata_host(std::move(azure_host)),
          platform(std::move(state)),
          ec2_gate(clock),
          ecs_gate(clock),
          lambda_gate(clock),
          azure_gate(clock),
          sts_gate(clock),
          kerberos_gate(clock) {
        // A memo of a gathering tells gatherers apart by address.
        bump_state_generation();
    }

    const std::string aws_metadata_host;
    const std::string azure_metadata_host;
    const std::shared_ptr<PlatformState> platform;
    AttemptGate ec2_gate;
    AttemptGate ecs_gate;
    AttemptGate lambda_gate;
    AttemptGate azure_gate;
    AttemptGate sts_gate;
    AttemptGate kerberos_gate;
};

std::shared_ptr<AssessmentGatherer> new_assessment_gatherer(std::string aws_host, std::string azure_host,
                                                            std::shared_ptr<PlatformState> state,
                                                            MonotonicClock clock = system_monotonic_clock());

using GathererCell = runtime::OnceCell<std::shared_ptr<AssessmentGatherer>>;

// The gatherer in `cell`, created by the first caller after one platform
// determination with both metadata hosts `host`; concurrent first callers
// wait for that one creation. The cell is taken by reference: it is the
// process-wide one or a test's, and outlives every caller.
boost::asio::awaitable<std::shared_ptr<AssessmentGatherer>> gatherer_in_cell(
    GathererCell& cell, std::string host, std::optional<types::VelderDeploymentModel> model);

// The process-wide gatherer, in the process-wide cell on the link-local
// metadata address.
boost::asio::awaitable<std::shared_ptr<AssessmentGatherer>> shared_assessment_gatherer(
    types::AssessmentSettings settings);

// The process-wide gatherer once made; null before. No waiting: for the
// gatherings of every request, which find it made nearly always.
std::shared_ptr<AssessmentGatherer> existing_shared_assessment_gatherer() noexcept;
// The same without a handle (the process-wide gatherer lives as long as the
// process): no count shared by every worker is written per request.
AssessmentGatherer* existing_shared_assessment_gatherer_ptr() noexcept;

// Makes `gatherer` the process-wide one when none exists yet, so that a
// program embedding the gathering can name its own metadata hosts; false
// (nothing changed) when one already does.
bool set_shared_assessment_gatherer(std::shared_ptr<AssessmentGatherer> gatherer);

}  // namespace velder::assessment
