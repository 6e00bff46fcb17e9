// The one child-process runner, with the options of its two callers: the
// sensor CLI (absolute path, time limit, output cap) and the steering script
// (PATH look-up, a session of its own, no time limit).
#include "platform/child_process.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/eventually.hpp"

namespace velder::platform {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie waiting for whoever adopted it.
bool process_ended(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ChildProcess, PathLookupOnlyWhenAsked) {
    ChildCommand bare{"sh", {"-c", "echo hi; exit 7"}, std::nullopt};
    auto refused = run_child(bare);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ChildError::Kind::NotFound);
    EXPECT_EQ(refused.error().system_text, "No such file or directory");
    EXPECT_EQ(refused.error().message, "cannot start sh: No such file or directory");

    bare.search_path = true;
    auto ran = run_child(bare);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 7u);
    EXPECT_EQ(ran->standard_output, "hi\n");

    auto nothing = run_child(ChildCommand{});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message, "no program given");
}

// The agent's sockets and files (not opened close-on-exec by every library)
// stay with the agent: a child that outlives its run holds none of them.
TEST(ChildProcess, TheChildInheritsNoDescriptorButItsThree) {
    int inheritable[2];
    ASSERT_EQ(::pipe(inheritable), 0);
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(inheritable[1]) + " && echo open || echo closed";
    auto ran = run_child(ChildCommand{"/bin/sh", {"-c", probe}, std::nullopt});
    ::close(inheritable[0]);
    ::close(inheritable[1]);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->standard_output, "closed\n");
}

TEST(ChildProcess, OutputPastTheCapIsReadAndCounted) {
    ChildCommand chatty{"/bin/sh", {"-c", "head -c 100000 /dev/zero; head -c 10 /dev/zero >&2"}, std::nullopt, 1000};
    auto out = run_child(chatty);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 0u);
    EXPECT_EQ(out->standard_output.size(), 1000u);
    EXPECT_EQ(out->dropped_output, 99000u);
    EXPECT_EQ(out->standard_error.size(), 10u);
    EXPECT_EQ(out->dropped_error, 0u);
}

// A child in a session of its own is a group leader: running out of time
// kills what it started too, not only itself.
TEST(ChildProcess, ATimeOutInASessionOfItsOwnKillsTheGroup) {
    // The grandchild's pid comes through a file ($0 of the script).
    const std::string pid_file = ::testing::TempDir() + "velder_child_grandchild_pid";
    ChildCommand noting{"/bin/sh", {"-c", "sleep 600 & echo $! > \"$0\"; wait", pid_file}, 2000ms};
    noting.own_session = true;
    auto out = run_child(noting);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ChildError::Kind::TimedOut);
    std::string pid;
    std::ifstream(pid_file) >> pid;
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(support::eventually([&] { return process_ended(pid); }, 30s, 10ms)) << pid;
    std::remove(pid_file.c_str());
}

}  // namespace
}  // namespace velder::platform
