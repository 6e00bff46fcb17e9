#pragma once

// Parsing an argument list against a Command, and turning the outcome into
// what the process prints and its exit status.

#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "json/utf8.hpp"
#include "types/cli_command.hpp"
#include "types/cli_matches.hpp"

namespace velder::types::cli {

enum class ErrorKind {
  DisplayHelp,              // text is the help output
  DisplayVersion,           // text is the version line
  UnknownArgument,          // an undefined option or a stray word
  InvalidValue,             // a value its parser rejects
  ValueValidation,          // a custom parser's message
  InvalidUtf8,              // a value that is not UTF-8
  UnexpectedValue,          // a value attached to a bare switch
  MissingValue,             // an option that needs a value got none
  ArgumentRepeated,         // a single-valued option given twice
  MissingRequiredArgument,  // a required option, or one another option requires
};

struct Error {
  ErrorKind kind;
  std::string text;  // the one-line description, or the help/version output
};

// What a process does with a parse outcome: print and exit.
struct CliExit {
  int status = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// `args[0]` is the program name. Command-line values win over the captured
// environment values, which win over defaults.
tl::expected<ArgMatches, Error> parse(const Command& cmd, std::span<const std::string> args);

// Help (short: -h, long: --help) and the usage line.
std::string render_help(const Command& cmd, bool long_form, std::string_view program);
std::string render_usage(const Command& cmd, std::string_view program);

// Status 0 with stdout for help and version; status 2 with the error, the
// usage line and a hint on stderr for everything else.
CliExit to_exit(const Command& cmd, const Error& err, std::string_view program);

// How an option is shown in errors and help: "--name <VALUE>", "--name",
// "--name[=<VALUE>]" or "--name [<VALUE>]".
std::string display(const OptionDef& def);

// The text with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view raw);
using json::is_valid_utf8;

}  // namespace velder::types::cli
