#include "logging/gzip_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <zlib.h>

namespace velder::logging {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool gzip_file(const std::filesystem::path& source, const std::filesystem::path& target,
               std::string& error) {
    Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        error = "cannot open " + source.string() + ": " + std::strerror(errno);
        return false;
    }
    return gzip_descriptor(in.fd, target, error);
}

bool gzip_descriptor(int source_fd, const std::filesystem::path& target, std::string& error) {
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (out < 0) {
        error = "cannot create " + target.string() + ": " + std::strerror(errno);
        return false;
    }
    gzFile gz = ::gzdopen(out, "wb6");
    if (gz == nullptr) {
        ::close(out);
        ::unlink(target.c_str());
        error = "cannot start compression of " + target.string();
        return false;
    }
    std::vector<char> chunk(256 * 1024);
    bool ok = true;
    for (;;) {
        const auto n = ::read(source_fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("cannot read the rotated file: ") + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (::gzwrite(gz, chunk.data(), static_cast<unsigned>(n)) != n) {
            error = "cannot write " + target.string();
            ok = false;
            break;
        }
    }
    // gzclose also closes `out` and reports a failed final flush.
    if (::gzclose(gz) != Z_OK && ok) {
        error = "cannot finish " + target.string();
        ok = false;
    }
    if (!ok) ::unlink(target.c_str());
    return ok;
}

}  // namespace velder::logging
