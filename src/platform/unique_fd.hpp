#pragma once
// Owns a file descriptor and closes it when it goes out of scope.
#include <unistd.h>

namespace velder::platform {

class UniqueFd {
public:
    // A negative `fd` (a failed open) is held and never closed.
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace velder::platform
