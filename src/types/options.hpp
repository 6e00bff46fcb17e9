#pragma once

// The options record: one field per plain option and one per option group,
// in the declared order (the order of help, the diagnostic form and the
// start-up arguments log).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/host.hpp"
#include "net/ip.hpp"
#include "net/url.hpp"
#include "types/enums.hpp"
#include "types/options_groups.hpp"

namespace velder::types {

struct VelderExternalArgs {
  net::Url mostrin_url;
  bool enable_http_shutdown = false;
  std::optional<VelderDeploymentModel> velder_deployment_model;
  LogLevel log_level = LogLevel::Info;
  std::uint16_t dns_listener_port = 8053;
  std::uint16_t http_server_port = 8000;
  TerminationStrategy termination_strategy = TerminationStrategy::AwaitSigkill;
  std::optional<std::uint64_t> cert_refresh_threshold;
  std::uint64_t registration_buffer = 2000;       // milliseconds
  std::uint64_t unregistered_delay_window = 2;    // seconds
  net::Ipv4Address velder_listener_ip{127, 0, 0, 1};
  std::optional<std::string> root_store_filepath;
  bool pass_through_traffic_before_registration = true;
  std::size_t max_events = 170000;
  std::optional<std::string> destination_host;
  std::optional<net::SocketAddress> destination_address;
  std::uint16_t service_port = 51234;
  std::uint16_t metrics_port = 9099;
  WindowsKerberosArgs kerberos_args;
  std::uint64_t lambda_wake_up_secs = 1;
  std::optional<std::string> resource_set_id;
  std::vector<std::string> steering_hosts;
  std::optional<std::string> docker_container_cidr;
  std::uint64_t http_idle_timeout_secs = 3600;   // never 0
  std::uint64_t http2_request_buffer_bytes = 256 * 1024 * 1024;
  std::optional<std::uint64_t> debug_max_captured_packets_per_device;  // never 0
  std::uint64_t debug_capture_history_secs = 30;  // never 0
  bool metrics_enabled = true;
  bool disable_directive_cache = false;
  bool process_id_enabled = false;
  std::optional<std::string> tenant_ca_cert_url;
  std::vector<net::Host> trusted_issuer_domains;
  bool enable_event_sending_endpoint = true;
  std::optional<std::vector<net::Url>> diagnostic_probe_urls;
  std::optional<std::uint64_t> diagnostic_probe_frequency_secs;
  AwsEnvironmentVariablesArgs aws_environment_vars;

  friend bool operator==(const VelderExternalArgs&, const VelderExternalArgs&) = default;
};

// "VelderExternalArgs { mostrin_url: ..., ... }" in declaration order.
// Passwords in URLs show as "***"; the record keeps the real values.
std::string debug_form(const VelderExternalArgs& args);

// The start-up arguments log: pretty JSON (two-space indent) in declaration
// order, with passwords in URLs masked as "***". No trailing line break.
std::string velder_args_to_pretty_json(const VelderExternalArgs& args);

// Writes "Korvel Velder startup arguments:", a line break and the pretty JSON
// as one info message, target korvel_velder.
void log_startup_arguments(const VelderExternalArgs& args);

}  // namespace velder::types
