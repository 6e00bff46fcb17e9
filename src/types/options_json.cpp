#include "json/writer.hpp"
#include "logging/log.hpp"
#include "types/options.hpp"
#include "types/options_fill.hpp"

namespace velder::types {
namespace {

// The log must not carry a URL's password in clear.
void text(json::Writer& w, std::string_view s) { w.string(fill::mask_url_password(s)); }

void optional_text(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    text(w, *s);
  } else {
    w.null();
  }
}

void optional_number(json::Writer& w, const std::optional<std::uint64_t>& n) {
  if (n) {
    w.number(*n);
  } else {
    w.null();
  }
}

}  // namespace

std::string velder_args_to_pretty_json(const VelderExternalArgs& a) {
  std::string out;
  json::TextWriter w(out, json::Layout::Pretty);
  auto number = [&w](const char* key, std::uint64_t n) {
    w.key(key);
    w.number(n);
  };
  auto boolean = [&w](const char* key, bool b) {
    w.key(key);
    w.boolean(b);
  };
  auto opt_text = [&w](const char* key, const std::optional<std::string>& s) {
    w.key(key);
    optional_text(w, s);
  };
  auto opt_number = [&w](const char* key, const std::optional<std::uint64_t>& n) {
    w.key(key);
    optional_number(w, n);
  };

  w.begin_object();
  w.key("mostrin_url");
  text(w, a.mostrin_url.href());
  boolean("enable_http_shutdown", a.enable_http_shutdown);
  w.key("velder_deployment_model");
  if (a.velder_deployment_model) {
    w.string(variant_name(*a.velder_deployment_model));
  } else {
    w.null();
  }
  w.key("log_level");
  w.string(variant_name(a.log_level));
  number("dns_listener_port", a.dns_listener_port);
  number("http_server_port", a.http_server_port);
  w.key("termination_strategy");
  w.string(variant_name(a.termination_strategy));
  opt_number("cert_refresh_threshold", a.cert_refresh_threshold);
  number("registration_buffer", a.registration_buffer);
  number("unregistered_delay_window", a.unregistered_delay_window);
  w.key("velder_listener_ip");
  w.string(net::format_ipv4(a.velder_listener_ip));
  opt_text("root_store_filepath", a.root_store_filepath);
  boolean("pass_through_traffic_before_registration", a.pass_through_traffic_before_registration);
  number("max_events", a.max_events);
  opt_text("destination_host", a.destination_host);
  w.key("destination_address");
  if (a.destination_address) {
    w.string(net::format_socket_address(*a.destination_address));
  } else {
    w.null();
  }
  number("service_port", a.service_port);
  number("metrics_port", a.metrics_port);
  w.key("kerberos_args");
  w.begin_object();
  boolean("kerberos_attestation_enabled", a.kerberos_args.kerberos_attestation_enabled);
  w.end_object();
  number("lambda_wake_up_secs", a.lambda_wake_up_secs);
  opt_text("resource_set_id", a.resource_set_id);
  w.key("steering_hosts");
  w.begin_array();
  for (const auto& h : a.steering_hosts) w.string(h);
  w.end_array();
  opt_text("docker_container_cidr", a.docker_container_cidr);
  number("http_idle_timeout_secs", a.http_idle_timeout_secs);
  number("http2_request_buffer_bytes", a.http2_request_buffer_bytes);
  opt_number("debug_max_captured_packets_per_device", a.debug_max_captured_packets_per_device);
  number("debug_capture_history_secs", a.debug_capture_history_secs);
  boolean("metrics_enabled", a.metrics_enabled);
  boolean("disable_directive_cache", a.disable_directive_cache);
  boolean("process_id_enabled", a.process_id_enabled);
  opt_text("tenant_ca_cert_url", a.tenant_ca_cert_url);
  w.key("trusted_issuer_domains");
  w.begin_array();
  for (const auto& h : a.trusted_issuer_domains) {
    w.begin_object();
    w.key(h.kind_name());
    w.string(h.text());
    w.end_object();
  }
  w.end_array();
  boolean("enable_event_sending_endpoint", a.enable_event_sending_endpoint);
  w.key("diagnostic_probe_urls");
  if (a.diagnostic_probe_urls) {
    w.begin_array();
    for (const auto& u : *a.diagnostic_probe_urls) text(w, u.href());
    w.end_array();
  } else {
    w.null();
  }
  opt_number("diagnostic_probe_frequency_secs", a.diagnostic_probe_frequency_secs);
  w.key("aws_environment_vars");
  w.begin_object();
  w.key("ecs_container_metadata_uri");
  text(w, a.aws_environment_vars.ecs_container_metadata_uri);
  opt_text("aws_region", a.aws_environment_vars.aws_region);
  opt_text("aws_default_region", a.aws_environment_vars.aws_default_region);
  opt_text("aws_container_credentials_full_url", a.aws_environment_vars.aws_container_credentials_full_url);
  opt_text("aws_container_credentials_relative_url", a.aws_environment_vars.aws_container_credentials_relative_url);
  w.end_object();
  w.end_object();
  return out;
}

void log_startup_arguments(const VelderExternalArgs& args) {
  VELDER_LOG_INFO("korvel_velder", "Korvel Velder startup arguments:\n{}", velder_args_to_pretty_json(args));
}

}  // namespace velder::types
