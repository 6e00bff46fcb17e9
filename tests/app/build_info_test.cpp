#include "app/build_info.hpp"

#include <gtest/gtest.h>

namespace velder::app::test {
namespace {

TEST(BuildInfo, CommitIdIsFortyLowerCaseHexDigits) {
    EXPECT_TRUE(is_commit_id(build_commit_id())) << build_commit_id();
    EXPECT_TRUE(is_commit_id(kUnknownCommitId));
    EXPECT_EQ(kBuildVersion, "1.25.3544");
}

TEST(BuildInfo, CommitIdCheck) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"5008526d411e42d534cd4c9b3b560942f14a0281", true},
        {"5008526D411E42D534CD4C9B3B560942F14A0281", false},  // upper case
        {"5008526d411e42d534cd4c9b3b560942f14a028", false},   // 39 digits
        {"5008526d411e42d534cd4c9b3b560942f14a02811", false}, // 41 digits
        {"5008526d411e42d534cd4c9b3b560942f14a028g", false},
        {"unknown", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_commit_id(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace velder::app::test
