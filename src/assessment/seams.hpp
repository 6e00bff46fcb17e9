#pragma once
// The gathering's seams: each cloud, Kerberos and host fact is read through
// a small interface with a production implementation and a test double.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "assessment/boxed_error.hpp"
#include "assessment/records_host.hpp"
#include "assessment/records_platform.hpp"

namespace velder::assessment {

class AwsAssessmentGathering {
public:
    virtual ~AwsAssessmentGathering() = default;
    // The instance identity document (base64) and its signature, over IMDSv2.
    virtual boost::asio::awaitable<Boxed<AwsEc2Metadata>> fetch_aws_ec2_metadata() = 0;
    // The texts of the container metadata URI and of URI + "/task". No step calls it.
    virtual boost::asio::awaitable<Boxed<AwsEcsMetadata>> fetch_aws_ecs_metadata(std::string_view uri) = 0;
};

class AzureAssessmentGathering {
public:
    virtual ~AzureAssessmentGathering() = default;
    // The attested document for a fresh ten-digit nonce.
    virtual boost::asio::awaitable<Boxed<AzureAttestedDocument>> fetch_azure_metadata() = 0;
};

class KerberosAssessmentGathering {
public:
    virtual ~KerberosAssessmentGathering() = default;
    virtual boost::asio::awaitable<Boxed<std::optional<KerberosAssessment>>> get() = 0;
};

class DomainGathering {
public:
    virtual ~DomainGathering() = default;
    virtual boost::asio::awaitable<Boxed<std::string>> get() = 0;
};

// A client security context after its first step. complete_context() runs
// the next step with the server's token; it succeeds only when that
// completes the context. Use it once, through the free function below.
class SecurityContext {
public:
    virtual ~SecurityContext() = default;
    virtual Boxed<void> complete_context(std::span<const std::uint8_t> token) = 0;
};

inline constexpr const char* kCompleteContextFailure = "unable to complete security context";

// Runs the context's last step and uses the context up.
inline Boxed<void> complete_context(std::unique_ptr<SecurityContext> context, std::span<const std::uint8_t> token) {
    auto result = context->complete_context(token);
    context.reset();
    return result;
}

class HostnameGathering {
public:
    virtual ~HostnameGathering() = default;
    virtual boost::asio::awaitable<Boxed<std::string>> get() = 0;
};

class SerialNumberGathering {
public:
    virtual ~SerialNumberGathering() = default;
    virtual boost::asio::awaitable<Boxed<std::string>> get() = 0;
};

class CrowdstrikeGathering {
public:
    virtual ~CrowdstrikeGathering() = default;
    // The sensor's agent id as lower-case hex.
    virtual boost::asio::awaitable<Boxed<std::string>> get() = 0;
};

class NetworkInterfacesGathering {
public:
    virtual ~NetworkInterfacesGathering() = default;
    virtual boost::asio::awaitable<Boxed<std::vector<NetworkInterface>>> get() = 0;
};

class HostAssessmentGathering {
public:
    virtual ~HostAssessmentGathering() = default;
    virtual boost::asio::awaitable<Boxed<std::string>> get_hostname() = 0;
    virtual boost::asio::awaitable<Boxed<std::string>> get_machine_id() = 0;
    virtual boost::asio::awaitable<Boxed<std::string>> get_system_serial_number() = 0;
    // Absent when the sensor cannot be read (logged inside).
    virtual boost::asio::awaitable<std::optional<SensorAssessments>> get_sensor_assessments() = 0;
    virtual boost::asio::awaitable<Boxed<std::vector<NetworkInterface>>> get_network_interfaces() = 0;
};

// What a finished child process left behind.
struct ProcessOutput {
    std::uint32_t exit_code = 0;  // 0 is success
    std::string standard_output;
    std::string standard_error;
    bool operator==(const ProcessOutput&) const = default;
};

struct IoError {
    enum class Kind { NotFound, PermissionDenied, TimedOut, Other };
    Kind kind = Kind::Other;
    std::string message;
    bool operator==(const IoError&) const = default;
};

// Runs the command it holds to completion with its output captured.
class CommandExecution {
public:
    virtual ~CommandExecution() = default;
    virtual boost::asio::awaitable<tl::expected<ProcessOutput, IoError>> execute() = 0;
};

}  // namespace velder::assessment
