#include "testing/caching/cache_samples.hpp"

#include <random>

#include "testing/abort.hpp"

namespace velder::testing {
namespace {

[[gnu::noinline]] std::mt19937_64& generator() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

template <class T>
T uniform(T low, T high) {
    return std::uniform_int_distribution<T>(low, high)(generator());
}

}  // namespace

std::uint16_t random_port() { return static_cast<std::uint16_t>(uniform<unsigned>(1, 65535)); }

std::string random_ipv4_text() {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        text += std::to_string(uniform<unsigned>(0, 254));
    }
    return text;
}

net::SocketAddress random_socket_address() {
    return socket_address_of(random_ipv4_text() + ":" + std::to_string(random_port()));
}

std::string random_host_name() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name;
    for (int i = 0; i < 16; ++i) name += kAlphabet[uniform<std::size_t>(0, kAlphabet.size() - 1)];
    name += kRandomHostSuffix;
    return name;
}

net::SocketAddress socket_address_of(std::string_view text) {
    auto parsed = net::parse_socket_address(text);
    if (!parsed) abort_mock("not a socket address: " + std::string(text));
    return *parsed;
}

net::SocketAddress sample_source_address() { return socket_address_of("127.0.0.1:5050"); }

directive::DirectiveRequest sample_directive_request() {
    const net::SocketAddress source = random_socket_address();
    std::string host = random_host_name();
    const std::uint16_t target_port = random_port();
    return directive::new_directive_request(source, std::move(host), target_port, "TCP", random_port());
}

directive::DirectiveRequest fixed_directive_request() {
    return directive::new_directive_request(sample_source_address(), kFixedTargetHost, 80, "TCP", 8080);
}

assessment::Assessments sample_assessments(std::int32_t pid, std::int32_t process_group_id) {
    assessment::Assessments pair;
    pair.agent_assessment.velder_version.clear();
    pair.agent_assessment.version.clear();
    assessment::ProcessAssessment process;
    process.pid = pid;
    process.process_group_id = process_group_id;
    assessment::HostAssessment host;
    host.process = std::move(process);
    assessment::WorkloadAssessment workload;
    workload.host = std::move(host);
    pair.workload_assessment = std::move(workload);
    return pair;
}

}  // namespace velder::testing
