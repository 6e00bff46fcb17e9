#include "platform/environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velder::platform {
namespace {

TEST(Environment, RealWinsAndFirstOverlayValueWins) {
    const char* envp[] = {"REAL=r", "EMPTY=", "NOEQUALS", "REAL=second", nullptr};
    auto env = Environment::from_envp(envp);
    env.add_overlay({{"REAL", "dotenv"}, {"EMPTY", "dotenv"}, {"NEW", "1"}, {"NEW", "2"}});

    EXPECT_EQ(env.get("REAL"), "r");  // first of duplicate real entries, like getenv
    EXPECT_EQ(env.get("EMPTY"), "");  // set but empty is still set
    EXPECT_EQ(env.get("NEW"), "1");
    EXPECT_EQ(env.get("NOEQUALS"), std::nullopt);
    EXPECT_EQ(env.real("NEW"), std::nullopt);
    EXPECT_EQ(env.real("REAL"), "r");

    // A later load does not replace a value an earlier one gave.
    env.add_overlay({{"NEW", "3"}});
    EXPECT_EQ(env.get("NEW"), "1");

    EXPECT_EQ(env.merged(), (std::vector<std::string>{"EMPTY=", "NEW=1", "REAL=r"}));
}

TEST(Environment, EnvpBlockIsNullTerminatedAndSurvivesMove) {
    EnvpBlock block({"A=1", "B=a somewhat longer value than fits in place"});
    EnvpBlock moved = std::move(block);
    char* const* envp = moved.envp();
    ASSERT_NE(envp[0], nullptr);
    EXPECT_STREQ(envp[0], "A=1");
    EXPECT_STREQ(envp[1], "B=a somewhat longer value than fits in place");
    EXPECT_EQ(envp[2], nullptr);
}

// The process-wide accessors: the `.env` overlay is visible to env_var and
// to children, never to real_env_var (the options' view).
TEST(ProcessEnvironment, DotenvIsAnOverlayUnderTheRealEnvironment) {
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(real_env_var("PATH"), path);

    support::TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "work");
    tmp.write(".env",
              "VELDER_PLATFORM_TEST_ONLY_IN_DOTENV=\"from file\"\n"
              "PATH=/not/the/real/path\n"
              "broken line\n"
              "VELDER_PLATFORM_TEST_AFTER_BROKEN=yes\n");
    load_dotenv_from(tmp.path() / "work");

    EXPECT_EQ(env_var("VELDER_PLATFORM_TEST_ONLY_IN_DOTENV"), "from file");
    EXPECT_EQ(env_var("VELDER_PLATFORM_TEST_AFTER_BROKEN"), "yes");
    EXPECT_EQ(env_var("PATH"), path);
    EXPECT_EQ(real_env_var("VELDER_PLATFORM_TEST_ONLY_IN_DOTENV"), std::nullopt);
    // The process's own environment is left alone.
    EXPECT_EQ(std::getenv("VELDER_PLATFORM_TEST_ONLY_IN_DOTENV"), nullptr);

    const auto block = merged_environment();
    const auto& entries = block.entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "VELDER_PLATFORM_TEST_ONLY_IN_DOTENV=from file"),
              entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), std::string("PATH=") + path), entries.end());
}

TEST(ProcessEnvironment, NoDotenvFileChangesNothing) {
    support::TempDir tmp;
    const auto before = merged_environment().entries();
    load_dotenv_from(tmp.path());  // nothing here, and likely nothing above /tmp either
    if (find_dotenv(tmp.path())) GTEST_SKIP() << "a .env file exists above the temporary folder";
    EXPECT_EQ(merged_environment().entries(), before);
}

}  // namespace
}  // namespace velder::platform
