#include "types/options_command.hpp"

#include <limits>

#include "types/cli_values.hpp"
#include "types/options_values.hpp"

namespace velder::types {
namespace {

using cli::OptionDef;
using cli::OptionKind;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The value name is the id in upper case unless given.
std::string upper(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

OptionDef option(std::string id, std::string long_name, std::string env, OptionKind kind, cli::ValueParser parser,
                 std::string help = {}) {
  OptionDef def;
  def.value_name = upper(id);
  def.id = std::move(id);
  def.long_name = std::move(long_name);
  def.env_name = std::move(env);
  def.kind = kind;
  def.parser = std::move(parser);
  def.help = std::move(help);
  return def;
}

OptionDef with_default(OptionDef def, std::string value) {
  def.default_value = std::move(value);
  return def;
}

OptionDef with_long_help(OptionDef def, std::vector<std::string> paragraphs) {
  def.long_help = std::move(paragraphs);
  return def;
}

OptionDef bare_switch(std::string id, std::string long_name, std::string env, std::string help) {
  return with_default(option(std::move(id), std::move(long_name), std::move(env), OptionKind::Flag,
                             cli::bool_word_parser(), std::move(help)),
                      "false");
}

// A switch whose value is only attached with "="; bare means "true".
OptionDef value_switch(std::string id, std::string long_name, std::string env, std::string help) {
  auto def = with_default(option(std::move(id), std::move(long_name), std::move(env), OptionKind::OptionalValue,
                                 cli::bool_word_parser(), std::move(help)),
                          "true");
  def.missing_value = "true";
  def.value_requires_equals = true;
  return def;
}

OptionDef port(std::string id, std::string long_name, std::string env, std::string def_value, std::string help) {
  return with_default(
      option(std::move(id), std::move(long_name), std::move(env), OptionKind::Value, cli::u16_parser(1, 65535),
             std::move(help)),
      std::move(def_value));
}

OptionDef number(std::string id, std::string long_name, std::string env, std::uint64_t min, std::string help) {
  return option(std::move(id), std::move(long_name), std::move(env), OptionKind::Value, cli::u64_parser(min, kU64Max),
                std::move(help));
}

OptionDef text(std::string id, std::string long_name, std::string env, std::string help) {
  return option(std::move(id), std::move(long_name), std::move(env), OptionKind::Value, cli::text_parser(),
                std::move(help));
}

std::vector<std::string> possible(std::span<const std::string_view> items) { return {items.begin(), items.end()}; }

cli::Command& augment(cli::Command& cmd, const cli::EnvLookup& env, bool for_update) {
  const std::string log_default = default_log_level_text(env);
  const std::string idle_default = default_http_idle_timeout_text(env, std::to_string(3600));

  auto mostrin = option("mostrin_url", "mostrin-url", "KORVEL_MOSTRIN", OptionKind::Value,
                        value_parsers::mostrin_url(), "Mostrin's URL");
  mostrin.value_name = "KORVEL_MOSTRIN";
  mostrin.required = !for_update;
  cmd.add(std::move(mostrin), env);

  cmd.add(with_long_help(bare_switch("enable_http_shutdown", "enable-http-shutdown", "KORVEL_ENABLE_HTTP_SHUTDOWN",
                                     "Set to enable shutting down Velder via HTTP on `POST /quit`"),
                         {"When enabling this feature, care should be taken to only allow trusted sources to send the "
                          "shutdown request."}),
          env);

  auto model = option("velder_deployment_model", "velder-deployment-model", "KORVEL_VELDER_DEPLOYMENT_MODEL",
                      OptionKind::Value, value_parsers::deployment_model());
  model.ignore_case = true;
  model.possible_values = possible(deployment_model_option_texts());
  cmd.add(std::move(model), env);

  auto level = with_default(option("log_level", "log-level", "KORVEL_LOG_LEVEL", OptionKind::Value,
                                   value_parsers::log_level(), "[default: " + cli::lossy_utf8(log_default) + "]"),
                            log_default);
  level.ignore_case = true;
  level.hide_default = true;
  level.possible_values = possible(log_level_option_texts());
  cmd.add(std::move(level), env);

  cmd.add(port("dns_listener_port", "dns-listener-port", "DNS_LISTENER_PORT", "8053",
               "The port to run Velder's DNS listener on"),
          env);
  cmd.add(port("http_server_port", "http-server-port", "KORVEL_HTTP_SERVER_PORT", "8000",
               "The port to run Velder's HTTP server on"),
          env);
  cmd.add(with_default(option("termination_strategy", "termination-strategy", "KORVEL_SIGTERM_STRATEGY",
                              OptionKind::Value, value_parsers::termination_strategy(),
                              "Velder's behavior when it receives a SIGTERM"),
                       "sigkill"),
          env);
  cmd.add(with_long_help(number("cert_refresh_threshold", "cert-refresh-threshold", "CERT_REFRESH_THRESHOLD", 0,
                                "TLS decrypt certificate refresh threshold"),
                         {"If the TLS decrypt certificate is set to expire within this many seconds, it will be "
                          "proactively refreshed."}),
          env);
  cmd.add(with_default(number("registration_buffer", "registration-buffer", "KORVEL_REGISTRATION_BUFFER", 0,
                              "How long to delay a request, in milliseconds, while the Velder hasn't yet registered "
                              "and is still within the delay window"),
                       "2000"),
          env);
  cmd.add(with_default(number("unregistered_delay_window", "unregistered-delay-window",
                              "KORVEL_REGISTRATION_DELAY_WINDOW", 0,
                              "The number of seconds after Velder start in which we should delay processing a "
                              "request, in the event the Velder hasn't yet registered"),
                       "2"),
          env);

  auto listener = with_default(option("velder_listener_ip", "velder-listener-ip", "KORVEL_VELDER_LISTENER_IP",
                                      OptionKind::Value, value_parsers::ipv4(),
                                      "Alternative IPv4 address for the Velder TCP and UDP servers"),
                               "127.0.0.1");
  listener.default_if = cli::DefaultIf{"velder_deployment_model", "virtual_appliance", "0.0.0.0"};
  cmd.add(std::move(listener), env);

  cmd.add(text("root_store_filepath", "root-store-filepath", "AGENT_TRUST_PATH",
               "Path to the root CA file used while establishing TLS connections to Korvel Cloud"),
          env);
  cmd.add(value_switch("pass_through_traffic_before_registration", "pass-through-traffic-before-registration",
                       "KORVEL_PASS_THROUGH_TRAFFIC_BEFORE_REGISTRATION",
                       "Delays starting all proxy tasks until after registration completes"),
          env);
  cmd.add(with_default(number("max_events", "max-events", "MAX_EVENTS_IN_QUEUE", 0, "Maximum number of queued events"),
                       "170000"),
          env);
  cmd.add(with_long_help(text("destination_host", "destination-host", "DESTINATION_HOST",
                              "Overrides reverse DNS lookup for the destination host"),
                         {"Only affects non-Linux installs."}),
          env);
  cmd.add(with_long_help(option("destination_address", "destination-address", "DESTINATION_ADDRESS",
                                OptionKind::Value, value_parsers::socket_address(),
                                "Overrides the original destination address for all packets"),
                         {"Only affects non-Linux installs."}),
          env);
  cmd.add(port("service_port", "service-port", "KORVEL_SERVICE_PORT", "51234",
               "Port number at which HTTP health checks are served"),
          env);
  cmd.add(port("metrics_port", "metrics-port", "KORVEL_METRICS_PORT", "9099",
               "Port number at which we will serve Prometheus metrics"),
          env);

  for_update ? augment_windows_kerberos_args_for_update(cmd, env) : augment_windows_kerberos_args(cmd, env);

  cmd.add(with_default(number("lambda_wake_up_secs", "lambda-wake-up-secs", "LAMBDA_WAKE_UP_SECS", 0,
                              "Number of seconds to allow a Lambda container to wake up before forwarding traffic, "
                              "following a container pause"),
                       "1"),
          env);
  cmd.add(text("resource_set_id", "resource-set-id", "KORVEL_RESOURCE_SET_ID", "The resource set ID to use"), env);

  auto hosts = with_long_help(option("steering_hosts", "host", "KORVEL_STEERING_ALLOWED_HOSTS", OptionKind::List,
                                     cli::text_parser(), "Hosts to monitor and route traffic for"),
                              {"When passed as an environment variable, the value(s) should be passed as a "
                               "comma-separated list of hostnames, with no spaces between."});
  cmd.add(std::move(hosts), env);

  cmd.add(with_long_help(text("docker_container_cidr", "docker-container-cidr", "KORVEL_DOCKER_CONTAINER_CIDR",
                              "The CIDR block for the Docker network to proxy traffic from, if any"),
                         {"Velder only uses this value in conjunction with custom steering."}),
          env);

  auto idle = with_default(number("http_idle_timeout_secs", "http-idle-timeout-secs", "KORVEL_HTTP_IDLE_TIMEOUT_SECS",
                                  1, "[default: " + cli::lossy_utf8(idle_default) + "]"),
                           idle_default);
  idle.hide_default = true;
  cmd.add(std::move(idle), env);
  cmd.add(with_long_help(with_default(number("http2_request_buffer_bytes", "http2-request-buffer-bytes",
                                             "KORVEL_HTTP2_REQUEST_BUFFER_BYTES", 0,
                                             "Most bytes of request bodies held for servers across all HTTP/2 "
                                             "connections"),
                                      "268435456"),
                         {"Beyond it, HTTP/2 clients get more window only as the servers take what is held."}),
          env);

  cmd.add(with_long_help(
              number("debug_max_captured_packets_per_device", "debug-max-captured-packets-per-device",
                     "KORVEL_DEBUG_MAX_CAPTURED_PACKETS_PER_DEVICE", 1,
                     "Enable packet capture for the latest N packets *per device* (VM only)"),
              {"When enabled: * Sending an HTTP `GET /packets` request to Velder's service server will produce a "
               ".pcap file of the last N packets for each device (N packets * M devices total). * Certain networking "
               "errors will cause Velder to produce a .pcap file of the last <debug_capture_history_secs> seconds of "
               "traffic across all devices.",
               "Packet captures are written to Velder's working directory."}),
          env);
  cmd.add(with_default(number("debug_capture_history_secs", "debug-capture-history-secs",
                              "KORVEL_DEBUG_CAPTURE_HISTORY_SECS", 1,
                              "Produces a .pcap file with this many seconds of capture history on certain networking "
                              "errors (only relevant when `debug_max_captured_packets` is set)"),
                       "30"),
          env);
  cmd.add(value_switch("metrics_enabled", "metrics-enabled", "KORVEL_METRICS_ENABLED",
                       "Whether to enable Prometheus metrics endpoint"),
          env);
  cmd.add(bare_switch("disable_directive_cache", "disable-directive-cache", "KORVEL_DISABLE_DIRECTIVE_CACHE",
                      "Whether to disable the directive cache"),
          env);
  cmd.add(bare_switch("process_id_enabled", "process-id-enabled",
                      "KORVEL_CLIENT_WORKLOAD_PROCESS_IDENTIFICATION_ENABLED",
                      "Whether Velder should attempt to identify client workloads by process assessment"),
          env);
  cmd.add(text("tenant_ca_cert_url", "tenant-ca-cert-url", "KORVEL_TENANT_CA_CERT_URL", {}), env);
  cmd.add(with_long_help(option("trusted_issuer_domains", "trusted-issuer-domains", "KORVEL_TRUSTED_ISSUER_DOMAINS",
                                OptionKind::List, value_parsers::trusted_issuer_domain(),
                                "A list of additional issuer domains to trust during proxy registration"),
                         {"Domains should be provided as a comma-separated list of hosts or IPv4 addresses. Example: "
                          "'localhost,issuer.example.com,192.168.1.10'"}),
          env);

  auto events = with_long_help(value_switch("enable_event_sending_endpoint", "enable-event-sending-endpoint",
                                            "ENABLE_EVENT_SENDING_ENDPOINT",
                                            "Set to enable forced event flushing via the `POST /flush-events`"),
                               {"**WARNING: THIS SHOULD NOT BE SHARED PUBLICLY**"});
  events.hidden = true;
  cmd.add(std::move(events), env);

  cmd.add(option("diagnostic_probe_urls", "diagnostic-probe-urls", "KORVEL_DIAGNOSTIC_PROBE_URLS", OptionKind::List,
                 value_parsers::absolute_url(),
                 "Optional URLs to probe for diagnostic purposes. Will only probe once on startup, unless "
                 "`KORVEL_DIAGNOSTIC_PROBE_FREQUENCY_SECS` is specified"),
          env);
  auto frequency = with_long_help(number("diagnostic_probe_frequency_secs", "diagnostic-probe-frequency-secs",
                                         "KORVEL_DIAGNOSTIC_PROBE_FREQUENCY_SECS", 0,
                                         "Frequency (in seconds) for diagnostic probes"),
                                  {"If left blank, probes will only run once."});
  frequency.requires_id = "diagnostic_probe_urls";
  cmd.add(std::move(frequency), env);

  for_update ? augment_aws_environment_variables_args_for_update(cmd, env)
             : augment_aws_environment_variables_args(cmd, env);

  cmd.about = kVelderCommandName;
  cmd.long_about.reset();
  cmd.version = kVelderVersion;
  return cmd;
}

}  // namespace

cli::Command& augment_velder_args(cli::Command& cmd, const cli::EnvLookup& env) { return augment(cmd, env, false); }

cli::Command& augment_velder_args_for_update(cli::Command& cmd, const cli::EnvLookup& env) {
  return augment(cmd, env, true);
}

cli::Command velder_args_command(const cli::EnvLookup& env) {
  cli::Command cmd;
  cmd.name = kVelderCommandName;
  augment_velder_args(cmd, env);
  return cmd;
}

cli::Command velder_args_command_for_update(const cli::EnvLookup& env) {
  cli::Command cmd;
  cmd.name = kVelderCommandName;
  augment_velder_args_for_update(cmd, env);
  return cmd;
}

tl::expected<VelderExternalArgs, cli::CliExit> parse_velder_args(std::span<const std::string> argv,
                                                                 const cli::EnvLookup& env) {
  const cli::Command cmd = velder_args_command(env);
  const std::string program = argv.empty() ? std::string("velder") : argv[0];
  auto matches = cli::parse(cmd, argv);
  if (!matches) return tl::make_unexpected(cli::to_exit(cmd, matches.error(), program));
  auto args = velder_args_from_matches(*matches);
  if (!args) return tl::make_unexpected(cli::to_exit(cmd, args.error(), program));
  return std::move(*args);
}

}  // namespace velder::types
