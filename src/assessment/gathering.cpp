#include "assessment/gathering.hpp"

#include "assessment/aws_imds.hpp"
#include "assessment/azure.hpp"
#include "assessment/host_gathering.hpp"
#include "assessment/kerberos.hpp"
#include "assessment/os_environment.hpp"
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
