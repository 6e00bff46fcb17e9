// The three enumerations: option texts, variant names, matching rules.

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "types/cli_command.hpp"
#include "types/enums.hpp"
#include "types/options_values.hpp"

namespace velder::types {
namespace {

TEST(OptionsEnums, TextFormsAreVariantNames) {
  EXPECT_EQ(variant_name(VelderDeploymentModel::EcsFargate), "EcsFargate");
  EXPECT_EQ(option_text(VelderDeploymentModel::EcsFargate), "ecs_fargate");
  EXPECT_EQ(variant_name(LogLevel::Info), "Info");
  EXPECT_EQ(variant_name(TerminationStrategy::AwaitSigkill), "AwaitSigkill");
  EXPECT_EQ(option_text(TerminationStrategy::AwaitSigkill), "sigkill");
  EXPECT_EQ(debug_form(std::optional<VelderDeploymentModel>{}), "None");
  EXPECT_EQ(debug_form(std::optional{VelderDeploymentModel::EcsFargate}), "Some(EcsFargate)");
}

TEST(OptionsEnums, ValueParsersFoldAsciiCaseOnlyWhenTheOptionSaysSo) {
  cli::OptionDef folding;
  folding.ignore_case = true;
  const cli::OptionDef exact;

  EXPECT_EQ(deployment_model_value_parser("Ecs_Fargate", folding).value(), VelderDeploymentModel::EcsFargate);
  EXPECT_EQ(deployment_model_value_parser("KUBERNETES", folding).value(), VelderDeploymentModel::Kubernetes);
  EXPECT_FALSE(deployment_model_value_parser("Kubernetes", exact));
  EXPECT_EQ(log_level_value_parser("WARN", folding).value(), LogLevel::Warn);

  const auto hyphen = deployment_model_value_parser("ecs-fargate", folding);
  ASSERT_FALSE(hyphen);
  EXPECT_EQ(hyphen.error().possible_values,
            (std::vector<std::string>{"vm", "kubernetes", "ecs_fargate", "lambda_container", "virtual_appliance"}));
  for (const char* bad : {" warn", "warn ", "warning", "", "\xC4\xB0nfo" /* dotted I does not fold */}) {
    const auto r = log_level_value_parser(bad, folding);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().possible_values,
              (std::vector<std::string>{"off", "trace", "debug", "info", "warn", "error"}));
  }
}

TEST(OptionsEnums, ParseLogLevelLowersWithFullUnicodeCasing) {
  EXPECT_EQ(parse_log_level("INFO").value(), LogLevel::Info);
  EXPECT_EQ(parse_log_level("off").value(), LogLevel::Off);
  EXPECT_EQ(parse_log_level("Loud").error(), "Invalid log level 'loud'");
  // Non-ASCII letters lower-case too, and the message shows the lowered text.
  EXPECT_EQ(parse_log_level("\xC3\x89RROR").error(), "Invalid log level '\xC3\xA9rror'");
}

TEST(OptionsEnums, TerminationStrategyIsExactAndWarnsOnlyWhenWarningsPass) {
  {
    logging::CapturedLines log(logging::Level::warn);
    EXPECT_EQ(parse_termination_strategy("immediate"), TerminationStrategy::Immediate);
    EXPECT_EQ(parse_termination_strategy("sigkill"), TerminationStrategy::AwaitSigkill);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(parse_termination_strategy("IMMEDIATE"), TerminationStrategy::AwaitSigkill);
    EXPECT_TRUE(log.has_message("Unknown termination strategy 'IMMEDIATE', defaulting to sigkill."));
    EXPECT_TRUE(log.contains("korvel_types"));
  }
  {
    logging::CapturedLines log(logging::Level::error);  // as before logging is set up
    EXPECT_EQ(parse_termination_strategy("Immediate"), TerminationStrategy::AwaitSigkill);
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace velder::types
