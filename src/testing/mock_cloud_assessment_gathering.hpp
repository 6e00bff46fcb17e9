#pragma once
// The doubles of the cloud and Kerberos assessment seams.
//
// The three fetch operations are answered at the call: the result function
// gives the pending result itself, which the double hands back unchanged
// (counting and aborts happen when the operation is called):
//
//   MockAwsAssessmentGathering aws;
//   aws.expect_fetch_aws_ec2_metadata().once().will([] { return ready(Boxed<AwsEc2Metadata>(metadata)); });
//
// MockSecurityContext is used up by complete_context: after answering it runs
// every expectation's drop-time check, so a missing call fails that call.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "assessment/seams.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

// A pending result that completes with `value` at its first poll.
template <class T>
boost::asio::awaitable<T> ready(T value) {
    co_return value;
}

using AwsEc2MetadataPending = boost::asio::awaitable<assessment::Boxed<assessment::AwsEc2Metadata>>;
using AwsEcsMetadataPending = boost::asio::awaitable<assessment::Boxed<assessment::AwsEcsMetadata>>;
using AzureDocumentPending = boost::asio::awaitable<assessment::Boxed<assessment::AzureAttestedDocument>>;
using KerberosGetResult = assessment::Boxed<std::optional<assessment::KerberosAssessment>>;

class MockAwsAssessmentGathering final : public assessment::AwsAssessmentGathering {
    VELDER_MOCK(MockAwsAssessmentGathering)
    VELDER_MOCK_METHOD(fetch_aws_ec2_metadata, (), AwsEc2MetadataPending)
    VELDER_MOCK_METHOD(fetch_aws_ecs_metadata, (std::string_view), AwsEcsMetadataPending)

public:
    MockAwsAssessmentGathering() = default;
};

class MockAzureAssessmentGathering final : public assessment::AzureAssessmentGathering {
    VELDER_MOCK(MockAzureAssessmentGathering)
    VELDER_MOCK_METHOD(fetch_azure_metadata, (), AzureDocumentPending)
};

class MockKerberosAssessmentGathering final : public assessment::KerberosAssessmentGathering {
    VELDER_MOCK(MockKerberosAssessmentGathering)
    VELDER_MOCK_ASYNC(get, (), KerberosGetResult)
};

class MockDomainGathering final : public assessment::DomainGathering {
    VELDER_MOCK(MockDomainGathering)
    VELDER_MOCK_ASYNC(get, (), assessment::Boxed<std::string>)
};

class MockSecurityContext final : public assessment::SecurityContext {
    VELDER_MOCK(MockSecurityContext)

public:
    using Token = std::span<const std::uint8_t>;
    MockMethod<assessment::Boxed<void>(Token)> mock_complete_context{velder_mock_registry_, "complete_context"};
    auto& expect_complete_context() { return mock_complete_context.expect(); }

    assessment::Boxed<void> complete_context(Token token) override {
        auto result = mock_complete_context.call(token);
        // The context is used up: its expectations are verified now.
        checkpoint();
        return result;
    }
};

}  // namespace velder::testing
