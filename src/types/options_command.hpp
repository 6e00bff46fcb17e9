#pragma once

// The agent's command definition and the filling of the options record from
// a parse result.

#include <span>
#include <string>

#include <tl/expected.hpp>

#include "types/cli_command.hpp"
#include "types/cli_matches.hpp"
#include "types/cli_parser.hpp"
#include "types/options.hpp"

namespace velder::types {

inline constexpr const char* kVelderCommandName = "Korvel Velder";
inline constexpr const char* kVelderVersion = "1.25.3544";

// The command "Korvel Velder" with every option; environment variables (and
// the two computed defaults) are read through `env` now, once.
cli::Command velder_args_command(const cli::EnvLookup& env);
cli::Command& augment_velder_args(cli::Command& cmd, const cli::EnvLookup& env);
// The same with no option required: an update parse may omit mostrin-url.
cli::Command velder_args_command_for_update(const cli::EnvLookup& env);
cli::Command& augment_velder_args_for_update(cli::Command& cmd, const cli::EnvLookup& env);

// Takes the values out of the parse result in declaration order.
tl::expected<VelderExternalArgs, cli::Error> velder_args_from_matches(cli::ArgMatches& matches);
tl::expected<VelderExternalArgs, cli::Error> velder_args_from_matches(const cli::ArgMatches& matches);
// Overwrites only the fields whose option the parse result carries.
tl::expected<void, cli::Error> update_velder_args_from_matches(VelderExternalArgs& args, cli::ArgMatches& matches);
tl::expected<void, cli::Error> update_velder_args_from_matches(VelderExternalArgs& args,
                                                               const cli::ArgMatches& matches);

// The whole start-up parse: argv (argv[0] the program name) and the
// environment in, the record out, or what to print and the exit status
// (0 for help and version on stdout, 2 for any failure on stderr).
tl::expected<VelderExternalArgs, cli::CliExit> parse_velder_args(std::span<const std::string> argv,
                                                                 const cli::EnvLookup& env);

}  // namespace velder::types
