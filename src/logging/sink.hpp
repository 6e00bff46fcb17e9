#pragma once
// Where finished log lines go. A sink takes whole lines and never splits one;
// it serialises its own writers.
#include <mutex>
#include <string_view>

namespace velder::logging {

class Sink {
public:
    virtual ~Sink() = default;
    // `line` is one complete line ending in "\n". Never throws; a line that
    // cannot be written is lost.
    virtual void write(std::string_view line) noexcept = 0;
};

// Standard error: only the fallback when the log file cannot be opened, so
// that a supervisor's journal keeps the lines.
class StderrSink final : public Sink {
public:
    void write(std::string_view line) noexcept override;

private:
    std::mutex mutex_;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR.
bool write_all(int fd, std::string_view data) noexcept;

}  // namespace velder::logging
