#include "platform/descriptor_limit.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace velder::platform {

namespace {

// The most a process may open however high its limits are set.
rlim_t kernel_ceiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long n = 0;
    if (in >> n && n > 0) return static_cast<rlim_t>(n);
    return 1024 * 1024;  // the kernel's default
}

}  // namespace

tl::expected<DescriptorLimit, std::string> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return tl::unexpected(std::string(std::strerror(errno)));
    DescriptorLimit result{limit.rlim_cur, limit.rlim_cur};
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kernel_ceiling() : limit.rlim_max;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        limit.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return tl::unexpected(std::string(std::strerror(errno)));
        result.after = target;
    }
    return result;
}

}  // namespace velder::platform
