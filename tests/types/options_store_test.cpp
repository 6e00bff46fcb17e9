// The process-wide store, the fallback and test records, the start-up
// arguments log and the assessment settings.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logging/capture.hpp"
#include "options_test_support.hpp"
#include "types/options_assessment.hpp"
#include "types/options_fill.hpp"
#include "types/options_store.hpp"

namespace velder::types {
namespace {

VelderExternalArgs parsed(std::vector<std::string> args, const testing::Env& env) {
  auto r = testing::run(std::move(args), env);
  if (!r) ADD_FAILURE() << r.error().stderr_text;
  return r ? *r : VelderExternalArgs{};
}

// One test owns the real cell: it can be set only once per process.
TEST(OptionsStore, ProcessWideCellFallbackThenSetOnce) {
  const auto first = global_args();
  const auto second = global_args();
  EXPECT_NE(first.get(), second.get()) << "the fallback is built anew, never stored";
  EXPECT_EQ(first->termination_strategy, TerminationStrategy::Immediate);
  EXPECT_EQ(first->max_events, 170000u);
  EXPECT_TRUE(first->metrics_enabled);
  EXPECT_FALSE(first->enable_event_sending_endpoint);
  EXPECT_EQ(first->mostrin_url.href(), "http://localhost:8080/");
  EXPECT_EQ(net::format_socket_address(first->destination_address.value()), "127.0.0.1:0");
  EXPECT_EQ(assessment_settings_from_args().mostrin_url, first->mostrin_url);

  auto record = std::make_shared<const VelderExternalArgs>(
      parsed({"--velder-deployment-model=kubernetes", "--kerberos-attestation-enabled"},
             testing::base_env({{"AWS_REGION", "eu-west-1"}})));
  ASSERT_TRUE(global_args_cell().set(record));
  EXPECT_EQ(global_args().get(), record.get());
  EXPECT_EQ(global_args().get(), global_args().get());
  EXPECT_EQ(first->termination_strategy, TerminationStrategy::Immediate) << "earlier readers keep their record";

  const AssessmentSettings s = assessment_settings_from_args();
  EXPECT_EQ(s.velder_deployment_model, VelderDeploymentModel::Kubernetes);
  EXPECT_TRUE(s.kerberos_attestation_enabled);
  EXPECT_FALSE(s.process_id_enabled);
  ASSERT_TRUE(s.mostrin_url);
  EXPECT_EQ(s.mostrin_url->href(), "http://mostrin.test:8080/");
  EXPECT_EQ(s.aws_environment_vars.aws_region, "eu-west-1");
  EXPECT_EQ(s.aws_environment_vars.ecs_container_metadata_uri, "");
  EXPECT_FALSE(s.trusted_oidc_token);
  EXPECT_FALSE(s.resource_set_id);

  auto again = global_args_cell().set(std::make_shared<const VelderExternalArgs>(velder_args_for_test()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, GlobalArgsSetError::Kind::AlreadySet);
  EXPECT_NE(again.error().message().find("AlreadySet(VelderExternalArgs { mostrin_url: \"http://localhost:5000/\""),
            std::string::npos)
      << again.error().message();
  EXPECT_EQ(global_args().get(), record.get());
}

TEST(OptionsStore, CompetingSetsOneWins) {
  GlobalArgsCell cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&cell, &wins] {
      if (cell.set(std::make_shared<const VelderExternalArgs>(velder_args_for_test()))) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_NE(cell.get(), nullptr);
}

TEST(OptionsStore, TestRecordDiffersFromTheFallbackWhereIntended) {
  const auto t = velder_args_for_test(VelderDeploymentModel::EcsFargate);
  auto expected = fallback_velder_args();
  expected.mostrin_url = net::Url::parse("http://localhost:5000").value();
  expected.velder_deployment_model = VelderDeploymentModel::EcsFargate;
  expected.termination_strategy = TerminationStrategy::AwaitSigkill;
  expected.max_events = 100;
  EXPECT_EQ(t, expected);
}

TEST(OptionsStore, StartupLogOfTheDefaults) {
  const auto a = parsed({}, testing::base_env());
  EXPECT_EQ(velder_args_to_pretty_json(a), R"({
  "mostrin_url": "http://mostrin.test:8080/",
  "enable_http_shutdown": false,
  "velder_deployment_model": null,
  "log_level": "Info",
  "dns_listener_port": 8053,
  "http_server_port": 8000,
  "termination_strategy": "AwaitSigkill",
  "cert_refresh_threshold": null,
  "registration_buffer": 2000,
  "unregistered_delay_window": 2,
  "velder_listener_ip": "127.0.0.1",
  "root_store_filepath": null,
  "pass_through_traffic_before_registration": true,
  "max_events": 170000,
  "destination_host": null,
  "destination_address": null,
  "service_port": 51234,
  "metrics_port": 9099,
  "kerberos_args": {
    "kerberos_attestation_enabled": false
  },
  "lambda_wake_up_secs": 1,
  "resource_set_id": null,
  "steering_hosts": [],
  "docker_container_cidr": null,
  "http_idle_timeout_secs": 3600,
  "http2_request_buffer_bytes": 268435456,
  "debug_max_captured_packets_per_device": null,
  "debug_capture_history_secs": 30,
  "metrics_enabled": true,
  "disable_directive_cache": false,
  "process_id_enabled": false,
  "tenant_ca_cert_url": null,
  "trusted_issuer_domains": [],
  "enable_event_sending_endpoint": true,
  "diagnostic_probe_urls": null,
  "diagnostic_probe_frequency_secs": null,
  "aws_environment_vars": {
    "ecs_container_metadata_uri": "",
    "aws_region": null,
    "aws_default_region": null,
    "aws_container_credentials_full_url": null,
    "aws_container_credentials_relative_url": null
  }
})");
}

TEST(OptionsStore, StartupLogValuesAndMaskedPasswords) {
  const auto a = parsed({"--mostrin-url=https://agent:s3cret@Mostrin.Test", "--velder-deployment-model=ECS_FARGATE",
                         "--destination-address=[::ffff:1.2.3.4]:80", "--host=a,\"b\\",
                         "--trusted-issuer-domains=Issuer.Test,10.0.0.1,[0:0::1]",
                         "--diagnostic-probe-urls=http://u:pw@probe.test/x", "--tenant-ca-cert-url=https://t:pw2@ca.test/r"},
                        {});
  ASSERT_EQ(a.mostrin_url.password(), "s3cret") << "the record keeps the real value";
  const std::string json = velder_args_to_pretty_json(a);
  EXPECT_EQ(json.find("s3cret"), std::string::npos);
  EXPECT_EQ(json.find("pw"), std::string::npos);
  for (const char* part : {
           "  \"mostrin_url\": \"https://agent:***@mostrin.test/\",\n",
           "  \"velder_deployment_model\": \"EcsFargate\",\n",
           "  \"destination_address\": \"[::ffff:1.2.3.4]:80\",\n",
           "  \"steering_hosts\": [\n    \"a\",\n    \"\\\"b\\\\\"\n  ],\n",
           "  \"trusted_issuer_domains\": [\n    {\n      \"Domain\": \"issuer.test\"\n    },\n    {\n      \"Ipv4\": "
           "\"10.0.0.1\"\n    },\n    {\n      \"Ipv6\": \"::1\"\n    }\n  ],\n",
           "  \"diagnostic_probe_urls\": [\n    \"http://u:***@probe.test/x\"\n  ],\n",
           "  \"tenant_ca_cert_url\": \"https://t:***@ca.test/r\",\n",
       }) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\nin\n" << json;
  }

  {
    logging::CapturedLines log(logging::Level::info);
    log_startup_arguments(a);
    EXPECT_TRUE(log.contains("INFO korvel_velder - Korvel Velder startup arguments:"));
    EXPECT_TRUE(log.contains("\"mostrin_url\": \"https://agent:***@mostrin.test/\""));
    EXPECT_FALSE(log.contains("s3cret"));
  }

  const std::string debug = debug_form(a);
  EXPECT_EQ(debug.find("s3cret"), std::string::npos);
  EXPECT_EQ(debug.find("pw"), std::string::npos);
  EXPECT_EQ(debug.rfind("VelderExternalArgs { mostrin_url: \"https://agent:***@mostrin.test/\", "
                        "enable_http_shutdown: false, velder_deployment_model: Some(EcsFargate), log_level: Info, ",
                        0),
            0u)
      << debug;
  EXPECT_NE(debug.find("kerberos_args: WindowsKerberosArgs { kerberos_attestation_enabled: false }, "
                       "lambda_wake_up_secs: 1, "),
            std::string::npos);
  EXPECT_NE(debug.find("trusted_issuer_domains: [Domain(\"issuer.test\"), Ipv4(10.0.0.1), Ipv6(::1)]"),
            std::string::npos);
}

TEST(OptionsStore, MaskUrlPassword) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://u:p@h/x", "http://u:***@h/x"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h/x@y:z", "http://h/x@y:z"},     // "@" after the authority
      {"http://u:p:q@h", "http://u:***@h"},
      {"http://a@b:c@h?x", "http://a@b:***@h?x"},  // last "@" ends the userinfo
      {"/plain/path", "/plain/path"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fill::mask_url_password(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velder::types
