#include "types/cli_parser.hpp"

namespace velder::types::cli {
namespace {

constexpr std::string_view kOptIndent = "      ";
constexpr std::string_view kHelpIndent = "          ";

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// The bracketed notes after a help text. Environment values are never shown:
// they may hold secrets.
std::vector<std::string> notes(const OptionDef& def) {
  std::vector<std::string> out;
  if (!def.env_name.empty()) out.push_back("[env: " + def.env_name + "]");
  if (def.default_value && !def.hide_default && def.kind != OptionKind::Flag) {
    out.push_back("[default: " + *def.default_value + "]");
  }
  if (!def.possible_values.empty()) out.push_back("[possible values: " + join(def.possible_values) + "]");
  return out;
}

void short_entry(std::string& out, const OptionDef& def) {
  out += std::string(kOptIndent) + display(def) + "\n" + std::string(kHelpIndent);
  std::string line = def.help;
  for (const auto& n : notes(def)) line += (line.empty() ? "" : " ") + n;
  out += line + "\n";
}

void long_entry(std::string& out, const OptionDef& def) {
  out += std::string(kOptIndent) + display(def) + "\n";
  std::vector<std::string> paragraphs;
  if (!def.help.empty()) paragraphs.push_back(def.long_help.empty() ? def.help : def.help + ".");
  for (const auto& p : def.long_help) paragraphs.push_back(p);
  for (const auto& n : notes(def)) paragraphs.push_back(n);
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) out += "\n";
    out += std::string(kHelpIndent) + paragraphs[i] + "\n";
  }
  out += "\n";
}

}  // namespace

std::string render_usage(const Command& cmd, std::string_view program) {
  std::string out = "Usage: " + std::string(program) + " [OPTIONS]";
  for (const auto& def : cmd.options) {
    if (def.required) out += " " + display(def);
  }
  return out;
}

std::string render_help(const Command& cmd, bool long_form, std::string_view program) {
  std::string out;
  const std::string& about = long_form && cmd.long_about ? *cmd.long_about : cmd.about;
  if (!about.empty()) out += about + "\n\n";
  out += render_usage(cmd, program) + "\n\nOptions:\n";
  for (const auto& def : cmd.options) {
    if (def.hidden) continue;
    long_form ? long_entry(out, def) : short_entry(out, def);
  }
  if (long_form) {
    out += "  -h, --help\n" + std::string(kHelpIndent) + "Print help (see a summary with '-h')\n\n";
    out += "  -V, --version\n" + std::string(kHelpIndent) + "Print version\n";
  } else {
    out += "  -h, --help\n" + std::string(kHelpIndent) + "Print help (see more with '--help')\n";
    out += "  -V, --version\n" + std::string(kHelpIndent) + "Print version\n";
  }
  return out;
}

}  // namespace velder::types::cli
