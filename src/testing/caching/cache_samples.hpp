#pragma once
// Sample values for cache tests: random ports, addresses and host names from
// the calling thread's generator, fixed and random directive requests, and
// an assessment pair with placeholder fields.
#include <cstdint>
#include <string>
#include <string_view>

#include "assessment/records.hpp"
#include "directive/directive_request.hpp"
#include "net/ip.hpp"

namespace velder::testing {

// Random host names end in this reserved suffix.
inline constexpr std::string_view kRandomHostSuffix = ".cache.velder.test";
// The target host of fixed_directive_request.
inline constexpr const char* kFixedTargetHost = "fixed-target.velder.test";

// 1..65535.
std::uint16_t random_port();
// Four numbers 0..254 joined by ".".
std::string random_ipv4_text();
net::SocketAddress random_socket_address();
// 16 ASCII letters and digits, then kRandomHostSuffix.
std::string random_host_name();

// The socket address of `text`; aborts (MockAbort) when it is none.
net::SocketAddress socket_address_of(std::string_view text);
// 127.0.0.1:5050.
net::SocketAddress sample_source_address();

// Random source, target host, target port and proxy port; transport "TCP".
directive::DirectiveRequest sample_directive_request();
// 127.0.0.1:5050 to kFixedTargetHost port 80 over "TCP", proxy port 8080.
directive::DirectiveRequest fixed_directive_request();

// Empty versions and null parts in the agent assessment; a workload
// assessment with only a host whose process has `pid` and `process_group_id`.
assessment::Assessments sample_assessments(std::int32_t pid, std::int32_t process_group_id);

}  // namespace velder::testing
