#include "json/debug.hpp"
#include "types/options.hpp"
#include "types/options_fill.hpp"

namespace velder::types {
namespace {

// Passwords in URL texts never reach a diagnostic text.
void text(json::DebugWriter& w, std::string_view s) { w.quoted(fill::mask_url_password(s)); }

void optional_text(json::DebugWriter& w, const std::optional<std::string>& s) {
  if (!s) return w.none();
  w.begin_some();
  text(w, *s);
  w.end_some();
}

void optional_number(json::DebugWriter& w, const std::optional<std::uint64_t>& n) {
  if (!n) return w.none();
  w.begin_some();
  w.number(*n);
  w.end_some();
}

void url(json::DebugWriter& w, const net::Url& u) { text(w, u.href()); }

void host(json::DebugWriter& w, const net::Host& h) {
  w.begin_tuple(h.kind_name());
  w.item();
  if (h.is_ip()) {
    w.raw(h.text());
  } else {
    w.quoted(h.text());
  }
  w.end_tuple();
}

void write(json::DebugWriter& w, const WindowsKerberosArgs& g) {
  w.begin_struct("WindowsKerberosArgs");
  w.field("kerberos_attestation_enabled");
  w.boolean(g.kerberos_attestation_enabled);
  w.end_struct();
}

void write(json::DebugWriter& w, const AwsEnvironmentVariablesArgs& g) {
  w.begin_struct("AwsEnvironmentVariablesArgs");
  w.field("ecs_container_metadata_uri");
  text(w, g.ecs_container_metadata_uri);
  w.field("aws_region");
  optional_text(w, g.aws_region);
  w.field("aws_default_region");
  optional_text(w, g.aws_default_region);
  w.field("aws_container_credentials_full_url");
  optional_text(w, g.aws_container_credentials_full_url);
  w.field("aws_container_credentials_relative_url");
  optional_text(w, g.aws_container_credentials_relative_url);
  w.end_struct();
}

}  // namespace

std::string debug_form(const WindowsKerberosArgs& g) {
  std::string out;
  json::DebugWriter w(out);
  write(w, g);
  return out;
}

std::string debug_form(const AwsEnvironmentVariablesArgs& g) {
  std::string out;
  json::DebugWriter w(out);
  write(w, g);
  return out;
}

std::string debug_form(const VelderExternalArgs& a) {
  std::string out;
  json::DebugWriter w(out);
  auto number = [&w](const char* name, std::uint64_t n) {
    w.field(name);
    w.number(n);
  };
  auto boolean = [&w](const char* name, bool b) {
    w.field(name);
    w.boolean(b);
  };
  auto opt_text = [&w](const char* name, const std::optional<std::string>& s) {
    w.field(name);
    optional_text(w, s);
  };
  auto opt_number = [&w](const char* name, const std::optional<std::uint64_t>& n) {
    w.field(name);
    optional_number(w, n);
  };

  w.begin_struct("VelderExternalArgs");
  w.field("mostrin_url");
  url(w, a.mostrin_url);
  boolean("enable_http_shutdown", a.enable_http_shutdown);
  w.field("velder_deployment_model");
  w.raw(debug_form(a.velder_deployment_model));
  w.field("log_level");
  w.raw(variant_name(a.log_level));
  number("dns_listener_port", a.dns_listener_port);
  number("http_server_port", a.http_server_port);
  w.field("termination_strategy");
  w.raw(variant_name(a.termination_strategy));
  opt_number("cert_refresh_threshold", a.cert_refresh_threshold);
  number("registration_buffer", a.registration_buffer);
  number("unregistered_delay_window", a.unregistered_delay_window);
  w.field("velder_listener_ip");
  w.raw(net::format_ipv4(a.velder_listener_ip));
  opt_text("root_store_filepath", a.root_store_filepath);
  boolean("pass_through_traffic_before_registration", a.pass_through_traffic_before_registration);
  number("max_events", a.max_events);
  opt_text("destination_host", a.destination_host);
  w.field("destination_address");
  if (a.destination_address) {
    w.begin_some();
    w.raw(net::format_socket_address(*a.destination_address));
    w.end_some();
  } else {
    w.none();
  }
  number("service_port", a.service_port);
  number("metrics_port", a.metrics_port);
  w.field("kerberos_args");
  write(w, a.kerberos_args);
  number("lambda_wake_up_secs", a.lambda_wake_up_secs);
  opt_text("resource_set_id", a.resource_set_id);
  w.field("steering_hosts");
  w.begin_list();
  for (const auto& h : a.steering_hosts) {
    w.item();
    w.quoted(h);
  }
  w.end_list();
  opt_text("docker_container_cidr", a.docker_container_cidr);
  number("http_idle_timeout_secs", a.http_idle_timeout_secs);
  number("http2_request_buffer_bytes", a.http2_request_buffer_bytes);
  opt_number("debug_max_captured_packets_per_device", a.debug_max_captured_packets_per_device);
  number("debug_capture_history_secs", a.debug_capture_history_secs);
  boolean("metrics_enabled", a.metrics_enabled);
  boolean("disable_directive_cache", a.disable_directive_cache);
  boolean("process_id_enabled", a.process_id_enabled);
  opt_text("tenant_ca_cert_url", a.tenant_ca_cert_url);
  w.field("trusted_issuer_domains");
  w.begin_list();
  for (const auto& h : a.trusted_issuer_domains) {
    w.item();
    host(w, h);
  }
  w.end_list();
  boolean("enable_event_sending_endpoint", a.enable_event_sending_endpoint);
  w.field("diagnostic_probe_urls");
  if (a.diagnostic_probe_urls) {
    w.begin_some();
    w.begin_list();
    for (const auto& u : *a.diagnostic_probe_urls) {
      w.item();
      url(w, u);
    }
    w.end_list();
    w.end_some();
  } else {
    w.none();
  }
  opt_number("diagnostic_probe_frequency_secs", a.diagnostic_probe_frequency_secs);
  w.field("aws_environment_vars");
  write(w, a.aws_environment_vars);
  w.end_struct();
  return out;
}

}  // namespace velder::types
