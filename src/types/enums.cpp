#include "types/enums.hpp"

#include <array>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace velder::types {
namespace {

constexpr std::array<std::string_view, 5> kModelNames{"Vm", "Kubernetes", "EcsFargate", "LambdaContainer",
                                                      "VirtualAppliance"};
constexpr std::array<std::string_view, 5> kModelTexts{"vm", "kubernetes", "ecs_fargate", "lambda_container",
                                                      "virtual_appliance"};
constexpr std::array<std::string_view, 6> kLevelNames{"Off", "Trace", "Debug", "Info", "Warn", "Error"};
constexpr std::array<std::string_view, 6> kLevelTexts{"off", "trace", "debug", "info", "warn", "error"};
constexpr std::array<std::string_view, 2> kStrategyNames{"Immediate", "AwaitSigkill"};
constexpr std::array<std::string_view, 2> kStrategyTexts{"immediate", "sigkill"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool text_equal(std::string_view a, std::string_view b, bool ignore_case) {
  if (a.size() != b.size()) return false;
  if (!ignore_case) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

template <typename E, std::size_t N>
std::optional<E> match(const std::array<std::string_view, N>& texts, std::string_view text, bool ignore_case) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text_equal(texts[i], text, ignore_case)) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view variant_name(VelderDeploymentModel v) { return kModelNames.at(static_cast<std::size_t>(v)); }
std::string_view variant_name(LogLevel v) { return kLevelNames.at(static_cast<std::size_t>(v)); }
std::string_view variant_name(TerminationStrategy v) { return kStrategyNames.at(static_cast<std::size_t>(v)); }

std::string_view option_text(VelderDeploymentModel v) { return kModelTexts.at(static_cast<std::size_t>(v)); }
std::string_view option_text(LogLevel v) { return kLevelTexts.at(static_cast<std::size_t>(v)); }
std::string_view option_text(TerminationStrategy v) { return kStrategyTexts.at(static_cast<std::size_t>(v)); }

std::span<const std::string_view> deployment_model_option_texts() { return kModelTexts; }
std::span<const std::string_view> log_level_option_texts() { return kLevelTexts; }

std::string debug_form(const std::optional<VelderDeploymentModel>& v) {
  if (!v) return "None";
  return "Some(" + std::string(variant_name(*v)) + ")";
}

std::optional<VelderDeploymentModel> match_deployment_model(std::string_view text, bool ignore_case) {
  return match<VelderDeploymentModel>(kModelTexts, text, ignore_case);
}

std::optional<LogLevel> match_log_level(std::string_view text, bool ignore_case) {
  return match<LogLevel>(kLevelTexts, text, ignore_case);
}

tl::expected<LogLevel, std::string> parse_log_level(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string lowered;
  u.toUTF8String(lowered);
  if (auto level = match_log_level(lowered, false)) return *level;
  return tl::make_unexpected("Invalid log level '" + lowered + "'");
}

TerminationStrategy termination_strategy_from_text(std::string_view text, bool& unknown) {
  unknown = false;
  if (text == "sigkill") return TerminationStrategy::AwaitSigkill;
  if (text == "immediate") return TerminationStrategy::Immediate;
  unknown = true;
  return TerminationStrategy::AwaitSigkill;
}

}  // namespace velder::types
