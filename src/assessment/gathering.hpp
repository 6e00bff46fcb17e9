#pragma once
// Gathering the assessments for a control-plane request.
//
//   Assessments a = co_await zarv_function_assessment(client_address);  // settings, gatherer, cache: process-wide
//   AgentAssessment agent = co_await gather_command_agent_assessment();  // the command stream's
//
// The agent steps run one after another: Kerberos, EC2, STS, Azure, then the
// environment. A step that fails is logged and leaves its member absent; a
// gathering never fails.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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

// What one gathering without waiting went by: the state generation, the
// gatherer and cache, the settings it read and each judgement of time it
// made (expiries, gates, the platform). While the generation stays and every
// judgement comes out as it did, a gathering would give the same assessments
// again: a memo of its result can stand in for it.
class GatheringNowTrace {
public:
    // Whether gather_assessments_now with these would give what the traced
    // one gave (false when it gave none, and always with debug logging on).
    bool holds(const AssessmentGatherer& gatherer, const AssessmentCache& cache,
               const types::AssessmentSettings& settings) const;

    // For the gathering: a trace begins before anything is read, notes a
    // check for each judgement and is complete once assessments are given.
    void begin(const AssessmentGatherer& gatherer, const AssessmentCache& cache,
               const types::AssessmentSettings& settings);
    void note(std::function<bool()> check) { checks_.push_back(std::move(check)); }
    void complete() noexcept { complete_ = true; }

private:
    bool same_settings(const types::AssessmentSettings& settings) const;

    bool complete_ = false;
    std::uint64_t generation_ = 0;
    const AssessmentGatherer* gatherer_ = nullptr;
    std::optional<AssessmentCache> cache_;  // holds the cells the checks read
    bool kerberos_ = false;
    std::optional<types::VelderDeploymentModel> model_;
    // Each true while its judgement comes out as it did.
    std::vector<std::function<bool()>> checks_;
};

// The same, noting what it went by in `trace` (emptied first).
std::optional<Assessments> gather_assessments_now(const std::optional<net::SocketAddress>& client,
                                                  AssessmentGatherer& gatherer, const AssessmentCache& cache,
                                                  const types::AssessmentSettings& settings, GatheringNowTrace* trace);
// With the process-wide gatherer (none while it is not made) and cache.
std::optional<Assessments> gather_assessments_for_now(const types::AssessmentSettings& settings,
                                                      const std::optional<net::SocketAddress>& client,
                                                      GatheringNowTrace* trace = nullptr);
// trace.holds with the process-wide gatherer and cache.
bool gathering_for_now_holds(const GatheringNowTrace& trace, const types::AssessmentSettings& settings);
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
