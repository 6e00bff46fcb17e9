#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/log.hpp"
#include "logging/rotating_file_sink.hpp"

namespace velder::logging {
// In spdlog_call_helper.cpp.
void call_spdlog_info_for_test(const char* text);

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sends fd 2 to a file while alive.
class StderrToFile {
public:
    explicit StderrToFile(const fs::path& p) : path_(p) {
        ::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() { restore(); }
    std::string text() {
        restore();
        return read_all(path_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path path_;
    int saved_ = -1;
};

class InitLoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "velder-init-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        old_mask_ = ::umask(022);
    }
    void TearDown() override {
        install_sink(nullptr);
        set_max_level(Level::off);
        ::umask(old_mask_);
        fs::remove_all(root_);
    }
    fs::path root_;
    mode_t old_mask_ = 0;
};

TEST_F(InitLoggingTest, OffCreatesFoldersAndEmptyFileWithTheirModes) {
    const auto dir = root_ / "korvel" / "velder";
    init_logging(Level::off, dir);
    VELDER_LOG_ERROR("korvel_velder", "never written");
    ASSERT_TRUE(fs::exists(dir / "log"));
    EXPECT_EQ(fs::file_size(dir / "log"), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(::stat((root_ / "korvel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(::stat((dir / "log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(InitLoggingTest, FilterWarnWritesWarnDropsInfoAndAppendsAfterRestart) {
    std::ofstream(root_ / "log") << "from the last run\n";
    init_logging(Level::warn, root_);
    VELDER_LOG_INFO("korvel_velder", "dropped");
    VELDER_LOG_WARN("korvel_velder", "kept {}", 1);
    const auto text = read_all(root_ / "log");
    EXPECT_EQ(text.rfind("from the last run\n", 0), 0u);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    ASSERT_NE(text.find(" WARN korvel_velder - kept 1\n"), std::string::npos) << text;
    auto sink = std::dynamic_pointer_cast<RotatingFileSink>(current_sink());
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->size(), text.size());
}

TEST_F(InitLoggingTest, UnusableFolderFallsBackToStandardError) {
    std::ofstream(root_ / "plain-file") << "x";
    StderrToFile capture(root_ / "stderr");
    init_logging(Level::info, root_ / "plain-file" / "velder");
    VELDER_LOG_INFO("korvel_velder", "still {}", "visible");
    const auto text = capture.text();
    const auto first_end = text.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_NE(text.substr(0, first_end).find("plain-file"), std::string::npos) << text;
    EXPECT_NE(text.substr(0, first_end).find("logging to standard error"), std::string::npos) << text;
    const auto second = text.substr(first_end + 1);
    EXPECT_NE(second.find(" INFO korvel_velder - still visible\n"), std::string::npos) << text;
    EXPECT_EQ(second.find('\n'), second.size() - 1);  // exactly one notice, one log line
}

TEST_F(InitLoggingTest, StrayDefaultSpdlogCallsLandInOurLog) {
    init_logging(Level::info, root_);
    // Through spdlog's default logger, as a library might call it.
    call_spdlog_info_for_test("from spdlog");
    const auto text = read_all(root_ / "log");
    EXPECT_NE(text.find(" INFO spdlog - from spdlog\n"), std::string::npos) << text;
}

TEST(DefaultLogDir, EnvironmentMovesTheFolder) {
    ::unsetenv("KORVEL_LOG_DIR");
    EXPECT_EQ(default_log_dir(), fs::path("/var/log/korvel/velder"));
    ::setenv("KORVEL_LOG_DIR", "/tmp/elsewhere", 1);
    EXPECT_EQ(default_log_dir(), fs::path("/tmp/elsewhere"));
    ::setenv("KORVEL_LOG_DIR", "", 1);
    EXPECT_EQ(default_log_dir(), fs::path("/var/log/korvel/velder"));
    ::unsetenv("KORVEL_LOG_DIR");
}

}  // namespace
}  // namespace velder::logging
