#pragma once
// The production host gatherers on the Linux layer, and the host record of
// the client workload's host.
//
//   LinuxHostAssessmentGathering host;                       // the five facts
//   HostAssessment h = co_await get_host_assessment(host, cache, process_id_enabled, client);
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assessment/cache.hpp"
#include "assessment/seams.hpp"
#include "net/ip.hpp"
#include "platform/child_process.hpp"
#include "platform/network_adapters.hpp"

namespace velder::assessment {

inline constexpr const char* kSensorCli = "/opt/CrowdStrike/falconctl";
inline constexpr const char* kSensorParseFailure = "couldn't parse the CrowdStrike Falcon agent ID in the registry";
inline constexpr const char* kProcessUnsupported = "unsupported os or distribution for process assessment";

// gethostname() on the blocking pool.
class SystemHostnameGathering final : public HostnameGathering {
public:
    boost::asio::awaitable<Boxed<std::string>> get() override;
};

// The DMI product serial on the blocking pool.
class SystemSerialNumberGathering final : public SerialNumberGathering {
public:
    boost::asio::awaitable<Boxed<std::string>> get() override;
};

// The host's adapters without the loopback ones. A failed enumeration is an
// error, not an empty list.
class SystemNetworkInterfacesGathering final : public NetworkInterfacesGathering {
public:
    boost::asio::awaitable<Boxed<std::vector<NetworkInterface>>> get() override;
};

// A program run on the blocking pool: no shell, stdin /dev/null, killed after
// its time limit, output capped.
class ChildCommandExecution final : public CommandExecution {
public:
    explicit ChildCommandExecution(platform::ChildCommand command) : command_(std::move(command)) {}
    boost::asio::awaitable<tl::expected<ProcessOutput, IoError>> execute() override;

private:
    platform::ChildCommand command_;
};

// The sensor's agent id from "falconctl -g --aid".
class FalconCrowdstrikeGathering final : public CrowdstrikeGathering {
public:
    // `execution` null: the sensor CLI at its install path.
    explicit FalconCrowdstrikeGathering(std::shared_ptr<CommandExecution> execution = nullptr);
    boost::asio::awaitable<Boxed<std::string>> get() override;

private:
    std::shared_ptr<CommandExecution> execution_;
};

// The id quoted after "aid=" (hex, lower-cased), else the parse failure text.
Boxed<std::string> parse_falcon_agent_id(std::string_view output);

// The adapters as interface records: loopback adapters left out, MAC as
// "0a:1b:2c:3d:4e:5f".
std::vector<NetworkInterface> network_interfaces_from(const std::vector<platform::NetworkAdapter>& adapters);

// The sensor step: logs its attempt and outcome; absent on failure. The seam
// is by reference: callers hold it and co_await this at once.
boost::asio::awaitable<std::optional<SensorAssessments>> sensor_assessments(CrowdstrikeGathering& crowdstrike);

// The production host gathering composed of single-fact gatherers.
class ComposedHostAssessmentGathering final : public HostAssessmentGathering {
public:
    ComposedHostAssessmentGathering(std::shared_ptr<HostnameGathering> hostname,
                                    std::shared_ptr<SerialNumberGathering> serial,
                                    std::shared_ptr<NetworkInterfacesGathering> interfaces,
                                    std::shared_ptr<CrowdstrikeGathering> crowdstrike,
                                    std::vector<std::filesystem::path> machine_id_files);
    boost::asio::awaitable<Boxed<std::string>> get_hostname() override;
    boost::asio::awaitable<Boxed<std::string>> get_machine_id() override;
    boost::asio::awaitable<Boxed<std::string>> get_system_serial_number() override;
    boost::asio::awaitable<std::optional<SensorAssessments>> get_sensor_assessments() override;
    boost::asio::awaitable<Boxed<std::vector<NetworkInterface>>> get_network_interfaces() override;

private:
    std::shared_ptr<HostnameGathering> hostname_;
    std::shared_ptr<SerialNumberGathering> serial_;
    std::shared_ptr<NetworkInterfacesGathering> interfaces_;
    std::shared_ptr<CrowdstrikeGathering> crowdstrike_;
    std::vector<std::filesystem::path> machine_id_files_;
};

// The gathering on this host's own facts.
std::shared_ptr<HostAssessmentGathering> system_host_assessment_gathering();

// The host record: the cached one while fresh, else gathered (each failure
// logged and left empty or absent) and cached for an hour. With
// `process_id_enabled` and a client address, the process step runs (and
// fails: no process facts on this platform) on every call. `gathering` is by
// reference: callers hold it and co_await this at once.
// The process step's lines: with `process_id_enabled` and a client address,
// the attempt and its failure.
void log_process_assessment(bool process_id_enabled, const std::optional<net::SocketAddress>& client);

boost::asio::awaitable<HostAssessment> get_host_assessment(HostAssessmentGathering& gathering,
                                                           AssessmentCache cache, bool process_id_enabled,
                                                           std::optional<net::SocketAddress> client);

}  // namespace velder::assessment
