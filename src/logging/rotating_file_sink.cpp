#include "logging/rotating_file_sink.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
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
    {
        std::lock_guard lock(compressor_mutex_);
        stopping_ = true;
    }
    compressor_wake_.notify_one();
    if (compressor_.joinable()) compressor_.join();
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
    if (compress) request_compression();
}

bool RotatingFileSink::rotate_locked() noexcept {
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
    ++rotations_;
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

void RotatingFileSink::request_compression() noexcept {
    std::lock_guard lock(compressor_mutex_);
    compression_pending_ = true;
    if (!compressor_.joinable()) {
        try {
            compressor_ = std::thread([this] { run_compressor(); });
        } catch (...) {
            // No thread to be had: compress here rather than not at all.
            compression_pending_ = false;
            compress_rotated();
            return;
        }
    }
    compressor_wake_.notify_one();
}

void RotatingFileSink::wait_for_compression() {
    std::unique_lock lock(compressor_mutex_);
    compressor_idle_.wait(lock, [this] { return !compression_pending_ && !compressing_; });
}

void RotatingFileSink::run_compressor() {
    std::unique_lock lock(compressor_mutex_);
    for (;;) {
        compressor_wake_.wait(lock, [this] { return compression_pending_ || stopping_; });
        if (!compression_pending_) return;
        compression_pending_ = false;
        compressing_ = true;
        lock.unlock();
        compress_rotated();
        lock.lock();
        compressing_ = false;
        if (!compression_pending_) compressor_idle_.notify_all();
    }
}

void RotatingFileSink::compress_rotated() noexcept {
    const unsigned max = options_.max_files;
    const auto tmp = options_.dir / (options_.file_name + ".gz.tmp");
    std::set<ino_t> failed;
    for (;;) {
        int fd = -1;
        unsigned slot = 0;
        std::uint64_t rotations = 0;
        ino_t inode = 0;
        {
            std::lock_guard lock(mutex_);
            for (unsigned n = 2; n <= max && fd < 0; ++n) {
                fd = ::open(rotated_path(n, false).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                struct stat st {};
                if (::fstat(fd, &st) != 0 || failed.contains(st.st_ino)) {
                    ::close(fd);
                    fd = -1;
                    continue;
                }
                slot = n;
                inode = st.st_ino;
                rotations = rotations_;
            }
        }
        if (fd < 0) return;
        if (options_.before_compressing) options_.before_compressing();
        std::string error;
        // To a temporary name: a crash never leaves a truncated .gz in place
        // of a good plain file.
        const bool ok = gzip_descriptor(fd, tmp, error);
        ::close(fd);
        std::lock_guard lock(mutex_);
        const std::uint64_t now_slot = slot + (rotations_ - rotations);
        if (ok && now_slot <= max && ::rename(tmp.c_str(), rotated_path(static_cast<unsigned>(now_slot), true).c_str()) == 0) {
            ::unlink(rotated_path(static_cast<unsigned>(now_slot), false).c_str());
            continue;
        }
        ::unlink(tmp.c_str());
        // Deleted meanwhile (moved past the last slot), or it could not be
        // compressed: it stays plain and is tried again after the next rotation.
        if (now_slot <= max) failed.insert(inode);
    }
}

}  // namespace velder::logging
