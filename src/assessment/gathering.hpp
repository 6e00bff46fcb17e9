#pragma once
// Gathering the assessments for a control-plane request.
//
//   Assessments a = co_await zarv_function_assessment(client_address);  // settings, gatherer, cache: process-wide
//   AgentAssessment agent = co_await gather_command_agent_assessment();  // the command stream's
//
// The agent steps run one after another: Kerberos, EC2, STS, Azure, then the
// environment. A step that fails is logged and leaves its member absent; a
// gathering never fails.
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "assessment/cache.hpp"
#include "assessment/gatherer.hpp"
#include "assessment/records.hpp"
#include "assessment/seams.hpp"
#include "net/ip.hpp"
#include "types/options_assessment.hpp"

namespace velder::assessment {

// The implementations the steps go through. A null member means the
// production one (the Kerberos one is built from the settings' Mostrin URL).
struct GatheringSeams {
    std::shared_ptr<AwsAssessmentGathering> aws;
    std::shared_ptr<AzureAssessmentGathering> azure;
    std::shared_ptr<KerberosAssessmentGathering> kerberos;
    std::shared_ptr<HostAssessmentGathering> host;
};

boost::asio::awaitable<AgentAssessment> gather_agent_assessment(std::shared_ptr<AssessmentGatherer> gatherer,
                                                                AssessmentCache cache,
                                                                types::AssessmentSettings settings,
                                                                GatheringSeams seams);

// The agent assessment and, for the vm model, the workload's host record at
// `client`; the workload's aws, azure and k8s are copies of the agent's.
// Logs the pair (secrets hidden) at debug.
boost::asio::awaitable<Assessments> gather_assessments(std::optional<net::SocketAddress> client,
                                                       std::shared_ptr<AssessmentGatherer> gatherer,
                                                       AssessmentCache cache, types::AssessmentSettings settings,
                                                       GatheringSeams seams);

// The gathering when every step can answer without waiting, as
// gather_assessments with the production seams would: each step's fresh cached
// value, nothing for a step whose gate holds attempts back or that does not
// apply. None when a step would have to fetch, a determination of the
// platform is due or a lock is busy, and always with debug logging on (the
// gathering's debug lines stay with the awaited one). Writes no log line: a
// caller that goes on with the result calls log_gathered_now.
std::optional<Assessments> gather_assessments_now(const std::optional<net::SocketAddress>& client,
                                                  AssessmentGatherer& gatherer, const AssessmentCache& cache,
                                                  const types::AssessmentSettings& settings);
// With the process-wide gatherer (none while it is not made) and cache.
std::optional<Assessments> gather_assessments_for_now(const types::AssessmentSettings& settings,
                                                      const std::optional<net::SocketAddress>& client);
// The lines the gathering writes on the way to what gather_assessments_now gave.
void log_gathered_now(const types::AssessmentSettings& settings, const std::optional<net::SocketAddress>& client);

// With the process-wide gatherer and cache and the production seams.
boost::asio::awaitable<Assessments> gather_assessments_for(types::AssessmentSettings settings,
                                                           std::optional<net::SocketAddress> client);
// The same with the settings of the options.
boost::asio::awaitable<Assessments> zarv_function_assessment(std::optional<net::SocketAddress> client);
// The agent assessment alone, for the command stream.
boost::asio::awaitable<AgentAssessment> gather_command_agent_assessment();

}  // namespace velder::assessment
