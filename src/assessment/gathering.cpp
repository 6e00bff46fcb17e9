#include "assessment/gathering.hpp"

#include "assessment/aws_imds.hpp"
#include "assessment/azure.hpp"
#include "assessment/host_gathering.hpp"
#include "assessment/kerberos.hpp"
#include "assessment/os_environment.hpp"
#include "assessment/state_generation.hpp"
#include "assessment/sts.hpp"
#include "logging/log.hpp"

namespace velder::assessment {

namespace asio = boost::asio;

namespace {

constexpr const char* kAssessmentTarget = "korvel_assessment";

bool sts_applies(const std::optional<types::VelderDeploymentModel>& model) {
    using M = types::VelderDeploymentModel;
    return model == M::Vm || model == M::EcsFargate || model == M::LambdaContainer;
}

bool azure_applies(const std::optional<types::VelderDeploymentModel>& model) {
    using M = types::VelderDeploymentModel;
    return model == M::Vm || model == M::Kubernetes || model == M::VirtualAppliance;
}

// A cell read without waiting: its fresh value, nothing when it has none,
// none when its lock is busy. Noted in `trace`, when given.
template <class T>
std::optional<std::optional<T>> cell_now(const CacheCell<T>& cell, GatheringNowTrace* trace) {
    if (trace == nullptr) return cell.try_get_unexpired();
    auto peek = cell.try_peek_unexpired();
    if (!peek) return std::nullopt;
    const bool present = peek->value.has_value();
    trace->note([cell, expires_at = peek->expires_at, present] { return cell.unexpired_now(expires_at) == present; });
    return std::move(peek->value);
}

// A cached step without waiting: the fresh cached value, or nothing while the
// gate holds attempts back; none when an attempt is due or a lock is busy.
template <class T>
std::optional<std::optional<T>> cached_step_now(const CacheCell<T>& cell, AttemptGate& gate, GatheringNowTrace* trace) {
    auto cached = cell_now(cell, trace);
    if (!cached) return std::nullopt;
    if (*cached) return cached;
    if (trace == nullptr) {
        const auto due = gate.try_is_due();
        if (!due || *due) return std::nullopt;
        return std::optional<T>();
    }
    auto state = gate.try_state();
    if (!state || gate.due_now(*state)) return std::nullopt;
    trace->note([&gate, state = *state] { return !gate.due_now(state); });
    return std::optional<T>();
}

// The same for a step that applies on one platform only.
template <class T>
std::optional<std::optional<T>> platform_step_now(AssessmentGatherer& gatherer, Platform platform,
                                                  const CacheCell<T>& cell, AttemptGate& gate,
                                                  GatheringNowTrace* trace) {
    const auto on = platform_is_now(*gatherer.platform, platform);
    if (!on) return std::nullopt;
    if (trace != nullptr) {
        trace->note([state = gatherer.platform.get(), platform, was = *on] {
            return platform_is_now(*state, platform) == std::optional<bool>(was);
        });
    }
    if (!*on) return std::optional<T>();
    return cached_step_now(cell, gate, trace);
}

// Fills `agent` (a new record) in place: the records are large, and a
// gathering that finishes at once runs for every request.
bool gather_agent_assessment_now(AgentAssessment& agent, AssessmentGatherer& gatherer, const AssessmentCache& cache,
                                 const types::AssessmentSettings& settings, GatheringNowTrace* trace) {
    agent.korvel_zarv = KorvelZarvAssessment{};
    if (settings.kerberos_attestation_enabled && settings.mostrin_url) {
        auto kerberos = cached_step_now(cache.kerberos_document, gatherer.kerberos_gate, trace);
        if (!kerberos) return false;
        if (*kerberos) agent.korvel_zarv->kerberos = std::move(**kerberos);
    }
    auto ec2 = platform_step_now(gatherer, Platform::Aws, cache.ec2_metadata, gatherer.ec2_gate, trace);
    if (!ec2) return false;
    std::optional<StsGetCallerIdentityRequestParameters> sts_value;
    if (sts_applies(settings.velder_deployment_model)) {
        auto sts = platform_step_now(gatherer, Platform::Aws, cache.sts_parameters, gatherer.sts_gate, trace);
        if (!sts) return false;
        sts_value = std::move(*sts);
    }
    if (*ec2 || sts_value) {
        AwsAssessment aws;
        aws.ec2 = std::move(*ec2);
        aws.sts_get_caller_identity = std::move(sts_value);
        agent.aws = std::move(aws);
    }
    if (azure_applies(settings.velder_deployment_model)) {
        auto azure =
            platform_step_now(gatherer, Platform::Azure, cache.azure_attested_metadata, gatherer.azure_gate, trace);
        if (!azure) return false;
        if (*azure) agent.azure = AzureAttestedDocument{std::move(**azure)};
    }
    agent.os = get_os_assessment(settings);
    agent.velder_version = std::string(kAgentVersionText);
    agent.version = std::string(kAssessmentFormatVersion);
    return true;
}

}  // namespace

asio::awaitable<AgentAssessment> gather_agent_assessment(std::shared_ptr<AssessmentGatherer> gatherer,
                                                         AssessmentCache cache, types::AssessmentSettings settings,
                                                         GatheringSeams seams) {
    AgentAssessment agent;
    agent.korvel_zarv = KorvelZarvAssessment{};

    if (settings.kerberos_attestation_enabled && settings.mostrin_url) {
        auto kerberos = seams.kerberos;
        if (!kerberos) {
            kerberos = std::make_shared<MostrinKerberosGathering>(*settings.mostrin_url,
                                                                  std::make_shared<SystemDomainGathering>());
        }
        auto document = co_await kerberos_step(gatherer, cache, *kerberos);
        if (document) {
            agent.korvel_zarv->kerberos = std::move(*document);
        } else {
            VELDER_LOG_ERROR(kAssessmentTarget, "Unable to gather Kerberos attested document: {}",
                             document.error().text);
        }
    }

    auto aws_seam = seams.aws ? seams.aws : std::make_shared<AwsMetadataGatherer>(gatherer->aws_metadata_host);
    auto ec2 = co_await ec2_step(gatherer, cache, *aws_seam);
    std::optional<AwsEc2Metadata> ec2_value;
    if (ec2) {
        ec2_value = std::move(*ec2);
    } else {
        VELDER_LOG_ERROR(kAssessmentTarget, "Unable to get AWS EC2 assessment: {}", ec2.error().text);
    }

    std::optional<StsGetCallerIdentityRequestParameters> sts_value;
    if (sts_applies(settings.velder_deployment_model)) {
        auto sts = co_await sts_request_parameters(gatherer, settings, cache);
        if (sts) {
            sts_value = std::move(*sts);
        } else {
            VELDER_LOG_WARN(kAssessmentTarget, "{}", sts.error().text);
        }
    }
    if (ec2_value || sts_value) {
        AwsAssessment aws;
        aws.ec2 = std::move(ec2_value);
        aws.sts_get_caller_identity = std::move(sts_value);
        agent.aws = std::move(aws);
    }

    if (azure_applies(settings.velder_deployment_model)) {
        auto azure_seam =
            seams.azure ? seams.azure : std::make_shared<AzureMetadataGatherer>(gatherer->azure_metadata_host);
        auto azure = co_await azure_step(gatherer, cache, *azure_seam);
        if (azure) {
            agent.azure = std::move(*azure);
        } else {
            VELDER_LOG_ERROR(kAssessmentTarget, "Unable to get Azure attested document: {}", azure.error().text);
        }
    }

    agent.os = get_os_assessment(settings);
    agent.velder_version = std::string(kAgentVersionText);
    agent.version = std::string(kAssessmentFormatVersion);
    co_return agent;
}

asio::awaitable<Assessments> gather_assessments(std::optional<net::SocketAddress> client,
                                                std::shared_ptr<AssessmentGatherer> gatherer, AssessmentCache cache,
                                                types::AssessmentSettings settings, GatheringSeams seams) {
    Assessments pair;
    pair.agent_assessment = co_await gather_agent_assessment(gatherer, cache, settings, seams);
    WorkloadAssessment workload;
    if (settings.velder_deployment_model == types::VelderDeploymentModel::Vm) {
        auto host_seam = seams.host ? seams.host : system_host_assessment_gathering();
        workload.host = co_await get_host_assessment(*host_seam, cache, settings.process_id_enabled, client);
    }
    workload.aws = pair.agent_assessment.aws;
    workload.azure = pair.agent_assessment.azure;
    workload.k8s = pair.agent_assessment.k8s;
    pair.workload_assessment = std::move(workload);
    if (logging::enabled(logging::Level::debug)) {
        std::string text;
        serialize_assessments_for_log(pair, text);
        VELDER_LOG_DEBUG(kAssessmentTarget, "assessment: {}", text);
    }
    co_return pair;
}

std::optional<Assessments> gather_assessments_now(const std::optional<net::SocketAddress>& client,
                                                  AssessmentGatherer& gatherer, const AssessmentCache& cache,
                                                  const types::AssessmentSettings& settings) {
    return gather_assessments_now(client, gatherer, cache, settings, nullptr);
}

std::optional<Assessments> gather_assessments_now(const std::optional<net::SocketAddress>&,
                                                  AssessmentGatherer& gatherer, const AssessmentCache& cache,
                                                  const types::AssessmentSettings& settings, GatheringNowTrace* trace) {
    if (trace != nullptr) trace->begin(gatherer, cache, settings);
    std::optional<Assessments> out;
    if (logging::enabled(logging::Level::debug)) return out;
    Assessments& pair = out.emplace();
    if (!gather_agent_assessment_now(pair.agent_assessment, gatherer, cache, settings, trace)) {
        out.reset();
        return out;
    }
    WorkloadAssessment& workload = pair.workload_assessment.emplace();
    if (settings.velder_deployment_model == types::VelderDeploymentModel::Vm) {
        // A host record to gather is a wait.
        auto host = cell_now(cache.workload_host, trace);
        if (!host || !*host) {
            out.reset();
            return out;
        }
        workload.host = std::move(*host);
    }
    workload.aws = pair.agent_assessment.aws;
    workload.azure = pair.agent_assessment.azure;
    workload.k8s = pair.agent_assessment.k8s;
    if (trace != nullptr) trace->complete();
    return out;
}

void GatheringNowTrace::begin(const AssessmentGatherer& gatherer, const AssessmentCache& cache,
                              const types::AssessmentSettings& settings) {
    *this = GatheringNowTrace{};
    // Read before anything else: a change made meanwhile ends the trace.
    generation_ = state_generation();
    gatherer_ = &gatherer;
    cache_.emplace(cache);
    kerberos_ = settings.kerberos_attestation_enabled && settings.mostrin_url.has_value();
    model_ = settings.velder_deployment_model;
}

namespace {

bool same_cells(const AssessmentCache& a, const AssessmentCache& b) noexcept {
    return same_cell(a.ec2_metadata, b.ec2_metadata) && same_cell(a.ecs_metadata, b.ecs_metadata) &&
           same_cell(a.sts_parameters, b.sts_parameters) &&
           same_cell(a.azure_attested_metadata, b.azure_attested_metadata) &&
           same_cell(a.workload_host, b.workload_host) && same_cell(a.kerberos_document, b.kerberos_document) &&
           same_cell(a.lambda_info, b.lambda_info);
}

}  // namespace

bool GatheringNowTrace::holds(const AssessmentGatherer& gatherer, const AssessmentCache& cache,
                              const types::AssessmentSettings& settings) const {
    if (!complete_ || logging::enabled(logging::Level::debug)) return false;
    if (&gatherer != gatherer_ || !same_cells(cache, *cache_)) return false;
    if (!same_settings(settings)) return false;
    if (state_generation() != generation_) return false;
    for (const auto& check : checks_)
        if (!check()) return false;
    return true;
}

// What the gathering reads of the settings.
bool GatheringNowTrace::same_settings(const types::AssessmentSettings& settings) const {
    return kerberos_ == (settings.kerberos_attestation_enabled && settings.mostrin_url.has_value()) &&
           model_ == settings.velder_deployment_model;
}

std::optional<Assessments> gather_assessments_for_now(const types::AssessmentSettings& settings,
                                                      const std::optional<net::SocketAddress>& client,
                                                      GatheringNowTrace* trace) {
    auto* const gatherer = existing_shared_assessment_gatherer_ptr();
    if (gatherer == nullptr) return std::nullopt;
    return gather_assessments_now(client, *gatherer, shared_assessment_cache(), settings, trace);
}

bool gathering_for_now_holds(const GatheringNowTrace& trace, const types::AssessmentSettings& settings) {
    auto* const gatherer = existing_shared_assessment_gatherer_ptr();
    return gatherer != nullptr && trace.holds(*gatherer, shared_assessment_cache(), settings);
}

void log_gathered_now(const types::AssessmentSettings& settings, const std::optional<net::SocketAddress>& client) {
    if (settings.velder_deployment_model == types::VelderDeploymentModel::Vm)
        log_process_assessment(settings.process_id_enabled, client);
}

asio::awaitable<Assessments> gather_assessments_for(types::AssessmentSettings settings,
                                                    std::optional<net::SocketAddress> client) {
    auto gatherer = existing_shared_assessment_gatherer();
    if (!gatherer) gatherer = co_await shared_assessment_gatherer(settings);
    co_return co_await gather_assessments(client, std::move(gatherer), shared_assessment_cache(), std::move(settings),
                                          GatheringSeams{});
}

asio::awaitable<Assessments> zarv_function_assessment(std::optional<net::SocketAddress> client) {
    co_return co_await gather_assessments_for(types::assessment_settings_from_args(), client);
}

asio::awaitable<AgentAssessment> gather_command_agent_assessment() {
    auto settings = types::assessment_settings_from_args();
    auto gatherer = co_await shared_assessment_gatherer(settings);
    co_return co_await gather_agent_assessment(std::move(gatherer), shared_assessment_cache(), std::move(settings),
                                               GatheringSeams{});
}

}  // namespace velder::assessment
