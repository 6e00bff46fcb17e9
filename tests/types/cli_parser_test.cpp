// The generic parser: numbers, boolean words, list splitting, option forms
// and the exit outcome, on a small command of its own.

#include <gtest/gtest.h>

#include <map>

#include "types/cli_parser.hpp"
#include "types/cli_values.hpp"

namespace velder::types::cli {
namespace {

TEST(CliDecimal, AcceptsOnlyDecimalDigitsWithOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
    const char* error;
  };
  const Case cases[] = {
      {"10", 10, nullptr},
      {"+10", 10, nullptr},
      {"010", 10, nullptr},  // never octal
      {"0", 0, nullptr},
      {"18446744073709551615", 18446744073709551615ULL, nullptr},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999999", std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"0x10", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1 ", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {"1e3", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_decimal_u64(c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(CliBoolWord, FixedWordsAsciiCaseIgnored) {
  for (const char* t : {"y", "yes", "t", "true", "on", "1", "YES", "True", "ON"}) {
    EXPECT_EQ(parse_bool_word(t), std::optional<bool>(true)) << t;
  }
  for (const char* f : {"n", "no", "f", "false", "off", "0", "FALSE", "Off", "N"}) {
    EXPECT_EQ(parse_bool_word(f), std::optional<bool>(false)) << f;
  }
  for (const char* bad : {"maybe", "2", "+", "enable", "", " true", "tru", "yes "}) {
    EXPECT_EQ(parse_bool_word(bad), std::nullopt) << bad;
  }
}

TEST(CliUtf8, ValidationAndLossyDisplay) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

// A command with one option of each kind.
class CliParse : public ::testing::Test {
 protected:
  CliParse() { build(); }

  // Options capture the environment when they are defined.
  void build() {
    cmd = Command{};
    cmd.name = "tool";
    cmd.about = "tool";
    cmd.version = "1.0";
    add(opt("port", "port", OptionKind::Value, u16_parser(1, 65535), "8000"));
    add(opt("list", "list", OptionKind::List, text_parser()));
    add(opt("flag", "flag", OptionKind::Flag, bool_word_parser(), "false"));
    auto sw = opt("sw", "sw", OptionKind::OptionalValue, bool_word_parser(), "true");
    sw.missing_value = "true";
    sw.value_requires_equals = true;
    add(sw);
    auto next = opt("next", "next", OptionKind::OptionalValue, exact_bool_parser(), "false");
    next.missing_value = "true";
    add(next);
    auto need = opt("need", "need", OptionKind::Value, text_parser());
    need.required = true;
    add(need);
  }

  OptionDef opt(std::string id, std::string long_name, OptionKind kind, ValueParser parser,
                std::optional<std::string> def = std::nullopt) {
    OptionDef d;
    d.value_name = "V";
    d.env_name = "TOOL_" + id;
    d.id = std::move(id);
    d.long_name = std::move(long_name);
    d.kind = kind;
    d.parser = std::move(parser);
    d.default_value = std::move(def);
    return d;
  }

  void add(OptionDef d) {
    cmd.add(std::move(d), [this](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }

  tl::expected<ArgMatches, Error> run(std::vector<std::string> args) {
    args.insert(args.begin(), "tool");
    return parse(cmd, args);
  }

  template <typename T>
  std::vector<T> values(ArgMatches& m, const char* id) {
    return m.remove_many<T>(id).value().value_or(std::vector<T>{});
  }

  std::map<std::string, std::string> env;
  Command cmd;
};

TEST_F(CliParse, ValueForms) {
  auto m = run({"--need", "x", "--port=+09"});
  ASSERT_TRUE(m);
  EXPECT_EQ(values<std::uint16_t>(*m, "port"), std::vector<std::uint16_t>{9});
  m = run({"--need=", "--port", "77"});  // "=" with nothing is the empty value
  ASSERT_TRUE(m);
  EXPECT_EQ(values<std::string>(*m, "need"), std::vector<std::string>{""});
  EXPECT_EQ(values<std::uint16_t>(*m, "port"), std::vector<std::uint16_t>{77});
  m = run({"--need", "-"});  // a lone dash is a value
  ASSERT_TRUE(m);
  EXPECT_EQ(values<std::string>(*m, "need"), std::vector<std::string>{"-"});
}

TEST_F(CliParse, ListsSplitAtEveryCommaKeepingEmptyPieces) {
  auto m = run({"--need=x", "--list", "a,,b", "--list= c,", "--list", ","});
  ASSERT_TRUE(m);
  EXPECT_EQ(values<std::string>(*m, "list"), (std::vector<std::string>{"a", "", "b", " c", "", "", ""}));
  m = run({"--need=x"});
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->contains("list"));
}

TEST_F(CliParse, SwitchForms) {
  auto m = run({"--need=x", "--flag", "--sw=off", "--next", "false"});
  ASSERT_TRUE(m);
  EXPECT_EQ(values<bool>(*m, "flag"), std::vector<bool>{true});
  EXPECT_EQ(values<bool>(*m, "sw"), std::vector<bool>{false});
  EXPECT_EQ(values<bool>(*m, "next"), std::vector<bool>{false});

  m = run({"--need=x", "--sw", "--next", "--flag"});  // bare switches; an option is no value
  ASSERT_TRUE(m);
  EXPECT_EQ(values<bool>(*m, "sw"), std::vector<bool>{true});
  EXPECT_EQ(values<bool>(*m, "next"), std::vector<bool>{true});

  m = run({"--need=x"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get("sw")->source, ValueSource::Default);
  EXPECT_EQ(values<bool>(*m, "flag"), std::vector<bool>{false});
  EXPECT_EQ(values<bool>(*m, "sw"), std::vector<bool>{true});
}

TEST_F(CliParse, EnvironmentAndPrecedence) {
  env = {{"TOOL_port", "81"}, {"TOOL_flag", "YES"}, {"TOOL_list", "p,q"}, {"TOOL_need", ""}};
  build();
  auto m = run({"--port=82"});
  ASSERT_TRUE(m);
  EXPECT_EQ(values<std::uint16_t>(*m, "port"), std::vector<std::uint16_t>{82});
  EXPECT_EQ(m->get("flag")->source, ValueSource::Environment);
  EXPECT_EQ(values<bool>(*m, "flag"), std::vector<bool>{true});
  EXPECT_EQ(values<std::string>(*m, "list"), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(values<std::string>(*m, "need"), std::vector<std::string>{""});  // empty is set
}

TEST_F(CliParse, Failures) {
  struct Case {
    std::vector<std::string> args;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {{}, ErrorKind::MissingRequiredArgument, "the following required arguments were not provided:\n  --need <V>"},
      {{"--need=x", "--port=0"}, ErrorKind::InvalidValue, "invalid value '0' for '--port <V>': 0 is not in 1..=65535"},
      {{"--need=x", "--port=65536"}, ErrorKind::InvalidValue, "65536 is not in 1..=65535"},
      {{"--need=x", "--port", "-1"}, ErrorKind::MissingValue, "a value is required for '--port <V>'"},
      {{"--need=x", "--port"}, ErrorKind::MissingValue, "a value is required for '--port <V>'"},
      {{"--need=x", "--port=1", "--port=2"}, ErrorKind::ArgumentRepeated,
       "the argument '--port <V>' cannot be used multiple times"},
      {{"--need=x", "--flag", "--flag"}, ErrorKind::ArgumentRepeated, "'--flag' cannot be used multiple times"},
      {{"--need=x", "--flag=true"}, ErrorKind::UnexpectedValue, "unexpected value 'true' for '--flag' found"},
      {{"--need=x", "--sw", "false"}, ErrorKind::UnknownArgument, "unexpected argument 'false' found"},
      {{"--need=x", "--sw=maybe"}, ErrorKind::InvalidValue, "value was not a boolean"},
      {{"--need=x", "--next=TRUE"}, ErrorKind::InvalidValue, "[possible values: true, false]"},
      {{"--need=x", "--nope"}, ErrorKind::UnknownArgument, "unexpected argument '--nope' found"},
      {{"--need=x", "-x"}, ErrorKind::UnknownArgument, "unexpected argument '-x' found"},
      {{"--need=x", "--", "--flag"}, ErrorKind::UnknownArgument, "unexpected argument '--flag' found"},
      {{"--need=\xFF"}, ErrorKind::InvalidUtf8, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto m = run(c.args);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().kind, c.kind) << c.text;
    EXPECT_NE(m.error().text.find(c.text), std::string::npos) << m.error().text;
  }
}

TEST_F(CliParse, HelpAndVersionWinOverLaterErrorsAndMissingRequired) {
  auto m = run({"-h", "--nope"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::DisplayHelp);
  m = run({"--version"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::DisplayVersion);
  EXPECT_EQ(m.error().text, "tool 1.0\n");
  m = run({"--nope", "--help"});  // arguments are read in order
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::UnknownArgument);
}

TEST_F(CliParse, ExitOutcome) {
  auto m = run({"--port=x"});
  ASSERT_FALSE(m);
  const CliExit e = to_exit(cmd, m.error(), "/usr/bin/tool");
  EXPECT_EQ(e.status, 2);
  EXPECT_TRUE(e.stdout_text.empty());
  EXPECT_EQ(e.stderr_text,
            "error: invalid value 'x' for '--port <V>': invalid digit found in string\n\n"
            "Usage: /usr/bin/tool [OPTIONS] --need <V>\n\nFor more information, try '--help'.\n");

  const CliExit v = to_exit(cmd, Error{ErrorKind::DisplayVersion, "tool 1.0\n"}, "tool");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.stdout_text, "tool 1.0\n");
  EXPECT_TRUE(v.stderr_text.empty());
}

}  // namespace
}  // namespace velder::types::cli
