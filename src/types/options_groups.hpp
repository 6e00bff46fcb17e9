#pragma once

// The two option groups taken whole into the options record: the AWS runtime
// environment (hidden options fed by the environment) and the Kerberos switch.

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "types/cli_command.hpp"
#include "types/cli_matches.hpp"
#include "types/cli_parser.hpp"

namespace velder::types {

struct AwsEnvironmentVariablesArgs {
  std::string ecs_container_metadata_uri;  // empty when not given
  std::optional<std::string> aws_region;
  std::optional<std::string> aws_default_region;
  std::optional<std::string> aws_container_credentials_full_url;
  std::optional<std::string> aws_container_credentials_relative_url;
  friend bool operator==(const AwsEnvironmentVariablesArgs&, const AwsEnvironmentVariablesArgs&) = default;
};

struct WindowsKerberosArgs {
  bool kerberos_attestation_enabled = false;
  friend bool operator==(const WindowsKerberosArgs&, const WindowsKerberosArgs&) = default;
};

// Adds the group and its options; environment variables are read through `env` now.
cli::Command& augment_aws_environment_variables_args(cli::Command& cmd, const cli::EnvLookup& env);
cli::Command& augment_windows_kerberos_args(cli::Command& cmd, const cli::EnvLookup& env);
// Same definitions with no option required (none is, so equal in effect).
cli::Command& augment_aws_environment_variables_args_for_update(cli::Command& cmd, const cli::EnvLookup& env);
cli::Command& augment_windows_kerberos_args_for_update(cli::Command& cmd, const cli::EnvLookup& env);

// Take the group's values out of the parse result.
tl::expected<AwsEnvironmentVariablesArgs, cli::Error> aws_environment_variables_args_from_matches(
    cli::ArgMatches& matches);
tl::expected<WindowsKerberosArgs, cli::Error> windows_kerberos_args_from_matches(cli::ArgMatches& matches);
// Copy-taking forms: work on a private copy of the parse result.
tl::expected<AwsEnvironmentVariablesArgs, cli::Error> aws_environment_variables_args_from_matches(
    const cli::ArgMatches& matches);
tl::expected<WindowsKerberosArgs, cli::Error> windows_kerberos_args_from_matches(const cli::ArgMatches& matches);

// Replace only the fields whose option the parse result carries.
tl::expected<void, cli::Error> update_aws_environment_variables_args_from_matches(AwsEnvironmentVariablesArgs& group,
                                                                                  cli::ArgMatches& matches);
tl::expected<void, cli::Error> update_windows_kerberos_args_from_matches(WindowsKerberosArgs& group,
                                                                         cli::ArgMatches& matches);
tl::expected<void, cli::Error> update_aws_environment_variables_args_from_matches(AwsEnvironmentVariablesArgs& group,
                                                                                  const cli::ArgMatches& matches);
tl::expected<void, cli::Error> update_windows_kerberos_args_from_matches(WindowsKerberosArgs& group,
                                                                         const cli::ArgMatches& matches);

// "AwsEnvironmentVariablesArgs { ecs_container_metadata_uri: \"\", aws_region: None, ... }";
// a password in a URL text shows as "***".
std::string debug_form(const AwsEnvironmentVariablesArgs& group);
std::string debug_form(const WindowsKerberosArgs& group);

}  // namespace velder::types
