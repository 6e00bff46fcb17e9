#include "assessment/host_gathering.hpp"

#include <cctype>

#include "json/utf8.hpp"
#include "logging/log.hpp"
#include "platform/host_facts.hpp"
#include "runtime/runtime.hpp"

namespace velder::assessment {

namespace asio = boost::asio;

namespace {

constexpr const char* kHostTarget = "korvel_assessment::host";
constexpr const char* kSensorTarget = "korvel_assessment::host::sensors";

// A blocking read on the blocking pool; a task that ended without a result
// becomes the error. The system hands out bytes (a firmware serial of 0xFF
// filler, a host name set to anything): what goes into the host record is
// UTF-8 text, each ill-formed part replaced by U+FFFD.
template <class F>
asio::awaitable<Boxed<std::string>> blocking_text(F read) {
    auto done = co_await runtime::spawn_blocking(std::move(read));
    if (!done) co_return boxed(done.error().to_string());
    if (!*done) co_return boxed(std::move(done->error()));
    co_return json::to_valid_utf8(**done);
}

IoError io_error_from(const platform::ChildError& e) {
    IoError out;
    switch (e.kind) {
        case platform::ChildError::Kind::NotFound: out.kind = IoError::Kind::NotFound; break;
        case platform::ChildError::Kind::PermissionDenied: out.kind = IoError::Kind::PermissionDenied; break;
        case platform::ChildError::Kind::TimedOut: out.kind = IoError::Kind::TimedOut; break;
        case platform::ChildError::Kind::Other: out.kind = IoError::Kind::Other; break;
    }
    out.message = e.message;
    return out;
}

std::string hex_mac(const std::array<std::uint8_t, 6>& mac) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i != 0) out += ':';
        out += kDigits[mac[i] >> 4];
        out += kDigits[mac[i] & 0xf];
    }
    return out;
}

}  // namespace

asio::awaitable<Boxed<std::string>> SystemHostnameGathering::get() {
    co_return co_await blocking_text([] { return platform::read_hostname(); });
}

asio::awaitable<Boxed<std::string>> SystemSerialNumberGathering::get() {
    co_return co_await blocking_text([] { return platform::read_product_serial(); });
}

std::vector<NetworkInterface> network_interfaces_from(const std::vector<platform::NetworkAdapter>& adapters) {
    std::vector<NetworkInterface> out;
    for (const auto& adapter : adapters) {
        if (adapter.loopback) continue;
        NetworkInterface nic;
        // Linux allows any bytes but '/' and NUL in an interface name.
        nic.name = json::to_valid_utf8(adapter.name);
        if (adapter.mac) nic.mac_address = hex_mac(*adapter.mac);
        nic.ipv4_addresses.assign(adapter.ipv4.begin(), adapter.ipv4.end());
        nic.ipv6_addresses.assign(adapter.ipv6.begin(), adapter.ipv6.end());
        out.push_back(std::move(nic));
    }
    return out;
}

asio::awaitable<Boxed<std::vector<NetworkInterface>>> SystemNetworkInterfacesGathering::get() {
    auto done = co_await runtime::spawn_blocking([] { return platform::list_network_adapters(); });
    if (!done) co_return boxed(done.error().to_string());
    if (!*done) co_return boxed(std::move(done->error()));
    co_return network_interfaces_from(**done);
}

asio::awaitable<tl::expected<ProcessOutput, IoError>> ChildCommandExecution::execute() {
    auto done = co_await platform::run_child_on_blocking_pool(command_);
    if (!done) co_return tl::unexpected(io_error_from(done.error()));
    auto& out = *done;
    co_return ProcessOutput{out.exit_code, std::move(out.standard_output), std::move(out.standard_error)};
}

Boxed<std::string> parse_falcon_agent_id(std::string_view output) {
    const auto at = output.find("aid=");
    if (at == std::string_view::npos) return boxed(kSensorParseFailure);
    std::string_view rest = output.substr(at + 4);
    if (rest.empty() || rest.front() != '"') return boxed(kSensorParseFailure);
    rest.remove_prefix(1);
    const auto close = rest.find('"');
    if (close == std::string_view::npos || close == 0) return boxed(kSensorParseFailure);
    std::string id;
    for (char c : rest.substr(0, close)) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return boxed(kSensorParseFailure);
        id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return id;
}

FalconCrowdstrikeGathering::FalconCrowdstrikeGathering(std::shared_ptr<CommandExecution> execution)
    : execution_(std::move(execution)) {
    if (!execution_) {
        platform::ChildCommand command;
        command.program = kSensorCli;
        command.args = {"-g", "--aid"};
        execution_ = std::make_shared<ChildCommandExecution>(std::move(command));
    }
}

asio::awaitable<Boxed<std::string>> FalconCrowdstrikeGathering::get() {
    auto ran = co_await execution_->execute();
    if (!ran) co_return boxed(std::move(ran.error().message));
    if (ran->exit_code != 0) {
        co_return boxed("the sensor command failed with exit code " + std::to_string(ran->exit_code));
    }
    co_return parse_falcon_agent_id(ran->standard_output);
}

asio::awaitable<std::optional<SensorAssessments>> sensor_assessments(CrowdstrikeGathering& crowdstrike) {
    VELDER_LOG_INFO(kSensorTarget, "Attempting to retrieve CrowdStrike Falcon agent information.");
    auto id = co_await crowdstrike.get();
    if (!id) {
        VELDER_LOG_WARN(kSensorTarget, "Unable to retrieve CrowdStrike Falcon agent information: {}",
                        id.error().text);
        co_return std::nullopt;
    }
    VELDER_LOG_INFO(kSensorTarget, "Retrieved CrowdStrike Falcon agent information.");
    co_return SensorAssessments{CrowdstrikeFalconAssessment{std::move(*id)}};
}

ComposedHostAssessmentGathering::ComposedHostAssessmentGathering(
    std::shared_ptr<HostnameGathering> hostname, std::shared_ptr<SerialNumberGathering> serial,
    std::shared_ptr<NetworkInterfacesGathering> interfaces, std::shared_ptr<CrowdstrikeGathering> crowdstrike,
    std::vector<std::filesystem::path> machine_id_files)
    : hostname_(std::move(hostname)),
      serial_(std::move(serial)),
      interfaces_(std::move(interfaces)),
      crowdstrike_(std::move(crowdstrike)),
      machine_id_files_(std::move(machine_id_files)) {}

asio::awaitable<Boxed<std::string>> ComposedHostAssessmentGathering::get_hostname() {
    co_return co_await hostname_->get();
}

asio::awaitable<Boxed<std::string>> ComposedHostAssessmentGathering::get_machine_id() {
    const auto files = machine_id_files_;
    co_return co_await blocking_text([files] { return platform::read_machine_id(files); });
}

asio::awaitable<Boxed<std::string>> ComposedHostAssessmentGathering::get_system_serial_number() {
    co_return co_await serial_->get();
}

asio::awaitable<std::optional<SensorAssessments>> ComposedHostAssessmentGathering::get_sensor_assessments() {
    co_return co_await sensor_assessments(*crowdstrike_);
}

asio::awaitable<Boxed<std::vector<NetworkInterface>>> ComposedHostAssessmentGathering::get_network_interfaces() {
    co_return co_await interfaces_->get();
}

std::shared_ptr<HostAssessmentGathering> system_host_assessment_gathering() {
    return std::make_shared<ComposedHostAssessmentGathering>(
        std::make_shared<SystemHostnameGathering>(), std::make_shared<SystemSerialNumberGathering>(),
        std::make_shared<SystemNetworkInterfacesGathering>(), std::make_shared<FalconCrowdstrikeGathering>(),
        platform::default_machine_id_files());
}

void log_process_assessment(bool process_id_enabled, const std::optional<net::SocketAddress>& client) {
    if (!process_id_enabled || !client) return;
    VELDER_LOG_INFO("korvel_assessment::host::process", "Getting process assessment for {}",
                    net::format_socket_address(*client));
    VELDER_LOG_WARN(kHostTarget, "{}", kProcessUnsupported);
}

asio::awaitable<HostAssessment> get_host_assessment(HostAssessmentGathering& gathering, AssessmentCache cache,
                                                    bool process_id_enabled, std::optional<net::SocketAddress> client) {
    auto cached = co_await cache.workload_host.get_unexpired();
    HostAssessment host;
    if (cached) {
        host = std::move(*cached);
    } else {
        auto hostname = co_await gathering.get_hostname();
        if (hostname) {
            host.hostname = std::move(*hostname);
        } else {
            VELDER_LOG_WARN(kHostTarget, "failed to read hostname, {}", hostname.error().text);
        }
        auto machine_id = co_await gathering.get_machine_id();
        if (machine_id) {
            host.machine_id = std::move(*machine_id);
        } else {
            VELDER_LOG_WARN(kHostTarget, "failed to read machine-id, {}", machine_id.error().text);
        }
        auto serial = co_await gathering.get_system_serial_number();
        if (serial) host.system_serial_number = std::move(*serial);
        host.sensors = co_await gathering.get_sensor_assessments();
        auto interfaces = co_await gathering.get_network_interfaces();
        if (interfaces) {
            host.network_interfaces = std::move(*interfaces);
        } else {
            VELDER_LOG_WARN(kHostTarget, "Failed to read network interfaces, {}", interfaces.error().text);
        }
        co_await cache.workload_host.store(host);
    }
    log_process_assessment(process_id_enabled, client);
    co_return host;
}

}  // namespace velder::assessment
