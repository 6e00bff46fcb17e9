#pragma once
// The host part of a workload assessment: name, machine id, serial number,
// endpoint-protection sensor and network interfaces.
//
// JSON (declared order): {"hostname":..,"machineId":..} followed by the
// present ones of "process", "systemSerialNumber", "sensors" and
// "networkInterfaces" (absent ones are left out). An interface is
// {"name":..,"macAddress":..|null,"ipv4Addresses":[..],"ipv6Addresses":[..]}
// with IPv4 in dotted decimal and IPv6 in RFC 5952 text (IPv4-mapped as
// "::ffff:a.b.c.d").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "net/ip.hpp"

namespace velder::assessment {

// "name", "pid", "userId", "processGroupId", "exePath", "userName". Nothing
// fills it on this platform.
struct ProcessAssessment {
    std::string name;
    std::int32_t pid = 0;
    std::uint32_t user_id = 0;
    std::int32_t process_group_id = 0;
    std::string exe_path;
    std::string user_name;
    bool operator==(const ProcessAssessment&) const = default;
};

// {"agentId":".."}: lower-case hex, two digits per byte.
struct CrowdstrikeFalconAssessment {
    std::string agent_id;
    bool operator==(const CrowdstrikeFalconAssessment&) const = default;
};

// {"crowdStrike":{..}|null}.
struct SensorAssessments {
    std::optional<CrowdstrikeFalconAssessment> crowdstrike;
    bool operator==(const SensorAssessments&) const = default;
};

struct NetworkInterface {
    std::string name;
    std::optional<std::string> mac_address;  // null when absent
    std::vector<net::Ipv4Address> ipv4_addresses;
    std::vector<net::Ipv6Address> ipv6_addresses;
    bool operator==(const NetworkInterface&) const = default;
};

struct HostAssessment {
    std::string hostname;    // may be empty
    std::string machine_id;  // may be empty
    std::optional<ProcessAssessment> process;
    std::optional<std::string> system_serial_number;
    std::optional<SensorAssessments> sensors;
    std::optional<std::vector<NetworkInterface>> network_interfaces;
    bool operator==(const HostAssessment&) const = default;
};

const json::Record<ProcessAssessment>& json_record(const ProcessAssessment*);
const json::Record<CrowdstrikeFalconAssessment>& json_record(const CrowdstrikeFalconAssessment*);
const json::Record<SensorAssessments>& json_record(const SensorAssessments*);
const json::Record<NetworkInterface>& json_record(const NetworkInterface*);
const json::Record<HostAssessment>& json_record(const HostAssessment*);

// Deep copy (records are values; named for the callers that take copies).
HostAssessment clone_host_assessment(const HostAssessment& h);

}  // namespace velder::assessment
