#include "types/options_values.hpp"

#include "logging/log.hpp"
#include "types/cli_parser.hpp"

namespace velder::types {
namespace {

using cli::ValueError;
using cli::ValueErrorKind;

std::vector<std::string> texts(std::span<const std::string_view> items) {
  return {items.begin(), items.end()};
}

ValueError invalid_utf8() { return ValueError{ValueErrorKind::InvalidUtf8, {}, {}}; }

template <typename T, typename F>
cli::ValueParser wrap(F f) {
  return [f](std::string_view raw, const cli::OptionDef& def) -> tl::expected<std::any, ValueError> {
    auto v = f(raw, def);
    if (!v) return tl::make_unexpected(v.error());
    return std::any(T(std::move(*v)));
  };
}

}  // namespace

tl::expected<VelderDeploymentModel, ValueError> deployment_model_value_parser(std::string_view raw,
                                                                              const cli::OptionDef& def) {
  if (cli::is_valid_utf8(raw)) {
    if (auto m = match_deployment_model(raw, def.ignore_case)) return *m;
  }
  return tl::make_unexpected(ValueError{ValueErrorKind::InvalidValue, {}, texts(deployment_model_option_texts())});
}

tl::expected<LogLevel, ValueError> log_level_value_parser(std::string_view raw, const cli::OptionDef& def) {
  if (cli::is_valid_utf8(raw)) {
    if (auto l = match_log_level(raw, def.ignore_case)) return *l;
  }
  return tl::make_unexpected(ValueError{ValueErrorKind::InvalidValue, {}, texts(log_level_option_texts())});
}

TerminationStrategy parse_termination_strategy(std::string_view text) {
  bool unknown = false;
  const auto strategy = termination_strategy_from_text(text, unknown);
  if (unknown) VELDER_LOG_WARN("korvel_types", "Unknown termination strategy '{}', defaulting to sigkill.", text);
  return strategy;
}

tl::expected<net::Url, ValueError> parse_mostrin_url(std::string_view raw, const cli::OptionDef&) {
  if (!cli::is_valid_utf8(raw)) return tl::make_unexpected(invalid_utf8());
  auto url = net::Url::parse(raw);
  if (!url) return tl::make_unexpected(ValueError{ValueErrorKind::Validation, std::string(net::to_string(url.error())), {}});
  if (url->scheme() != "http" && url->scheme() != "https") {
    return tl::make_unexpected(ValueError{ValueErrorKind::Validation,
                                          "The value of KORVEL_MOSTRIN should be in the format: "
                                          "\"http[s]://HOST:PORT\". Got: " +
                                              url->href(),
                                          {}});
  }
  return std::move(*url);
}

tl::expected<net::Host, std::string> parse_trusted_issuer_domain(std::string_view text) {
  auto host = net::parse_host(text, true);
  if (host) return std::move(*host);
  return tl::make_unexpected("Invalid trusted issuer domain '" + std::string(text) + "': " +
                             std::string(net::to_string(host.error())) + ". Please provide a valid domain.");
}

std::string default_log_level_text(const cli::EnvLookup& env) {
  if (env) {
    if (auto v = env("KORVEL_LOG")) return *v;
  }
  return "info";
}

std::string default_http_idle_timeout_text(const cli::EnvLookup& env, std::string_view fallback) {
  if (env) {
    if (auto v = env("KORVEL_HTTP_IDLE_TIMEOUT_SEC")) return *v;
  }
  return std::string(fallback);
}

namespace value_parsers {

cli::ValueParser deployment_model() { return wrap<VelderDeploymentModel>(deployment_model_value_parser); }
cli::ValueParser log_level() { return wrap<LogLevel>(log_level_value_parser); }
cli::ValueParser mostrin_url() { return wrap<net::Url>(parse_mostrin_url); }

cli::ValueParser termination_strategy() {
  return [](std::string_view raw, const cli::OptionDef&) -> tl::expected<std::any, ValueError> {
    if (!cli::is_valid_utf8(raw)) return tl::make_unexpected(invalid_utf8());
    return std::any(parse_termination_strategy(raw));
  };
}

cli::ValueParser trusted_issuer_domain() {
  return [](std::string_view raw, const cli::OptionDef&) -> tl::expected<std::any, ValueError> {
    if (!cli::is_valid_utf8(raw)) return tl::make_unexpected(invalid_utf8());
    auto host = parse_trusted_issuer_domain(raw);
    if (!host) return tl::make_unexpected(ValueError{ValueErrorKind::Validation, host.error(), {}});
    return std::any(std::move(*host));
  };
}

cli::ValueParser absolute_url() {
  return [](std::string_view raw, const cli::OptionDef&) -> tl::expected<std::any, ValueError> {
    if (!cli::is_valid_utf8(raw)) return tl::make_unexpected(invalid_utf8());
    auto url = net::Url::parse(raw);
    if (!url) {
      return tl::make_unexpected(ValueError{ValueErrorKind::InvalidValue, std::string(net::to_string(url.error())), {}});
    }
    return std::any(std::move(*url));
  };
}

cli::ValueParser ipv4() {
  return [](std::string_view raw, const cli::OptionDef&) -> tl::expected<std::any, ValueError> {
    if (!cli::is_valid_utf8(raw)) return tl::make_unexpected(invalid_utf8());
    if (auto a = net::parse_ipv4_text(raw)) return std::any(*a);
    return tl::make_unexpected(ValueError{ValueErrorKind::InvalidValue, "invalid IPv4 address syntax", {}});
  };
}

cli::ValueParser socket_address() {
  return [](std::string_view raw, const cli::OptionDef&) -> tl::expected<std::any, ValueError> {
    if (!cli::is_valid_utf8(raw)) return tl::make_unexpected(invalid_utf8());
    if (auto a = net::parse_socket_address(raw)) return std::any(*a);
    return tl::make_unexpected(ValueError{ValueErrorKind::InvalidValue, "invalid socket address syntax", {}});
  };
}

}  // namespace value_parsers
}  // namespace velder::types
