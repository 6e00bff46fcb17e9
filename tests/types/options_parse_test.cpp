// The agent's options: every option's long form and variable, defaults,
// precedence, switch and list forms, and the failures with status 2.

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "options_test_support.hpp"
#include "types/options_store.hpp"

namespace velder::types {
namespace {

using testing::base_env;
using testing::Env;
using testing::run;

VelderExternalArgs ok(const std::vector<std::string>& args, const Env& env) {
  auto r = run(args, env);
  if (!r) ADD_FAILURE() << "parse failed: " << r.error().stderr_text << r.error().stdout_text;
  return r ? *r : VelderExternalArgs{};
}

std::string opt_text(const std::optional<std::string>& v) { return v ? "Some(" + *v + ")" : "None"; }
template <typename T>
std::string opt_num(const std::optional<T>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }
std::string b(bool v) { return v ? "true" : "false"; }
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "]";
  return out;
}

TEST(OptionsParse, DefaultsWithOnlyTheMostrinVariable) {
  const auto a = ok({}, base_env());
  EXPECT_EQ(a.mostrin_url.href(), "http://mostrin.test:8080/");
  EXPECT_FALSE(a.enable_http_shutdown);
  EXPECT_EQ(a.velder_deployment_model, std::nullopt);
  EXPECT_EQ(a.log_level, LogLevel::Info);
  EXPECT_EQ(a.dns_listener_port, 8053);
  EXPECT_EQ(a.http_server_port, 8000);
  EXPECT_EQ(a.termination_strategy, TerminationStrategy::AwaitSigkill);
  EXPECT_EQ(a.cert_refresh_threshold, std::nullopt);
  EXPECT_EQ(a.registration_buffer, 2000u);
  EXPECT_EQ(a.unregistered_delay_window, 2u);
  EXPECT_EQ(net::format_ipv4(a.velder_listener_ip), "127.0.0.1");
  EXPECT_EQ(a.root_store_filepath, std::nullopt);
  EXPECT_TRUE(a.pass_through_traffic_before_registration);
  EXPECT_EQ(a.max_events, 170000u);
  EXPECT_EQ(a.destination_host, std::nullopt);
  EXPECT_EQ(a.destination_address, std::nullopt);
  EXPECT_EQ(a.service_port, 51234);
  EXPECT_EQ(a.metrics_port, 9099);
  EXPECT_FALSE(a.kerberos_args.kerberos_attestation_enabled);
  EXPECT_EQ(a.lambda_wake_up_secs, 1u);
  EXPECT_EQ(a.resource_set_id, std::nullopt);
  EXPECT_TRUE(a.steering_hosts.empty());
  EXPECT_EQ(a.docker_container_cidr, std::nullopt);
  EXPECT_EQ(a.http_idle_timeout_secs, 3600u);
  EXPECT_EQ(a.debug_max_captured_packets_per_device, std::nullopt);
  EXPECT_EQ(a.debug_capture_history_secs, 30u);
  EXPECT_EQ(a.http2_request_buffer_bytes, 268435456u);
  EXPECT_TRUE(a.metrics_enabled);
  EXPECT_FALSE(a.disable_directive_cache);
  EXPECT_FALSE(a.process_id_enabled);
  EXPECT_EQ(a.tenant_ca_cert_url, std::nullopt);
  EXPECT_TRUE(a.trusted_issuer_domains.empty());
  EXPECT_TRUE(a.enable_event_sending_endpoint);
  EXPECT_EQ(a.diagnostic_probe_urls, std::nullopt);
  EXPECT_EQ(a.diagnostic_probe_frequency_secs, std::nullopt);
  EXPECT_EQ(a.aws_environment_vars, AwsEnvironmentVariablesArgs{});
}

// Each option through its long form and, separately, its variable.
struct OptionRow {
  const char* long_name;
  const char* env;
  const char* value;
  const char* expected;
  std::function<std::string(const VelderExternalArgs&)> field;
};

std::vector<OptionRow> option_rows() {
  using A = const VelderExternalArgs&;
  return {
      {"mostrin-url", "KORVEL_MOSTRIN", "HTTPS://Mostrin.Example:443/a?b", "https://mostrin.example/a?b",
       [](A a) { return a.mostrin_url.href(); }},
      {"velder-deployment-model", "KORVEL_VELDER_DEPLOYMENT_MODEL", "Lambda_Container", "Some(LambdaContainer)",
       [](A a) { return debug_form(a.velder_deployment_model); }},
      {"log-level", "KORVEL_LOG_LEVEL", "TRACE", "Trace", [](A a) { return std::string(variant_name(a.log_level)); }},
      {"dns-listener-port", "DNS_LISTENER_PORT", "53", "53", [](A a) { return std::to_string(a.dns_listener_port); }},
      {"http-server-port", "KORVEL_HTTP_SERVER_PORT", "+81", "81",
       [](A a) { return std::to_string(a.http_server_port); }},
      {"termination-strategy", "KORVEL_SIGTERM_STRATEGY", "immediate", "Immediate",
       [](A a) { return std::string(variant_name(a.termination_strategy)); }},
      {"cert-refresh-threshold", "CERT_REFRESH_THRESHOLD", "0", "Some(0)",
       [](A a) { return opt_num(a.cert_refresh_threshold); }},
      {"registration-buffer", "KORVEL_REGISTRATION_BUFFER", "010", "10",
       [](A a) { return std::to_string(a.registration_buffer); }},
      {"unregistered-delay-window", "KORVEL_REGISTRATION_DELAY_WINDOW", "18446744073709551615",
       "18446744073709551615", [](A a) { return std::to_string(a.unregistered_delay_window); }},
      {"velder-listener-ip", "KORVEL_VELDER_LISTENER_IP", "10.1.2.3", "10.1.2.3",
       [](A a) { return net::format_ipv4(a.velder_listener_ip); }},
      {"root-store-filepath", "AGENT_TRUST_PATH", "/etc/ca.pem", "Some(/etc/ca.pem)",
       [](A a) { return opt_text(a.root_store_filepath); }},
      {"max-events", "MAX_EVENTS_IN_QUEUE", "0", "0", [](A a) { return std::to_string(a.max_events); }},
      {"destination-host", "DESTINATION_HOST", "db.internal", "Some(db.internal)",
       [](A a) { return opt_text(a.destination_host); }},
      {"destination-address", "DESTINATION_ADDRESS", "[::1]:443", "[::1]:443",
       [](A a) { return a.destination_address ? net::format_socket_address(*a.destination_address) : "None"; }},
      {"service-port", "KORVEL_SERVICE_PORT", "1", "1", [](A a) { return std::to_string(a.service_port); }},
      {"metrics-port", "KORVEL_METRICS_PORT", "65535", "65535", [](A a) { return std::to_string(a.metrics_port); }},
      {"lambda-wake-up-secs", "LAMBDA_WAKE_UP_SECS", "7", "7",
       [](A a) { return std::to_string(a.lambda_wake_up_secs); }},
      {"resource-set-id", "KORVEL_RESOURCE_SET_ID", "", "Some()", [](A a) { return opt_text(a.resource_set_id); }},
      {"host", "KORVEL_STEERING_ALLOWED_HOSTS", "x, y,,z", "[x][ y][][z]",
       [](A a) { return join(a.steering_hosts); }},
      {"docker-container-cidr", "KORVEL_DOCKER_CONTAINER_CIDR", "172.17.0.0/16", "Some(172.17.0.0/16)",
       [](A a) { return opt_text(a.docker_container_cidr); }},
      {"http-idle-timeout-secs", "KORVEL_HTTP_IDLE_TIMEOUT_SECS", "99", "99",
       [](A a) { return std::to_string(a.http_idle_timeout_secs); }},
      {"debug-max-captured-packets-per-device", "KORVEL_DEBUG_MAX_CAPTURED_PACKETS_PER_DEVICE", "12", "Some(12)",
       [](A a) { return opt_num(a.debug_max_captured_packets_per_device); }},
      {"http2-request-buffer-bytes", "KORVEL_HTTP2_REQUEST_BUFFER_BYTES", "1048576", "1048576",
       [](A a) { return std::to_string(a.http2_request_buffer_bytes); }},
      {"debug-capture-history-secs", "KORVEL_DEBUG_CAPTURE_HISTORY_SECS", "31", "31",
       [](A a) { return std::to_string(a.debug_capture_history_secs); }},
      {"tenant-ca-cert-url", "KORVEL_TENANT_CA_CERT_URL", "https://ca.test/root.pem", "Some(https://ca.test/root.pem)",
       [](A a) { return opt_text(a.tenant_ca_cert_url); }},
      {"trusted-issuer-domains", "KORVEL_TRUSTED_ISSUER_DOMAINS", "Auth.Example.COM,10.0.0.1,[::1]",
       "[Domain auth.example.com][Ipv4 10.0.0.1][Ipv6 ::1]",
       [](A a) {
         std::vector<std::string> v;
         for (const auto& h : a.trusted_issuer_domains) v.push_back(std::string(h.kind_name()) + " " + h.text());
         return join(v);
       }},
      {"diagnostic-probe-urls", "KORVEL_DIAGNOSTIC_PROBE_URLS", "http://a.test,tcp://b.test:1",
       "[http://a.test/][tcp://b.test:1]",
       [](A a) {
         std::vector<std::string> v;
         for (const auto& u : a.diagnostic_probe_urls.value_or(std::vector<net::Url>{})) v.push_back(u.href());
         return join(v);
       }},
      {"kerberos-attestation-enabled", "KORVEL_KERBEROS_ATTESTATION_ENABLED", "true", "true",
       [](A a) { return b(a.kerberos_args.kerberos_attestation_enabled); }},
      {"ecs-container-metadata-uri", "ECS_CONTAINER_METADATA_URI_V4", "http://169.254.170.2/v4/id",
       "http://169.254.170.2/v4/id", [](A a) { return a.aws_environment_vars.ecs_container_metadata_uri; }},
      {"aws-region", "AWS_REGION", "eu-west-1", "Some(eu-west-1)",
       [](A a) { return opt_text(a.aws_environment_vars.aws_region); }},
      {"aws-default-region", "AWS_DEFAULT_REGION", "us-east-2", "Some(us-east-2)",
       [](A a) { return opt_text(a.aws_environment_vars.aws_default_region); }},
      {"aws-container-credentials-full-url", "AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1/creds",
       "Some(http://127.0.0.1/creds)",
       [](A a) { return opt_text(a.aws_environment_vars.aws_container_credentials_full_url); }},
      {"aws-container-credentials-relative-url", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds",
       "Some(/v2/creds)", [](A a) { return opt_text(a.aws_environment_vars.aws_container_credentials_relative_url); }},
      // Switches: the variables take boolean words.
      {"enable-http-shutdown", "KORVEL_ENABLE_HTTP_SHUTDOWN", nullptr, "true",
       [](A a) { return b(a.enable_http_shutdown); }},
      {"disable-directive-cache", "KORVEL_DISABLE_DIRECTIVE_CACHE", nullptr, "true",
       [](A a) { return b(a.disable_directive_cache); }},
      {"process-id-enabled", "KORVEL_CLIENT_WORKLOAD_PROCESS_IDENTIFICATION_ENABLED", nullptr, "true",
       [](A a) { return b(a.process_id_enabled); }},
      {"pass-through-traffic-before-registration", "KORVEL_PASS_THROUGH_TRAFFIC_BEFORE_REGISTRATION", "off", "false",
       [](A a) { return b(a.pass_through_traffic_before_registration); }},
      {"metrics-enabled", "KORVEL_METRICS_ENABLED", "No", "false", [](A a) { return b(a.metrics_enabled); }},
      {"enable-event-sending-endpoint", "ENABLE_EVENT_SENDING_ENDPOINT", "F", "false",
       [](A a) { return b(a.enable_event_sending_endpoint); }},
  };
}

TEST(OptionsParse, EveryOptionByLongFormAndByVariable) {
  for (const auto& row : option_rows()) {
    const std::string value = row.value != nullptr ? row.value : "yes";
    const std::vector<std::string> args =
        row.value != nullptr ? std::vector<std::string>{std::string("--") + row.long_name + "=" + value}
                             : std::vector<std::string>{std::string("--") + row.long_name};
    EXPECT_EQ(row.field(ok(args, base_env())), row.expected) << row.long_name;
    EXPECT_EQ(row.field(ok({}, base_env({{row.env, value}}))), row.expected) << row.env;
  }
}

TEST(OptionsParse, CommandLineWinsOverVariableWinsOverDefault) {
  const auto a = ok({"--http-server-port", "9000", "--host=cli"},
                    base_env({{"KORVEL_HTTP_SERVER_PORT", "9001"},
                              {"KORVEL_STEERING_ALLOWED_HOSTS", "env"},
                              {"KORVEL_SERVICE_PORT", "9002"},
                              {"KORVEL_KERBEROS_ATTESTATION_ENABLED", "true"}}));
  EXPECT_EQ(a.http_server_port, 9000);
  EXPECT_EQ(a.steering_hosts, std::vector<std::string>{"cli"});
  EXPECT_EQ(a.service_port, 9002);
  EXPECT_TRUE(a.kerberos_args.kerberos_attestation_enabled);
  EXPECT_FALSE(ok({"--kerberos-attestation-enabled=false"}, base_env({{"KORVEL_KERBEROS_ATTESTATION_ENABLED", "true"}}))
                   .kerberos_args.kerberos_attestation_enabled);
  // A required value given on the command line needs no variable.
  EXPECT_EQ(ok({"--mostrin-url", "http://x.test"}, {}).mostrin_url.href(), "http://x.test/");
}

TEST(OptionsParse, ComputedDefaultsAndTheirPrecedence) {
  EXPECT_EQ(ok({}, base_env({{"KORVEL_LOG", "DEBUG"}})).log_level, LogLevel::Debug);
  EXPECT_EQ(ok({}, base_env({{"KORVEL_LOG", "verbose"}, {"KORVEL_LOG_LEVEL", "warn"}})).log_level, LogLevel::Warn);
  EXPECT_EQ(ok({"--log-level=error"}, base_env({{"KORVEL_LOG", "verbose"}})).log_level, LogLevel::Error);
  EXPECT_EQ(ok({}, base_env({{"KORVEL_HTTP_IDLE_TIMEOUT_SEC", "77"}})).http_idle_timeout_secs, 77u);
  EXPECT_EQ(ok({}, base_env({{"KORVEL_HTTP_IDLE_TIMEOUT_SEC", "77"}, {"KORVEL_HTTP_IDLE_TIMEOUT_SECS", "99"}}))
                .http_idle_timeout_secs,
            99u);
  EXPECT_EQ(ok({"--http-idle-timeout-secs=5"}, base_env({{"KORVEL_HTTP_IDLE_TIMEOUT_SEC", "0"}}))
                .http_idle_timeout_secs,
            5u);
}

TEST(OptionsParse, ListenerIpFollowsTheRawDeploymentModelText) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    const char* ip;
    std::optional<VelderDeploymentModel> model;
  };
  const Case cases[] = {
      {{"--velder-deployment-model=virtual_appliance"}, {}, "0.0.0.0", VelderDeploymentModel::VirtualAppliance},
      {{}, {{"KORVEL_VELDER_DEPLOYMENT_MODEL", "virtual_appliance"}}, "0.0.0.0",
       VelderDeploymentModel::VirtualAppliance},
      {{"--velder-deployment-model=VIRTUAL_APPLIANCE"}, {}, "127.0.0.1", VelderDeploymentModel::VirtualAppliance},
      {{"--velder-deployment-model=virtual_appliance", "--velder-listener-ip=10.0.0.5"}, {}, "10.0.0.5",
       VelderDeploymentModel::VirtualAppliance},
      {{"--velder-deployment-model=virtual_appliance"}, {{"KORVEL_VELDER_LISTENER_IP", "10.0.0.6"}}, "10.0.0.6",
       VelderDeploymentModel::VirtualAppliance},
      {{"--velder-deployment-model=vm"}, {}, "127.0.0.1", VelderDeploymentModel::Vm},
  };
  for (const auto& c : cases) {
    const auto a = ok(c.args, base_env(c.env));
    EXPECT_EQ(net::format_ipv4(a.velder_listener_ip), c.ip);
    EXPECT_EQ(a.velder_deployment_model, c.model);
  }
}

TEST(OptionsParse, SwitchForms) {
  EXPECT_TRUE(ok({"--metrics-enabled"}, base_env()).metrics_enabled);
  EXPECT_FALSE(ok({"--metrics-enabled=false"}, base_env()).metrics_enabled);
  EXPECT_TRUE(ok({"--enable-http-shutdown"}, base_env()).enable_http_shutdown);
  EXPECT_FALSE(ok({}, base_env({{"KORVEL_ENABLE_HTTP_SHUTDOWN", "FALSE"}})).enable_http_shutdown);
  EXPECT_TRUE(ok({"--kerberos-attestation-enabled"}, base_env()).kerberos_args.kerberos_attestation_enabled);
  EXPECT_FALSE(
      ok({"--kerberos-attestation-enabled", "false"}, base_env()).kerberos_args.kerberos_attestation_enabled);
  EXPECT_TRUE(ok({"--enable-event-sending-endpoint"}, base_env()).enable_event_sending_endpoint);
  EXPECT_FALSE(ok({"--enable-event-sending-endpoint=0"}, base_env()).enable_event_sending_endpoint);
}

TEST(OptionsParse, ListsRepeatAndProbeFrequencyNeedsUrls) {
  EXPECT_EQ(ok({"--host", "a,b", "--host=c"}, base_env()).steering_hosts, (std::vector<std::string>{"a", "b", "c"}));
  const auto a = ok({"--diagnostic-probe-urls", "http://a.test/x,https://b.test", "--diagnostic-probe-frequency-secs",
                     "5"},
                    base_env());
  ASSERT_TRUE(a.diagnostic_probe_urls);
  ASSERT_EQ(a.diagnostic_probe_urls->size(), 2u);
  EXPECT_EQ((*a.diagnostic_probe_urls)[1].href(), "https://b.test/");
  EXPECT_EQ(a.diagnostic_probe_frequency_secs, 5u);
  EXPECT_EQ(ok({}, base_env({{"KORVEL_DIAGNOSTIC_PROBE_URLS", "http://a.test"},
                             {"KORVEL_DIAGNOSTIC_PROBE_FREQUENCY_SECS", "0"}}))
                .diagnostic_probe_frequency_secs,
            0u);
}

TEST(OptionsParse, LookalikeVariablesAreIgnored) {
  const auto a = ok({}, base_env({{"ECS_CONTAINER_METADATA_URI", "http://x"},
                                  {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URL", "/y"},
                                  {"AWS_CONTAINER_CREDENTIALS_FULL_URL", "http://z"},
                                  {"KORVEL_STEERING_HOSTS", "h"}}));
  EXPECT_EQ(a.aws_environment_vars, AwsEnvironmentVariablesArgs{});
  EXPECT_TRUE(a.steering_hosts.empty());
}

TEST(OptionsParse, FailuresExitWithStatusTwoOnStderr) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    const char* text;
  };
  const Case cases[] = {
      {{}, {}, "the following required arguments were not provided:\n  --mostrin-url <KORVEL_MOSTRIN>"},
      {{"--http-server-port=0"}, base_env(), "'--http-server-port <HTTP_SERVER_PORT>': 0 is not in 1..=65535"},
      {{"--http-server-port", "65536"}, base_env(), "65536 is not in 1..=65535"},
      {{"--max-events=0x10"}, base_env(), "invalid digit found in string"},
      {{"--max-events=18446744073709551616"}, base_env(), "number too large"},
      {{"--registration-buffer=-1"}, base_env(), "invalid value '-1'"},
      {{"--http-idle-timeout-secs=0"}, base_env(), "0 is not in 1..=18446744073709551615"},
      {{}, base_env({{"KORVEL_HTTP_IDLE_TIMEOUT_SECS", "0"}}), "0 is not in 1.."},
      {{}, base_env({{"KORVEL_HTTP_IDLE_TIMEOUT_SEC", "0"}}), "0 is not in 1.."},
      {{}, base_env({{"KORVEL_HTTP_IDLE_TIMEOUT_SEC", "soon"}}), "invalid digit found in string"},
      {{"--debug-capture-history-secs=0"}, base_env(), "0 is not in 1.."},
      {{"--debug-max-captured-packets-per-device=0"}, base_env(), "0 is not in 1.."},
      {{}, base_env({{"KORVEL_METRICS_PORT", ""}}), "cannot parse integer from empty string"},
      {{"--velder-listener-ip=::1"}, base_env(), "'--velder-listener-ip <VELDER_LISTENER_IP>'"},
      {{"--velder-listener-ip=010.0.0.1"}, base_env(), "invalid value '010.0.0.1'"},
      {{"--destination-address=1.2.3.4"}, base_env(), "'--destination-address <DESTINATION_ADDRESS>'"},
      {{"--velder-deployment-model=ecs-fargate"}, base_env(),
       "invalid value 'ecs-fargate' for '--velder-deployment-model <VELDER_DEPLOYMENT_MODEL>'\n"
       "  [possible values: vm, kubernetes, ecs_fargate, lambda_container, virtual_appliance]"},
      {{"--log-level= warn"}, base_env(), "[possible values: off, trace, debug, info, warn, error]"},
      {{}, base_env({{"KORVEL_LOG", "verbose"}}), "invalid value 'verbose' for '--log-level <LOG_LEVEL>'"},
      {{"--metrics-enabled", "false"}, base_env(), "unexpected argument 'false' found"},
      {{"--enable-http-shutdown=true"}, base_env(), "unexpected value 'true' for '--enable-http-shutdown'"},
      {{}, base_env({{"KORVEL_ENABLE_HTTP_SHUTDOWN", "maybe"}}), "value was not a boolean"},
      {{}, base_env({{"KORVEL_METRICS_ENABLED", "2"}}), "value was not a boolean"},
      {{"--disable-directive-cache", "--disable-directive-cache"}, base_env(),
       "the argument '--disable-directive-cache' cannot be used multiple times"},
      {{"--resource-set-id=a", "--resource-set-id=b"}, base_env(), "cannot be used multiple times"},
      {{"--metrics-enabled", "--metrics-enabled=true"}, base_env(), "cannot be used multiple times"},
      {{"--diagnostic-probe-frequency-secs=5"}, base_env(),
       "the following required arguments were not provided:\n  --diagnostic-probe-urls <DIAGNOSTIC_PROBE_URLS>"},
      {{}, base_env({{"KORVEL_DIAGNOSTIC_PROBE_FREQUENCY_SECS", "5"}}), "--diagnostic-probe-urls"},
      {{"--diagnostic-probe-urls=http://a.test,"}, base_env(), "relative URL without a base"},
      {{"--mostrin-url=ftp://h"}, {},
       "invalid value 'ftp://h' for '--mostrin-url <KORVEL_MOSTRIN>': The value of KORVEL_MOSTRIN should be in the "
       "format: \"http[s]://HOST:PORT\". Got: ftp://h/"},
      {{}, {{"KORVEL_MOSTRIN", "localhost:8080"}}, "\"http[s]://HOST:PORT\". Got: localhost:8080\n"},
      {{"--mostrin-url", "127.0.0.1:8080"}, {}, "'--mostrin-url <KORVEL_MOSTRIN>': relative URL without a base"},
      {{"--trusted-issuer-domains=ok.test,https://x.test"}, base_env(),
       "Invalid trusted issuer domain 'https://x.test': invalid international domain name. Please provide a valid "
       "domain."},
      {{}, base_env({{"KORVEL_TRUSTED_ISSUER_DOMAINS", "1.2.3.256"}}),
       "Invalid trusted issuer domain '1.2.3.256': invalid IPv4 address."},
      {{"--trusted-issuer-domains=a,,b"}, base_env(), "Invalid trusted issuer domain '': empty host."},
      {{}, base_env({{"KORVEL_KERBEROS_ATTESTATION_ENABLED", "TRUE"}}), "[possible values: true, false]"},
      {{"--kerberos-attestation-enabled=1"}, base_env(), "[possible values: true, false]"},
      {{"--kerberos-attestation-enabled", "yes"}, base_env(), "invalid value 'yes'"},
      {{"--resource-set-id=\xFF"}, base_env(), "invalid UTF-8"},
      {{}, base_env({{"KORVEL_SIGTERM_STRATEGY", "\xFF"}}), "invalid UTF-8"},
      {{"--bogus"}, base_env(), "unexpected argument '--bogus' found"},
      {{"stray"}, base_env(), "unexpected argument 'stray' found"},
      {{"--http-server-port"}, base_env(), "a value is required for '--http-server-port <HTTP_SERVER_PORT>'"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, c.env);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().status, 2) << c.text;
    EXPECT_TRUE(r.error().stdout_text.empty());
    EXPECT_NE(r.error().stderr_text.find(c.text), std::string::npos) << r.error().stderr_text;
    EXPECT_NE(r.error().stderr_text.find("Usage: velder [OPTIONS] --mostrin-url <KORVEL_MOSTRIN>"), std::string::npos);
  }
}

TEST(OptionsParse, HelpAndVersionPrintToStdoutWithStatusZero) {
  const Env env{{"KORVEL_MOSTRIN", "http://user:s3cret@mostrin.test"}, {"KORVEL_LOG", "debug"}};
  const auto version = run({"--version"}, {});
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().status, 0);
  EXPECT_EQ(version.error().stdout_text, "Korvel Velder 1.25.3544\n");
  EXPECT_EQ(run({"-V"}, {}).error().stdout_text, "Korvel Velder 1.25.3544\n");

  for (const char* flag : {"-h", "--help"}) {
    const auto help = run({flag}, env);
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().status, 0);
    EXPECT_TRUE(help.error().stderr_text.empty());
    const std::string& out = help.error().stdout_text;
    EXPECT_NE(out.find("--kerberos-attestation-enabled"), std::string::npos);
    EXPECT_NE(out.find("Sets whether Kerberos attestation should be enabled"), std::string::npos);
    EXPECT_NE(out.find("[default: debug]"), std::string::npos);  // the computed default
    EXPECT_NE(out.find("[env: KORVEL_MOSTRIN]"), std::string::npos);
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << "variable values are not shown";
    for (const char* hidden : {"enable-event-sending-endpoint", "ecs-container-metadata-uri", "aws-region",
                               "aws-default-region", "aws-container-credentials"}) {
      EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
    }
    // Table order: the Kerberos option sits between the metrics port and the Lambda wake-up.
    EXPECT_LT(out.find("--metrics-port"), out.find("--kerberos-attestation-enabled"));
    EXPECT_LT(out.find("--kerberos-attestation-enabled"), out.find("--lambda-wake-up-secs"));
  }
  const std::string short_help = run({"-h"}, env).error().stdout_text;
  const std::string long_help = run({"--help"}, env).error().stdout_text;
  EXPECT_EQ(short_help.find("care should be taken"), std::string::npos);
  EXPECT_NE(long_help.find("Set to enable shutting down Velder via HTTP on `POST /quit`.\n\n"
                           "          When enabling this feature, care should be taken"),
            std::string::npos);
}

TEST(OptionsParse, UpdateFormNeedsNoMostrinUrl) {
  const auto cmd = velder_args_command_for_update(testing::lookup({}));
  const std::vector<std::string> args{"velder", "--log-level=debug"};
  auto m = cli::parse(cmd, args);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->contains("mostrin_url"));

  auto updated = velder_args_for_test();
  ASSERT_TRUE(update_velder_args_from_matches(updated, *m));
  EXPECT_EQ(updated.log_level, LogLevel::Debug);
  EXPECT_EQ(updated.mostrin_url, velder_args_for_test().mostrin_url);  // not carried: kept
}

TEST(OptionsParse, UpdateTouchesOnlyCarriedFields) {
  const auto cmd = velder_args_command(testing::lookup({}));
  cli::ArgMatches m;
  for (const auto& def : cmd.options) m.define(def.id);
  m.set("log_level", cli::MatchedArg{cli::ValueSource::CommandLine, {"trace"}, {std::any(LogLevel::Trace)}});
  m.set("aws_region", cli::MatchedArg{cli::ValueSource::Environment, {"eu-north-1"}, {std::any(std::string("eu-north-1"))}});

  const auto before = velder_args_for_test(VelderDeploymentModel::Vm);
  auto after = before;
  ASSERT_TRUE(update_velder_args_from_matches(after, std::as_const(m)));
  auto expected = before;
  expected.log_level = LogLevel::Trace;
  expected.aws_environment_vars.aws_region = "eu-north-1";
  EXPECT_EQ(after, expected);
}

TEST(OptionsParse, FillingGuards) {
  const auto cmd = velder_args_command(testing::lookup({}));
  cli::ArgMatches m;
  for (const auto& def : cmd.options) m.define(def.id);
  // Nothing carried: the first required field is reported by id, with status 2.
  auto missing = velder_args_from_matches(std::as_const(m));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "The following required argument was not provided: mostrin_url");
  EXPECT_EQ(cli::to_exit(cmd, missing.error(), "velder").status, 2);

  // A value of the wrong type is a programming error.
  m.set("mostrin_url", cli::MatchedArg{cli::ValueSource::CommandLine, {"x"}, {std::any(std::string("x"))}});
  try {
    (void)velder_args_from_matches(m);
    ADD_FAILURE() << "expected a mismatch";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Mismatch between definition and access of `mostrin_url`. ", 0), 0u);
  }
}

}  // namespace
}  // namespace velder::types
