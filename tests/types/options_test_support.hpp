#pragma once

// Runs the agent's option parse without a process: arguments and a fake
// environment in, the record or the exit outcome out.

#include <map>
#include <string>
#include <vector>

#include "types/options_command.hpp"

namespace velder::types::testing {

using Env = std::map<std::string, std::string>;

inline cli::EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

inline tl::expected<VelderExternalArgs, cli::CliExit> run(std::vector<std::string> args, const Env& env) {
  args.insert(args.begin(), "velder");
  return parse_velder_args(args, lookup(env));
}

// With the one required value supplied through its variable.
inline Env base_env(Env extra = {}) {
  extra.emplace("KORVEL_MOSTRIN", "http://mostrin.test:8080");
  return extra;
}

}  // namespace velder::types::testing
