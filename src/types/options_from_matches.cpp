#include "types/options_command.hpp"
#include "types/options_fill.hpp"

namespace velder::types {
namespace {

using fill::list;
using fill::optional_list;
using fill::optional_value;

// Fills `a` in declaration order. With `update`, a field is only touched when
// the parse result carries its option; the groups decide for themselves.
tl::expected<void, cli::Error> fill_args(VelderExternalArgs& a, cli::ArgMatches& m, bool update) {
#define VELDER_REQUIRED(field, type)                                  \
  if (!update || m.contains(#field)) {                                \
    auto v = fill::required_value<type>(m, #field);                   \
    if (!v) return tl::make_unexpected(v.error());                    \
    a.field = std::move(*v);                                          \
  }
#define VELDER_OPTIONAL(field, type) \
  if (!update || m.contains(#field)) a.field = optional_value<type>(m, #field);
#define VELDER_LIST(field, type) \
  if (!update || m.contains(#field)) a.field = list<type>(m, #field);

  VELDER_REQUIRED(mostrin_url, net::Url)
  VELDER_REQUIRED(enable_http_shutdown, bool)
  VELDER_OPTIONAL(velder_deployment_model, VelderDeploymentModel)
  VELDER_REQUIRED(log_level, LogLevel)
  VELDER_REQUIRED(dns_listener_port, std::uint16_t)
  VELDER_REQUIRED(http_server_port, std::uint16_t)
  VELDER_REQUIRED(termination_strategy, TerminationStrategy)
  VELDER_OPTIONAL(cert_refresh_threshold, std::uint64_t)
  VELDER_REQUIRED(registration_buffer, std::uint64_t)
  VELDER_REQUIRED(unregistered_delay_window, std::uint64_t)
  VELDER_REQUIRED(velder_listener_ip, net::Ipv4Address)
  VELDER_OPTIONAL(root_store_filepath, std::string)
  VELDER_REQUIRED(pass_through_traffic_before_registration, bool)
  VELDER_REQUIRED(max_events, std::uint64_t)
  VELDER_OPTIONAL(destination_host, std::string)
  VELDER_OPTIONAL(destination_address, net::SocketAddress)
  VELDER_REQUIRED(service_port, std::uint16_t)
  VELDER_REQUIRED(metrics_port, std::uint16_t)
  if (update) {
    if (auto r = update_windows_kerberos_args_from_matches(a.kerberos_args, m); !r) return r;
  } else {
    auto k = windows_kerberos_args_from_matches(m);
    if (!k) return tl::make_unexpected(k.error());
    a.kerberos_args = *k;
  }
  VELDER_REQUIRED(lambda_wake_up_secs, std::uint64_t)
  VELDER_OPTIONAL(resource_set_id, std::string)
  VELDER_LIST(steering_hosts, std::string)
  VELDER_OPTIONAL(docker_container_cidr, std::string)
  VELDER_REQUIRED(http_idle_timeout_secs, std::uint64_t)
  VELDER_REQUIRED(http2_request_buffer_bytes, std::uint64_t)
  VELDER_OPTIONAL(debug_max_captured_packets_per_device, std::uint64_t)
  VELDER_REQUIRED(debug_capture_history_secs, std::uint64_t)
  VELDER_REQUIRED(metrics_enabled, bool)
  VELDER_REQUIRED(disable_directive_cache, bool)
  VELDER_REQUIRED(process_id_enabled, bool)
  VELDER_OPTIONAL(tenant_ca_cert_url, std::string)
  VELDER_LIST(trusted_issuer_domains, net::Host)
  VELDER_REQUIRED(enable_event_sending_endpoint, bool)
  if (!update || m.contains("diagnostic_probe_urls")) {
    a.diagnostic_probe_urls = optional_list<net::Url>(m, "diagnostic_probe_urls");
  }
  VELDER_OPTIONAL(diagnostic_probe_frequency_secs, std::uint64_t)
  if (update) {
    if (auto r = update_aws_environment_variables_args_from_matches(a.aws_environment_vars, m); !r) return r;
  } else {
    auto g = aws_environment_variables_args_from_matches(m);
    if (!g) return tl::make_unexpected(g.error());
    a.aws_environment_vars = std::move(*g);
  }
#undef VELDER_REQUIRED
#undef VELDER_OPTIONAL
#undef VELDER_LIST
  return {};
}

}  // namespace

tl::expected<VelderExternalArgs, cli::Error> velder_args_from_matches(cli::ArgMatches& matches) {
  VelderExternalArgs args;
  if (auto r = fill_args(args, matches, false); !r) return tl::make_unexpected(r.error());
  return args;
}

tl::expected<VelderExternalArgs, cli::Error> velder_args_from_matches(const cli::ArgMatches& matches) {
  cli::ArgMatches copy = matches;
  return velder_args_from_matches(copy);
}

tl::expected<void, cli::Error> update_velder_args_from_matches(VelderExternalArgs& args, cli::ArgMatches& matches) {
  return fill_args(args, matches, true);
}

tl::expected<void, cli::Error> update_velder_args_from_matches(VelderExternalArgs& args,
                                                               const cli::ArgMatches& matches) {
  cli::ArgMatches copy = matches;
  return fill_args(args, copy, true);
}

}  // namespace velder::types
