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
// Renames happen under the writer lock. Compressing the file that became
// log.2 (10 MB: a few hundred milliseconds) happens on the sink's own
// compressor thread, so the thread whose line started the rotation does not
// wait for it and neither does anyone else. The compressor reads the file
// through a descriptor and puts the .gz in place under the writer lock, in
// whatever slot the file has moved to by then: rotations during a
// compression shift it like any other file, and one that pushed it past the
// last slot deleted it. Until it is done the file stays plain in its slot.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logging/sink.hpp"

namespace velder::logging {

struct RotatingFileOptions {
    std::filesystem::path dir;
    std::string file_name = "log";
    std::uint64_t max_bytes = 10'000'000;
    unsigned max_files = 10;
    // Called on the compressor thread before each file is compressed; tests
    // hold the compressor here.
    std::function<void()> before_compressing;
};

class RotatingFileSink final : public Sink {
public:
    // Opens (creates 0640) the file for appending. The folder must exist.
    // Returns null with a reason in `error` when the file cannot be opened.
    static std::shared_ptr<RotatingFileSink> open(RotatingFileOptions options, std::string& error);

    // Finishes the compressions already asked for.
    ~RotatingFileSink() override;
    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    void write(std::string_view line) noexcept override;

    // Returns once every compression asked for so far has finished.
    void wait_for_compression();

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
    // Wakes the compressor (starting it the first time).
    void request_compression() noexcept;
    void run_compressor();
    // Compresses every plain log.N with N >= 2 (normally just log.2;
    // leftovers of an interrupted run are picked up too) until none is left
    // but those that failed in this pass.
    void compress_rotated() noexcept;

    RotatingFileOptions options_;
    mutable std::mutex mutex_;
    int fd_;
    std::uint64_t size_;
    std::uint64_t threshold_;
    bool stderr_ = false;
    // Rotations so far (under mutex_): how far a file has moved since.
    std::uint64_t rotations_ = 0;

    std::mutex compressor_mutex_;
    std::condition_variable compressor_wake_;
    std::condition_variable compressor_idle_;
    bool compression_pending_ = false;  // the following three under compressor_mutex_
    bool compressing_ = false;
    bool stopping_ = false;
    std::thread compressor_;
};

}  // namespace velder::logging
