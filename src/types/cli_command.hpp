#pragma once

// A small table-driven command-line definition: long options only, one
// environment variable per option, text defaults parsed like given values.
// The environment is captured when an option is defined, so a parse is a pure
// function of the definition and the argument list.

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace velder::types::cli {

// Reads one environment variable: absent, or its raw bytes (possibly not
// UTF-8). An empty value is a value.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment through getenv; used only to build the start-up
// lookup, never scattered through the code.
EnvLookup process_env_lookup();

enum class ValueErrorKind {
  InvalidUtf8,   // the value is not valid UTF-8
  InvalidValue,  // a parser's reason, or not one of the possible values
  Validation,    // a custom parser's message
};

struct ValueError {
  ValueErrorKind kind = ValueErrorKind::InvalidValue;
  std::string reason;                         // empty when possible values say it all
  std::vector<std::string> possible_values;   // listed in the error when non-empty
};

struct OptionDef;

// Parses one value (raw bytes) into a typed value held in std::any.
using ValueParser = std::function<tl::expected<std::any, ValueError>(std::string_view raw, const OptionDef& def)>;

enum class OptionKind {
  Value,          // one value, as the next argument or attached with "="
  List,           // like Value, repeatable, every value split at the delimiter
  Flag,           // bare switch: no value on the command line, present means true
  OptionalValue,  // zero or one value; a bare option takes `missing_value`
};

struct DefaultIf {
  std::string other_id;  // option whose raw text is compared (case-sensitive)
  std::string raw;
  std::string value;
};

struct OptionDef {
  std::string id;
  std::string long_name;
  std::string env_name;                     // empty: no variable
  std::optional<std::string> env_value;     // captured when the option is defined
  std::string value_name;
  OptionKind kind = OptionKind::Value;
  ValueParser parser;
  std::optional<std::string> default_value;
  std::optional<std::string> missing_value;  // OptionalValue: the bare option's value
  bool value_requires_equals = false;        // OptionalValue: a value only attached with "="
  char delimiter = ',';                      // List
  bool required = false;
  bool hidden = false;
  bool ignore_case = false;
  bool hide_default = false;                 // help carries the default itself
  std::string help;                          // short help
  std::vector<std::string> long_help;        // further paragraphs of the long help
  std::vector<std::string> possible_values;  // shown in help
  std::optional<std::string> requires_id;
  std::optional<DefaultIf> default_if;
};

struct ArgGroup {
  std::string id;
  std::vector<std::string> members;
  bool multiple = true;
  bool required = false;
};

struct Command {
  std::string name;
  std::string about;
  std::optional<std::string> long_about;
  std::string version;
  std::vector<OptionDef> options;
  std::vector<ArgGroup> groups;

  // Adds an option, capturing its environment variable through `env`.
  Command& add(OptionDef def, const EnvLookup& env);
  const OptionDef* find_id(std::string_view id) const;
  const OptionDef* find_long(std::string_view long_name) const;
};

}  // namespace velder::types::cli
