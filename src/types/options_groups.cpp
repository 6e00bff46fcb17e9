#include "types/options_groups.hpp"

#include "types/cli_values.hpp"
#include "types/options_fill.hpp"

namespace velder::types {
namespace {

constexpr const char* kAwsGroup = "AwsEnvironmentVariablesArgs";
constexpr const char* kKerberosGroup = "WindowsKerberosArgs";

cli::OptionDef aws_text_option(std::string id, std::string long_name, std::string env, std::string value_name) {
  cli::OptionDef def;
  def.id = std::move(id);
  def.long_name = std::move(long_name);
  def.env_name = std::move(env);
  def.value_name = std::move(value_name);
  def.kind = cli::OptionKind::Value;
  def.parser = cli::text_parser();
  def.hidden = true;
  return def;
}

cli::Command& add_aws(cli::Command& cmd, const cli::EnvLookup& env) {
  cmd.groups.push_back(cli::ArgGroup{kAwsGroup,
                                     {"ecs_container_metadata_uri", "aws_region", "aws_default_region",
                                      "aws_container_credentials_full_url", "aws_container_credentials_relative_url"},
                                     true,
                                     false});
  auto metadata = aws_text_option("ecs_container_metadata_uri", "ecs-container-metadata-uri",
                                  "ECS_CONTAINER_METADATA_URI_V4", "ECS_CONTAINER_METADATA_URI");
  metadata.default_value = "";
  metadata.help =
      "Task and Container metadata endpoint paths available to ECS containers. This is exposed by the ECS "
      "environment and isn't something tweaked by the user";
  cmd.add(std::move(metadata), env);
  cmd.add(aws_text_option("aws_region", "aws-region", "AWS_REGION", "AWS_REGION"), env);
  cmd.add(aws_text_option("aws_default_region", "aws-default-region", "AWS_DEFAULT_REGION", "AWS_DEFAULT_REGION"),
          env);
  cmd.add(aws_text_option("aws_container_credentials_full_url", "aws-container-credentials-full-url",
                          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URL"),
          env);
  cmd.add(aws_text_option("aws_container_credentials_relative_url", "aws-container-credentials-relative-url",
                          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URL"),
          env);
  return cmd;
}

cli::Command& add_kerberos(cli::Command& cmd, const cli::EnvLookup& env) {
  cmd.groups.push_back(cli::ArgGroup{kKerberosGroup, {"kerberos_attestation_enabled"}, true, false});
  cli::OptionDef def;
  def.id = "kerberos_attestation_enabled";
  def.long_name = "kerberos-attestation-enabled";
  def.env_name = "KORVEL_KERBEROS_ATTESTATION_ENABLED";
  def.value_name = "KERBEROS_ATTESTATION_ENABLED";
  def.kind = cli::OptionKind::OptionalValue;
  def.value_requires_equals = false;  // the value may also be the next argument
  def.missing_value = "true";
  def.default_value = "false";
  def.parser = cli::exact_bool_parser();
  def.possible_values = {"true", "false"};
  def.help = "Sets whether Kerberos attestation should be enabled";
  return cmd.add(std::move(def), env);
}

}  // namespace

cli::Command& augment_aws_environment_variables_args(cli::Command& cmd, const cli::EnvLookup& env) {
  return add_aws(cmd, env);
}
cli::Command& augment_windows_kerberos_args(cli::Command& cmd, const cli::EnvLookup& env) {
  return add_kerberos(cmd, env);
}
cli::Command& augment_aws_environment_variables_args_for_update(cli::Command& cmd, const cli::EnvLookup& env) {
  const std::size_t first = cmd.options.size();
  add_aws(cmd, env);
  for (std::size_t i = first; i < cmd.options.size(); ++i) cmd.options[i].required = false;
  return cmd;
}
cli::Command& augment_windows_kerberos_args_for_update(cli::Command& cmd, const cli::EnvLookup& env) {
  const std::size_t first = cmd.options.size();
  add_kerberos(cmd, env);
  for (std::size_t i = first; i < cmd.options.size(); ++i) cmd.options[i].required = false;
  return cmd;
}

tl::expected<AwsEnvironmentVariablesArgs, cli::Error> aws_environment_variables_args_from_matches(
    cli::ArgMatches& m) {
  auto metadata = fill::required_value<std::string>(m, "ecs_container_metadata_uri");
  if (!metadata) return tl::make_unexpected(metadata.error());
  AwsEnvironmentVariablesArgs group;
  group.ecs_container_metadata_uri = std::move(*metadata);
  group.aws_region = fill::optional_value<std::string>(m, "aws_region");
  group.aws_default_region = fill::optional_value<std::string>(m, "aws_default_region");
  group.aws_container_credentials_full_url = fill::optional_value<std::string>(m, "aws_container_credentials_full_url");
  group.aws_container_credentials_relative_url =
      fill::optional_value<std::string>(m, "aws_container_credentials_relative_url");
  return group;
}

tl::expected<WindowsKerberosArgs, cli::Error> windows_kerberos_args_from_matches(cli::ArgMatches& m) {
  auto enabled = fill::required_value<bool>(m, "kerberos_attestation_enabled");
  if (!enabled) return tl::make_unexpected(enabled.error());
  return WindowsKerberosArgs{*enabled};
}

tl::expected<AwsEnvironmentVariablesArgs, cli::Error> aws_environment_variables_args_from_matches(
    const cli::ArgMatches& matches) {
  cli::ArgMatches copy = matches;
  return aws_environment_variables_args_from_matches(copy);
}

tl::expected<WindowsKerberosArgs, cli::Error> windows_kerberos_args_from_matches(const cli::ArgMatches& matches) {
  cli::ArgMatches copy = matches;
  return windows_kerberos_args_from_matches(copy);
}

tl::expected<void, cli::Error> update_aws_environment_variables_args_from_matches(AwsEnvironmentVariablesArgs& group,
                                                                                  cli::ArgMatches& m) {
  if (m.contains("ecs_container_metadata_uri")) {
    auto metadata = fill::required_value<std::string>(m, "ecs_container_metadata_uri");
    if (!metadata) return tl::make_unexpected(metadata.error());
    group.ecs_container_metadata_uri = std::move(*metadata);
  }
  auto update = [&m](std::optional<std::string>& field, std::string_view id) {
    if (m.contains(id)) field = fill::optional_value<std::string>(m, id);
  };
  update(group.aws_region, "aws_region");
  update(group.aws_default_region, "aws_default_region");
  update(group.aws_container_credentials_full_url, "aws_container_credentials_full_url");
  update(group.aws_container_credentials_relative_url, "aws_container_credentials_relative_url");
  return {};
}

tl::expected<void, cli::Error> update_windows_kerberos_args_from_matches(WindowsKerberosArgs& group,
                                                                         cli::ArgMatches& m) {
  if (!m.contains("kerberos_attestation_enabled")) return {};
  auto enabled = fill::required_value<bool>(m, "kerberos_attestation_enabled");
  if (!enabled) return tl::make_unexpected(enabled.error());
  group.kerberos_attestation_enabled = *enabled;
  return {};
}

tl::expected<void, cli::Error> update_aws_environment_variables_args_from_matches(AwsEnvironmentVariablesArgs& group,
                                                                                  const cli::ArgMatches& matches) {
  cli::ArgMatches copy = matches;
  return update_aws_environment_variables_args_from_matches(group, copy);
}

tl::expected<void, cli::Error> update_windows_kerberos_args_from_matches(WindowsKerberosArgs& group,
                                                                         const cli::ArgMatches& matches) {
  cli::ArgMatches copy = matches;
  return update_windows_kerberos_args_from_matches(group, copy);
}

}  // namespace velder::types
