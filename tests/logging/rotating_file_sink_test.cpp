#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <chrono>

#include <fmt/format.h>
#include <zlib.h>

#include "logging/gzip_file.hpp"
#include "logging/rotating_file_sink.hpp"

namespace velder::logging {
namespace {

namespace fs = std::filesystem;

std::string read_plain(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string read_gz(const fs::path& p) {
    gzFile gz = gzopen(p.c_str(), "rb");
    if (gz == nullptr) return "<cannot open " + p.string() + ">";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    gzclose(gz);
    return out;
}

void write_plain(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

void write_gz(const fs::path& p, const std::string& content) {
    const fs::path src = p.string() + ".src";
    write_plain(src, content);
    std::string error;
    ASSERT_TRUE(gzip_file(src, p, error)) << error;
    fs::remove(src);
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class RotatingFileSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "velder-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::shared_ptr<RotatingFileSink> open_sink(std::uint64_t max_bytes = 10'000'000) {
        std::string error;
        auto sink = RotatingFileSink::open({.dir = dir_, .max_bytes = max_bytes}, error);
        EXPECT_TRUE(sink) << error;
        return sink;
    }
    fs::path p(const std::string& name) const { return dir_ / name; }

    fs::path dir_;
};

TEST_F(RotatingFileSinkTest, RotatesOnlyOnceTheExistingFileHasPassedTheLimit) {
    // A file left by an earlier run at exactly the limit: its size counts,
    // but exactly the limit does not rotate.
    {
        const int fd = ::open(p("log").c_str(), O_WRONLY | O_CREAT, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 10'000'000), 0);
        ::close(fd);
    }
    auto sink = open_sink();
    EXPECT_EQ(sink->size(), 10'000'000u);
    sink->write("first line\n");
    EXPECT_FALSE(fs::exists(p("log.1")));
    EXPECT_EQ(fs::file_size(p("log")), 10'000'011u);

    sink->write("second line\n");
    ASSERT_TRUE(fs::exists(p("log.1")));
    EXPECT_EQ(fs::file_size(p("log.1")), 10'000'011u);  // the line was not split off
    EXPECT_EQ(read_plain(p("log")), "second line\n");
    EXPECT_EQ(sink->size(), 12u);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"log", "log.1"}));
}

TEST_F(RotatingFileSinkTest, FullSetShiftsKeepsGzDeletesEleventhAndCompressesNewLog2) {
    write_plain(p("log"), std::string(200, 'c') + "\n");
    write_plain(p("log.1"), "one\n");
    for (int n = 2; n <= 10; ++n) write_gz(p("log." + std::to_string(n) + ".gz"), "gz " + std::to_string(n) + "\n");

    auto sink = open_sink(100);  // restart: the existing 201 bytes already exceed the limit
    sink->write("fresh\n");
    sink->wait_for_compression();

    std::set<std::string> expected{"log", "log.1"};
    for (int n = 2; n <= 10; ++n) expected.insert("log." + std::to_string(n) + ".gz");
    EXPECT_EQ(names_in(dir_), expected);
    EXPECT_EQ(read_plain(p("log")), "fresh\n");
    EXPECT_EQ(read_plain(p("log.1")), std::string(200, 'c') + "\n");
    EXPECT_EQ(read_gz(p("log.2.gz")), "one\n");
    for (int n = 3; n <= 10; ++n)  // old log.10.gz ("gz 10") is gone
        EXPECT_EQ(read_gz(p("log." + std::to_string(n) + ".gz")), "gz " + std::to_string(n - 1) + "\n");
}

TEST_F(RotatingFileSinkTest, ManyRotationsKeepTenFilesAndLoseNoLine) {
    auto sink = open_sink(100);
    const int total = 200;  // ~15 bytes a line: well over ten rotations
    for (int i = 0; i < total; ++i) sink->write(fmt::format("line {:05}....\n", i));
    sink->wait_for_compression();

    std::set<std::string> expected{"log", "log.1"};
    for (int n = 2; n <= 10; ++n) expected.insert("log." + std::to_string(n) + ".gz");
    ASSERT_EQ(names_in(dir_), expected);

    // Oldest to newest, the kept files hold a gapless tail of the lines.
    std::string all;
    for (int n = 10; n >= 2; --n) all += read_gz(p("log." + std::to_string(n) + ".gz"));
    all += read_plain(p("log.1")) + read_plain(p("log"));
    std::istringstream in(all);
    std::string line;
    std::vector<int> numbers;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), 14u) << line;
        numbers.push_back(std::stoi(line.substr(5, 5)));
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), total - 1);
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    // Each rotated file passed the limit by less than one line.
    EXPECT_GT(fs::file_size(p("log.1")), 100u);
    EXPECT_LE(fs::file_size(p("log.1")), 115u);
}

TEST_F(RotatingFileSinkTest, ConcurrentWritersDuringRotationLoseAndSplitNothing) {
    auto sink = open_sink(20'000);
    constexpr int threads = 4, per_thread = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                sink->write(fmt::format("thread {} line {:04} {}\n", t, i, std::string(30, 'x')));
        });
    for (auto& w : workers) w.join();
    sink->wait_for_compression();

    std::string all = read_plain(p("log")) + read_plain(p("log.1"));
    for (int n = 2; n <= 10; ++n)
        if (fs::exists(p("log." + std::to_string(n) + ".gz"))) all += read_gz(p("log." + std::to_string(n) + ".gz"));
    EXPECT_FALSE(fs::exists(p("log.2")));  // compressed, not left plain
    std::istringstream in(all);
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), 49u) << line;
        seen.insert(line);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
}

TEST_F(RotatingFileSinkTest, LeftoverPlainRotatedFileIsCompressedAtNextRotation) {
    // An interrupted run left log.3 uncompressed.
    write_plain(p("log"), std::string(150, 'a') + "\n");
    write_plain(p("log.1"), "one\n");
    write_plain(p("log.3"), "three\n");
    auto sink = open_sink(100);
    sink->write("x\n");
    sink->wait_for_compression();
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"log", "log.1", "log.2.gz", "log.4.gz"}));
    EXPECT_EQ(read_gz(p("log.4.gz")), "three\n");
}

// The compressor runs on its own thread: the writer goes on while it works,
// and rotations meanwhile move the file being compressed like any other,
// so every file ends in its place, and one pushed past the last slot is gone.
TEST_F(RotatingFileSinkTest, RotationsDuringACompressionKeepOrderAndNames) {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::string error;
    auto sink = RotatingFileSink::open({.dir = dir_, .max_bytes = 10, .max_files = 4, .before_compressing = [&] {
                                            std::unique_lock lock(m);
                                            if (held) return;  // only the first compression waits
                                            held = true;
                                            cv.notify_all();
                                            cv.wait(lock, [&] { return release; });
                                        }},
                                       error);
    ASSERT_TRUE(sink) << error;
    // Each line fills a file: every write after the first rotates.
    for (int i = 0; i < 3; ++i) sink->write(fmt::format("line {} ......\n", i));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    // "line 0" is being compressed as log.2; these writes go on meanwhile and
    // move it to log.3 and log.4.
    for (int i = 3; i < 5; ++i) sink->write(fmt::format("line {} ......\n", i));
    EXPECT_TRUE(fs::exists(p("log.4")));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    sink->wait_for_compression();
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"log", "log.1", "log.2.gz", "log.3.gz", "log.4.gz"}));
    EXPECT_EQ(read_plain(p("log")), "line 4 ......\n");
    EXPECT_EQ(read_plain(p("log.1")), "line 3 ......\n");
    EXPECT_EQ(read_gz(p("log.2.gz")), "line 2 ......\n");
    EXPECT_EQ(read_gz(p("log.3.gz")), "line 1 ......\n");
    EXPECT_EQ(read_gz(p("log.4.gz")), "line 0 ......\n");

    // Held again while "line 3" is compressed: rotations meanwhile push it
    // past the last slot, which deletes it; its compression leaves nothing.
    {
        std::lock_guard lock(m);
        held = false;
        release = false;
    }
    sink->write("line 5 ......\n");  // "line 3" becomes log.2
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    for (int i = 6; i < 9; ++i) sink->write(fmt::format("line {} ......\n", i));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    sink->wait_for_compression();
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"log", "log.1", "log.2.gz", "log.3.gz", "log.4.gz"}));
    EXPECT_EQ(read_plain(p("log")), "line 8 ......\n");
    for (int n = 1; n <= 4; ++n) {
        const auto expected = fmt::format("line {} ......\n", 8 - n);
        EXPECT_EQ(n == 1 ? read_plain(p("log.1")) : read_gz(p("log." + std::to_string(n) + ".gz")), expected) << n;
    }
}

TEST_F(RotatingFileSinkTest, NewFilesAreOwnerWritableGroupReadable) {
    const auto old_mask = ::umask(022);
    auto sink = open_sink(10);
    sink->write("a long enough line\n");
    sink->write("b\n");
    sink->write("c long enough line\n");
    sink->write("d\n");
    sink->wait_for_compression();
    for (const char* name : {"log", "log.1", "log.2.gz"}) {
        struct stat st {};
        ASSERT_EQ(::stat(p(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
    }
    ::umask(old_mask);
}

}  // namespace
}  // namespace velder::logging
