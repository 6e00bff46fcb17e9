#include "logging/rotating_file_sink.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/gzip_file.hpp"

namespace velder::logging {
namespace {

int open_log(const std::filesystem::path& p) {
    return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

// One line on standard error about the log file itself; the only other
// thing the agent ever writes there.
void tell_stderr(const std::string& text) noexcept {
    std::string line = "velder: " + text + "\n";
    write_all(STDERR_FILENO, line);
}

}  // namespace

std::shared_ptr<RotatingFileSink> RotatingFileSink::open(RotatingFileOptions options,
                                                         std::string& error) {
    const auto p = options.dir / options.file_name;
    const int fd = open_log(p);
    if (fd < 0) {
        error = "cannot open log file " + p.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    std::uint64_t size = 0;
    if (::fstat(fd, &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    return std::shared_ptr<RotatingFileSink>(new RotatingFileSink(std::move(options), fd, size));
}

RotatingFileSink::RotatingFileSink(RotatingFileOptions options, int fd, std::uint64_t size)
    : options_(std::move(options)), fd_(fd), size_(size), threshold_(options_.max_bytes) {}

RotatingFileSink::~RotatingFileSink() {
    if (fd_ >= 0 && !stderr_) ::close(fd_);
}

std::filesystem::path RotatingFileSink::path() const { return options_.dir / options_.file_name; }

std::filesystem::path RotatingFileSink::rotated_path(unsigned n, bool gz) const {
    auto name = options_.file_name + "." + std::to_string(n);
    if (gz) name += ".gz";
    return options_.dir / name;
}

std::uint64_t RotatingFileSink::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

bool RotatingFileSink::on_stderr() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

void RotatingFileSink::write(std::string_view line) noexcept {
    bool compress = false;
    {
        std::lock_guard lock(mutex_);
        if (!stderr_ && size_ > threshold_) compress = rotate_locked();
        if (write_all(fd_, line) && !stderr_) size_ += line.size();
    }
    if (compress) compress_rotated();
}

bool RotatingFileSink::rotate_locked() noexcept {
    std::lock_guard compress_lock(compress_mutex_);
    const unsigned max = options_.max_files;
    if (max == 0) {
        // No rotated files kept: start the file afresh.
        if (::ftruncate(fd_, 0) == 0) size_ = 0;
        else threshold_ = size_ + options_.max_bytes;
        return false;
    }
    // A plain log.N can exist beside log.N.gz only after an interrupted
    // compression; both move together, so each slot tries both names.
    for (const bool gz : {true, false}) ::unlink(rotated_path(max, gz).c_str());
    for (unsigned n = max - 1; n >= 1; --n) {
        for (const bool gz : {true, false})
            ::rename(rotated_path(n, gz).c_str(), rotated_path(n + 1, gz).c_str());
    }
    if (::rename(path().c_str(), rotated_path(1, false).c_str()) != 0) {
        // Keep appending to the current file and try again one limit later
        // rather than on every line.
        threshold_ = size_ + options_.max_bytes;
        return max >= 2;
    }
    const int fresh = open_log(path());
    ::close(fd_);
    if (fresh < 0) {
        tell_stderr("cannot open log file " + path().string() + " after rotation: " +
                    std::strerror(errno) + "; logging to standard error");
        fd_ = STDERR_FILENO;
        stderr_ = true;
    } else {
        fd_ = fresh;
    }
    size_ = 0;
    threshold_ = options_.max_bytes;
    return max >= 2;
}

void RotatingFileSink::compress_rotated() noexcept {
    std::lock_guard compress_lock(compress_mutex_);
    for (unsigned n = 2; n <= options_.max_files; ++n) {
        const auto plain = rotated_path(n, false);
        if (::access(plain.c_str(), F_OK) != 0) continue;
        const auto gz = rotated_path(n, true);
        auto tmp = gz;
        tmp += ".tmp";
        std::string error;
        // Compress to a temporary name so a crash never leaves a truncated
        // .gz in place of a good plain file.
        if (gzip_file(plain, tmp, error) && ::rename(tmp.c_str(), gz.c_str()) == 0)
            ::unlink(plain.c_str());
        else
            ::unlink(tmp.c_str());
    }
}

}  // namespace velder::logging
