#pragma once
// The log file: appended to, rotated by size, older rotations gzip-compressed.
//
// Before a line is written, a file that already holds more than `max_bytes`
// is rotated: log.N(.gz) moves to log.N+1(.gz), the oldest beyond `max_files`
// is deleted, "log" becomes log.1 and a fresh "log" receives the line. Only
// log.1 stays plain. A line is never split, so a file may end one line past
// the limit. The size of an existing file and rotated files of earlier runs
// count.
//
// Renames happen under the writer lock; compressing the file that became
// log.2 happens afterwards in the same call but outside that lock, so other
// threads keep logging while one thread compresses.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "logging/sink.hpp"

namespace velder::logging {

struct RotatingFileOptions {
    std::filesystem::path dir;
    std::string file_name = "log";
    std::uint64_t max_bytes = 10'000'000;
    unsigned max_files = 10;
};

class RotatingFileSink final : public Sink {
public:
    // Opens (creates 0640) the file for appending. The folder must exist.
    // Returns null with a reason in `error` when the file cannot be opened.
    static std::shared_ptr<RotatingFileSink> open(RotatingFileOptions options, std::string& error);

    ~RotatingFileSink() override;
    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    void write(std::string_view line) noexcept override;

    // Bytes in the current file as this sink counts them.
    std::uint64_t size() const;
    // True once the sink has given up on its file and writes to standard error.
    bool on_stderr() const;

    std::filesystem::path path() const;
    // log.N, or log.N.gz when `gz`.
    std::filesystem::path rotated_path(unsigned n, bool gz) const;

private:
    RotatingFileSink(RotatingFileOptions options, int fd, std::uint64_t size);

    // Under mutex_: shifts the files and opens a fresh one. True when a file
    // now waits for compression.
    bool rotate_locked() noexcept;
    // Outside mutex_: compresses every plain log.N with N >= 2 (normally just
    // log.2; leftovers of an interrupted run are picked up too).
    void compress_rotated() noexcept;

    RotatingFileOptions options_;
    mutable std::mutex mutex_;
    // Serialises compression against the renames of the next rotation.
    std::mutex compress_mutex_;
    int fd_;
    std::uint64_t size_;
    std::uint64_t threshold_;
    bool stderr_ = false;
};

}  // namespace velder::logging
