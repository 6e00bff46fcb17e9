#include "platform/dotenv.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velder::platform {
namespace {

struct ParseCase {
    const char* name;
    std::string text;
    EnvEntries entries;
    std::vector<std::size_t> malformed;
};

class DotenvParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DotenvParseTest, ParsesLines) {
    const auto& c = GetParam();
    const auto got = parse_dotenv(c.text);
    EXPECT_EQ(got.entries, c.entries);
    EXPECT_EQ(got.malformed_lines, c.malformed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DotenvParseTest,
    ::testing::Values(
        ParseCase{"plain", "A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}, {}},
        ParseCase{"comments_blank_crlf", "# c\r\n\r\n  \nA=1\r\n   # x\nB=\r\n", {{"A", "1"}, {"B", ""}}, {}},
        ParseCase{"export_prefix", "export A=1\nexport\tB=2\nexport=3\n", {{"A", "1"}, {"B", "2"}, {"export", "3"}}, {}},
        ParseCase{"trailing_comment", "A=x # note\nB=#all comment\nC=a#b\nD=url/#frag\n",
                  {{"A", "x"}, {"B", ""}, {"C", "a#b"}, {"D", "url/#frag"}}, {}},
        ParseCase{"single_quoted", "A='  $x \\n # y '  # c\nB='a\nb'\n",
                  {{"A", "  $x \\n # y "}, {"B", "a\nb"}}, {}},
        ParseCase{"double_quoted", R"(A="l1\nl2\t\"q\" \\ \$ \x" # c)" "\nB=\"x\r\ny\"\n",
                  {{"A", "l1\nl2\t\"q\" \\ $ \\x"}, {"B", "x\ny"}}, {}},
        ParseCase{"dotted_key", "a.b_C1=v\n", {{"a.b_C1", "v"}}, {}},
        ParseCase{"duplicates_kept_in_order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}, {}},
        // A malformed line is dropped alone; its neighbours still count.
        ParseCase{"malformed_lines",
                  "GOOD=1\nno equals\n=v\n1A=x\nexport ONLY\nA B=1\nQ='x' junk\nOK=2\n",
                  {{"GOOD", "1"}, {"OK", "2"}}, {2, 3, 4, 5, 6, 7}},
        // An unterminated quote spoils only its own line, not the rest of the file.
        ParseCase{"unterminated_quote", "A=\"open\nB=2\nC='x\n", {{"B", "2"}}, {1, 3}},
        ParseCase{"nul_byte", std::string("A=x\0y\nB=1\n", 10), {{"B", "1"}}, {1}},
        ParseCase{"no_final_newline", "A=1", {{"A", "1"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DotenvFind, NearestFileFromStartUpwards) {
    support::TempDir tmp;
    const auto deep = tmp.path() / "a" / "b" / "c";
    std::filesystem::create_directories(deep);
    // A directory named .env does not count.
    std::filesystem::create_directories(tmp.path() / "a" / "b" / ".env");
    EXPECT_EQ(find_dotenv(deep), std::nullopt);

    tmp.write("a/.env", "FROM=a\n");
    tmp.write(".env", "FROM=root\n");
    EXPECT_EQ(find_dotenv(deep), tmp.path() / "a" / ".env");
    EXPECT_EQ(load_dotenv_entries(deep), (EnvEntries{{"FROM", "a"}}));

    tmp.write("a/b/c/.env", "FROM=c\n");
    EXPECT_EQ(load_dotenv_entries(deep), (EnvEntries{{"FROM", "c"}}));
}

TEST(DotenvFind, UnreadableFileGivesNothing) {
    support::TempDir tmp;
    tmp.write(".env", "A=1\n");
    std::filesystem::permissions(tmp.path() / ".env", std::filesystem::perms::none);
    if (std::ifstream(tmp.path() / ".env")) GTEST_SKIP() << "running with permission to read anything";
    EXPECT_TRUE(load_dotenv_entries(tmp.path()).empty());
}

}  // namespace
}  // namespace velder::platform
