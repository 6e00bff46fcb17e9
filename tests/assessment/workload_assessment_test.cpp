#include "assessment/workload_assessment.hpp"

#include <gtest/gtest.h>

#include <string>

#include "assessment/kubernetes_assessment.hpp"
#include "json/json.hpp"
#include "net/ip.hpp"

namespace velder::assessment {
namespace {

net::Ipv6Address v6(const char* text) {
    auto a = net::parse_ipv6_text(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(net::Ipv6Address{});
}

TEST(WorkloadAssessmentJson, EmptyRecordWritesFourNulls) {
    EXPECT_EQ(serialize_workload_assessment(WorkloadAssessment{}), R"({"aws":null,"azure":null,"k8s":null,"host":null})");
}

TEST(WorkloadAssessmentJson, FullRecordInDeclaredOrder) {
    WorkloadAssessment w;
    w.aws = AwsAssessment{};
    w.azure = AzureAttestedDocument{AzureAttestationMetadata{AzureAttestedMetadataResponse{"e", "s"}, "9"}};
    w.k8s = get_kubernetes_assessment(std::nullopt);
    HostAssessment h;
    h.hostname = "web-1";
    h.machine_id = "abc";
    h.process = ProcessAssessment{"velder", -5, 4294967295u, 7, "/usr/bin/velder", "root"};
    h.system_serial_number = "SN";
    h.sensors = SensorAssessments{CrowdstrikeFalconAssessment{"0aff"}};
    h.network_interfaces = std::vector<NetworkInterface>{
        NetworkInterface{"eth0",
                         "00:11:22:33:44:55",
                         {net::Ipv4Address{10, 0, 0, 1}, net::Ipv4Address{192, 168, 100, 20}},
                         {v6("2001:db8:0:0:1:0:0:1"), v6("::ffff:192.0.2.1"), v6("FE80::1"), v6("::1.2.3.4")}},
        NetworkInterface{"lo", std::nullopt, {}, {}}};
    w.host = h;
    EXPECT_EQ(serialize_workload_assessment(w),
              R"({"aws":{},"azure":{"attested_document":{"encoding":"e","signature":"s","nonce":"9"}},"k8s":{},)"
              R"("host":{"hostname":"web-1","machineId":"abc",)"
              R"("process":{"name":"velder","pid":-5,"userId":4294967295,"processGroupId":7,)"
              R"("exePath":"/usr/bin/velder","userName":"root"},)"
              R"("systemSerialNumber":"SN","sensors":{"crowdStrike":{"agentId":"0aff"}},)"
              R"("networkInterfaces":[{"name":"eth0","macAddress":"00:11:22:33:44:55",)"
              R"("ipv4Addresses":["10.0.0.1","192.168.100.20"],)"
              R"("ipv6Addresses":["2001:db8::1:0:0:1","::ffff:192.0.2.1","fe80::1","::102:304"]},)"
              R"({"name":"lo","macAddress":null,"ipv4Addresses":[],"ipv6Addresses":[]}]}})");
}

TEST(WorkloadAssessmentJson, HostLeavesOutAbsentPartsButKeepsAnEmptyInterfaceList) {
    HostAssessment h;
    EXPECT_EQ(json::to_text(h), R"({"hostname":"","machineId":""})");
    h.network_interfaces.emplace();
    EXPECT_EQ(json::to_text(h), R"({"hostname":"","machineId":"","networkInterfaces":[]})");
    h.sensors = SensorAssessments{};
    EXPECT_EQ(json::to_text(h), R"({"hostname":"","machineId":"","sensors":{"crowdStrike":null},"networkInterfaces":[]})");
}

TEST(WorkloadAssessmentJson, CarriesTheKubernetesConfigMapValue) {
    WorkloadAssessment w;
    w.k8s = json::Value(json::Value::Object{
        {"configmap", json::Value(json::Value::Object{{"cm", json::Value(json::Value::Object{{"b", "2"}, {"a", nullptr}})}})}});
    EXPECT_EQ(serialize_workload_assessment(w),
              R"({"aws":null,"azure":null,"k8s":{"configmap":{"cm":{"a":null,"b":"2"}}},"host":null})");
    WorkloadAssessment copy = clone_workload_assessment(w);
    copy.k8s.as_object().clear();
    EXPECT_NE(copy, w);
}

}  // namespace
}  // namespace velder::assessment
