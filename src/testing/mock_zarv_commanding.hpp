#pragma once
// The double of the command service client (one per command-layer call).
#include <string>

#include "controlplane/zarv_commanding.hpp"
#include "grpc/message_codec.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

// Request { metadata: MetadataMap { headers: {..} }, message: PolicyRequest { .. }, extensions: Extensions }
template <class M>
struct DebugForm<grpc::Request<M>> {
    static std::string print(const grpc::Request<M>& request) {
        return "Request { metadata: MetadataMap { headers: " + request.metadata.debug_form() +
               " }, message: " + grpc::message_text(request.message) + ", extensions: Extensions }";
    }
};

using CommandsRequest = grpc::Request<korvel::CommandRequest>;
using CommandsOutcome = grpc::UnaryResult<grpc::ResponseStream<korvel::CommandResponse>>;
using ConfigurationRequestArg = grpc::Request<korvel::ConfigurationRequest>;
using ConfigurationOutcome = grpc::UnaryResult<korvel::ConfigurationResponse>;
using PolicyRequestArg = grpc::Request<korvel::PolicyRequest>;
using PolicyOutcome = grpc::UnaryResult<korvel::PolicyResponse>;
using CredentialsRequestArg = grpc::Request<korvel::CredentialsRequest>;
using CredentialsResponseOutcome = grpc::UnaryResult<korvel::CredentialsResponse>;
using CertificateRequestArg = grpc::Request<korvel::CertificateRequest>;
using CertificateResponseOutcome = grpc::UnaryResult<korvel::CertificateResponse>;
using EventRequestsArg = grpc::Request<korvel::EventRequests>;
using EventResponseOutcome = grpc::UnaryResult<korvel::EventResponse>;

class MockZarvCommanding final : public controlplane::ZarvCommanding {
    VELDER_MOCK(MockZarvCommanding)
    VELDER_MOCK_ASYNC(get_commands, (CommandsRequest), CommandsOutcome)
    VELDER_MOCK_ASYNC(get_configuration, (ConfigurationRequestArg), ConfigurationOutcome)
    VELDER_MOCK_ASYNC(get_policy, (PolicyRequestArg), PolicyOutcome)
    VELDER_MOCK_ASYNC(get_credentials, (CredentialsRequestArg), CredentialsResponseOutcome)
    VELDER_MOCK_ASYNC(get_certificate, (CertificateRequestArg), CertificateResponseOutcome)
    VELDER_MOCK_ASYNC(report_events, (EventRequestsArg), EventResponseOutcome)
};

}  // namespace velder::testing
