#include "assessment/records_host.hpp"

namespace velder::assessment {

namespace {

// An address as its standard text (dotted decimal, RFC 5952).
template <class A, std::optional<A> (*Parse)(std::string_view), std::string (*Format)(const A&)>
struct AddressTextCodec {
    json::Result<void> read(json::Cursor& c, A& out) const {
        auto s = c.read_string();
        if (!s) return json::fail(s.error());
        auto a = Parse(*s);
        if (!a) return json::fail(c.locate(json::Error::custom("invalid IP address text")));
        out = *a;
        return {};
    }
    void write(json::Writer& w, const A& a) const { w.string(Format(a)); }
    void debug(json::DebugWriter& d, const A& a) const { d.raw(Format(a)); }
};

using Ipv4TextCodec = AddressTextCodec<net::Ipv4Address, &net::parse_ipv4_text, &net::format_ipv4>;
using Ipv6TextCodec = AddressTextCodec<net::Ipv6Address, &net::parse_ipv6_text, &net::format_ipv6>;

}  // namespace

const json::Record<ProcessAssessment>& json_record(const ProcessAssessment*) {
    static const auto r = json::Record<ProcessAssessment>("ProcessAssessment")
                              .required("name", &ProcessAssessment::name)
                              .required("pid", &ProcessAssessment::pid)
                              .required({"user_id", "userId"}, &ProcessAssessment::user_id)
                              .required({"process_group_id", "processGroupId"}, &ProcessAssessment::process_group_id)
                              .required({"exe_path", "exePath"}, &ProcessAssessment::exe_path)
                              .required({"user_name", "userName"}, &ProcessAssessment::user_name);
    return r;
}

const json::Record<CrowdstrikeFalconAssessment>& json_record(const CrowdstrikeFalconAssessment*) {
    static const auto r = json::Record<CrowdstrikeFalconAssessment>("CrowdstrikeFalconAssessment")
                              .required({"agent_id", "agentId"}, &CrowdstrikeFalconAssessment::agent_id);
    return r;
}

const json::Record<SensorAssessments>& json_record(const SensorAssessments*) {
    static const auto r = json::Record<SensorAssessments>("SensorAssessments")
                              .optional({"crowdstrike", "crowdStrike"}, &SensorAssessments::crowdstrike);
    return r;
}

const json::Record<NetworkInterface>& json_record(const NetworkInterface*) {
    static const auto r = json::Record<NetworkInterface>("NetworkInterface")
                              .required("name", &NetworkInterface::name)
                              .optional({"mac_address", "macAddress"}, &NetworkInterface::mac_address)
                              .required({"ipv4_addresses", "ipv4Addresses"}, &NetworkInterface::ipv4_addresses,
                                        json::ListCodec<net::Ipv4Address, Ipv4TextCodec>{})
                              .required({"ipv6_addresses", "ipv6Addresses"}, &NetworkInterface::ipv6_addresses,
                                        json::ListCodec<net::Ipv6Address, Ipv6TextCodec>{});
    return r;
}

const json::Record<HostAssessment>& json_record(const HostAssessment*) {
    static const auto r = json::Record<HostAssessment>("HostAssessment")
                              .required("hostname", &HostAssessment::hostname)
                              .required({"machine_id", "machineId"}, &HostAssessment::machine_id)
                              .optional("process", &HostAssessment::process)
                              .omit_if_none()
                              .optional({"system_serial_number", "systemSerialNumber"},
                                        &HostAssessment::system_serial_number)
                              .omit_if_none()
                              .optional("sensors", &HostAssessment::sensors)
                              .omit_if_none()
                              .optional({"network_interfaces", "networkInterfaces"}, &HostAssessment::network_interfaces)
                              .omit_if_none();
    return r;
}

HostAssessment clone_host_assessment(const HostAssessment& h) { return h; }

}  // namespace velder::assessment
