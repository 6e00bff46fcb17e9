#include "logging/sink.hpp"

#include <cerrno>
#include <unistd.h>

namespace velder::logging {

bool write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const auto n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void StderrSink::write(std::string_view line) noexcept {
    std::lock_guard lock(mutex_);
    write_all(STDERR_FILENO, line);
}

}  // namespace velder::logging
