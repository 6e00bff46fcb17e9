#include "types/cli_parser.hpp"

#include <cstdlib>
#include <map>

namespace velder::types::cli {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

Error value_error(const OptionDef& def, std::string_view raw, const ValueError& e) {
  switch (e.kind) {
    case ValueErrorKind::InvalidUtf8:
      return {ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments"};
    case ValueErrorKind::Validation:
      return {ErrorKind::ValueValidation,
              "invalid value '" + lossy_utf8(raw) + "' for '" + display(def) + "': " + e.reason};
    case ValueErrorKind::InvalidValue:
      break;
  }
  std::string text = "invalid value '" + lossy_utf8(raw) + "' for '" + display(def) + "'";
  if (!e.reason.empty()) text += ": " + e.reason;
  if (!e.possible_values.empty()) text += "\n  [possible values: " + join(e.possible_values, ", ") + "]";
  return {ErrorKind::InvalidValue, std::move(text)};
}

// Splits a list value; every piece is kept, empty ones included.
std::vector<std::string> pieces(const OptionDef& def, std::string_view raw) {
  if (def.kind != OptionKind::List) return {std::string(raw)};
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = raw.find(def.delimiter, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(raw.substr(start));
      return out;
    }
    out.emplace_back(raw.substr(start, pos - start));
    start = pos + 1;
  }
}

// Parses one occurrence's value into `arg`, appending for lists.
tl::expected<void, Error> add_value(const OptionDef& def, std::string_view raw, MatchedArg& arg) {
  for (auto& piece : pieces(def, raw)) {
    auto typed = def.parser(piece, def);
    if (!typed) return tl::make_unexpected(value_error(def, piece, typed.error()));
    arg.raw.push_back(std::move(piece));
    arg.values.push_back(std::move(*typed));
  }
  return {};
}

bool is_value_argument(std::string_view a) { return a == "-" || !starts_with(a, "-"); }

Error missing_required(const std::vector<const OptionDef*>& missing) {
  std::string text = "the following required arguments were not provided:";
  for (const auto* def : missing) text += "\n  " + display(*def);
  return {ErrorKind::MissingRequiredArgument, std::move(text)};
}

}  // namespace

std::string display(const OptionDef& def) {
  const std::string name = "--" + def.long_name;
  switch (def.kind) {
    case OptionKind::Flag:
      return name;
    case OptionKind::OptionalValue:
      return def.value_requires_equals ? name + "[=<" + def.value_name + ">]" : name + " [<" + def.value_name + ">]";
    case OptionKind::Value:
    case OptionKind::List:
      break;
  }
  return name + " <" + def.value_name + ">";
}

tl::expected<ArgMatches, Error> parse(const Command& cmd, std::span<const std::string> args) {
  const std::string_view program = args.empty() ? std::string_view(cmd.name) : std::string_view(args[0]);
  std::map<std::string, MatchedArg, std::less<>> found;

  bool positional_only = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (!positional_only && a == "--") {
      positional_only = true;
      continue;
    }
    if (positional_only || is_value_argument(a)) {
      return tl::make_unexpected(Error{ErrorKind::UnknownArgument, "unexpected argument '" + lossy_utf8(a) + "' found"});
    }
    if (!starts_with(a, "--")) {
      // Short forms exist only for help and version.
      if (a[1] == 'h') return tl::make_unexpected(Error{ErrorKind::DisplayHelp, render_help(cmd, false, program)});
      if (a[1] == 'V') return tl::make_unexpected(Error{ErrorKind::DisplayVersion, cmd.name + " " + cmd.version + "\n"});
      return tl::make_unexpected(Error{ErrorKind::UnknownArgument, "unexpected argument '" + lossy_utf8(a) + "' found"});
    }

    std::string_view name = a.substr(2);
    std::optional<std::string_view> attached;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      attached = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "version") {
      if (attached) {
        return tl::make_unexpected(Error{ErrorKind::UnexpectedValue, "unexpected value '" + lossy_utf8(*attached) +
                                                                         "' for '--" + std::string(name) +
                                                                         "' found; no more were expected"});
      }
      if (name == "help") return tl::make_unexpected(Error{ErrorKind::DisplayHelp, render_help(cmd, true, program)});
      return tl::make_unexpected(Error{ErrorKind::DisplayVersion, cmd.name + " " + cmd.version + "\n"});
    }
    const OptionDef* def = cmd.find_long(name);
    if (def == nullptr) {
      return tl::make_unexpected(
          Error{ErrorKind::UnknownArgument, "unexpected argument '--" + lossy_utf8(name) + "' found"});
    }
    auto existing = found.find(def->id);
    if (existing != found.end() && def->kind != OptionKind::List) {
      return tl::make_unexpected(
          Error{ErrorKind::ArgumentRepeated, "the argument '" + display(*def) + "' cannot be used multiple times"});
    }
    MatchedArg& arg = found[def->id];
    arg.source = ValueSource::CommandLine;

    std::optional<std::string> value;
    switch (def->kind) {
      case OptionKind::Flag:
        if (attached) {
          return tl::make_unexpected(Error{ErrorKind::UnexpectedValue, "unexpected value '" + lossy_utf8(*attached) +
                                                                           "' for '" + display(*def) +
                                                                           "' found; no more were expected"});
        }
        value = "true";
        break;
      case OptionKind::OptionalValue:
        if (attached) {
          value = std::string(*attached);
        } else if (!def->value_requires_equals && i + 1 < args.size() && is_value_argument(args[i + 1])) {
          value = args[++i];
        } else {
          value = def->missing_value.value_or("true");
        }
        break;
      case OptionKind::Value:
      case OptionKind::List:
        if (attached) {
          value = std::string(*attached);
        } else if (i + 1 < args.size() && is_value_argument(args[i + 1])) {
          value = args[++i];
        } else {
          return tl::make_unexpected(Error{ErrorKind::MissingValue,
                                           "a value is required for '" + display(*def) + "' but none was supplied"});
        }
        break;
    }
    if (auto added = add_value(*def, *value, arg); !added) return tl::make_unexpected(added.error());
  }

  // The environment, captured when the options were defined.
  for (const auto& def : cmd.options) {
    if (found.count(def.id) != 0 || !def.env_value) continue;
    MatchedArg arg;
    arg.source = ValueSource::Environment;
    if (auto added = add_value(def, *def.env_value, arg); !added) return tl::make_unexpected(added.error());
    found.emplace(def.id, std::move(arg));
  }

  // Defaults, conditional ones first; a default is parsed only when used.
  for (const auto& def : cmd.options) {
    if (found.count(def.id) != 0) continue;
    std::optional<std::string> text = def.default_value;
    if (def.default_if) {
      auto other = found.find(def.default_if->other_id);
      if (other != found.end() && other->second.source != ValueSource::Default && !other->second.raw.empty() &&
          other->second.raw.front() == def.default_if->raw) {
        text = def.default_if->value;
      }
    }
    if (!text) continue;
    MatchedArg arg;
    arg.source = ValueSource::Default;
    if (auto added = add_value(def, *text, arg); !added) return tl::make_unexpected(added.error());
    found.emplace(def.id, std::move(arg));
  }

  std::vector<const OptionDef*> missing;
  for (const auto& def : cmd.options) {
    if (def.required && found.count(def.id) == 0) missing.push_back(&def);
  }
  if (!missing.empty()) return tl::make_unexpected(missing_required(missing));

  for (const auto& def : cmd.options) {
    if (!def.requires_id) continue;
    auto it = found.find(def.id);
    if (it == found.end() || it->second.source == ValueSource::Default) continue;
    if (found.count(*def.requires_id) == 0) {
      const OptionDef* needed = cmd.find_id(*def.requires_id);
      if (needed != nullptr) return tl::make_unexpected(missing_required({needed}));
    }
  }

  ArgMatches matches;
  for (const auto& def : cmd.options) matches.define(def.id);
  for (const auto& group : cmd.groups) matches.define(group.id);
  for (auto& [id, arg] : found) matches.set(id, std::move(arg));
  return matches;
}

CliExit to_exit(const Command& cmd, const Error& err, std::string_view program) {
  switch (err.kind) {
    case ErrorKind::DisplayHelp:
    case ErrorKind::DisplayVersion:
      return CliExit{0, err.text, {}};
    default:
      break;
  }
  return CliExit{2, {},
                 "error: " + err.text + "\n\n" + render_usage(cmd, program) + "\n\nFor more information, try '--help'.\n"};
}

Command& Command::add(OptionDef def, const EnvLookup& env) {
  if (!def.env_name.empty() && env) def.env_value = env(def.env_name);
  options.push_back(std::move(def));
  return *this;
}

const OptionDef* Command::find_id(std::string_view id) const {
  for (const auto& def : options) {
    if (def.id == id) return &def;
  }
  return nullptr;
}

const OptionDef* Command::find_long(std::string_view long_name) const {
  for (const auto& def : options) {
    if (def.long_name == long_name) return &def;
  }
  return nullptr;
}

EnvLookup process_env_lookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace velder::types::cli
