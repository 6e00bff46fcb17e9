#pragma once

// The deployment-model, log-level and termination-strategy enumerations and
// their three text forms: the option text the user types, and the variant
// name used by both the diagnostic and the JSON forms.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace velder::types {

enum class VelderDeploymentModel : std::uint8_t {
  Vm,
  Kubernetes,
  EcsFargate,
  LambdaContainer,
  VirtualAppliance,
};

enum class LogLevel : std::uint8_t { Off, Trace, Debug, Info, Warn, Error };

enum class TerminationStrategy : std::uint8_t { Immediate, AwaitSigkill };

// Variant names ("EcsFargate", "Info", "AwaitSigkill"): diagnostic and JSON text.
std::string_view variant_name(VelderDeploymentModel v);
std::string_view variant_name(LogLevel v);
std::string_view variant_name(TerminationStrategy v);

// Option texts ("ecs_fargate", "info", "sigkill").
std::string_view option_text(VelderDeploymentModel v);
std::string_view option_text(LogLevel v);
std::string_view option_text(TerminationStrategy v);

// Possible option texts in variant order, as help and errors list them.
std::span<const std::string_view> deployment_model_option_texts();
std::span<const std::string_view> log_level_option_texts();

// "None" or "Some(Variant)".
std::string debug_form(const std::optional<VelderDeploymentModel>& v);

// First option text equal to `text`; with `ignore_case` only ASCII letters fold.
std::optional<VelderDeploymentModel> match_deployment_model(std::string_view text, bool ignore_case);
std::optional<LogLevel> match_log_level(std::string_view text, bool ignore_case);

// Full Unicode lower-casing, then an exact match. The error text shows the
// lower-cased input: "Invalid log level 'loud'".
tl::expected<LogLevel, std::string> parse_log_level(std::string_view text);

// "sigkill" and "immediate" exactly; anything else is AwaitSigkill, and
// `unknown` is set so the caller can warn.
TerminationStrategy termination_strategy_from_text(std::string_view text, bool& unknown);

}  // namespace velder::types
