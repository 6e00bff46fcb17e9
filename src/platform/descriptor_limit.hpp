#pragma once
// The process's limit on open descriptors. Every connection, listener and
// log file is one; a service manager's default soft limit (1024) would stop
// the agent at about a thousand connections while the hard limit allows far
// more.
//
//   auto raised = raise_descriptor_limit();   // start-up, once
#include <string>

#include <sys/resource.h>
#include <tl/expected.hpp>

namespace velder::platform {

struct DescriptorLimit {
    rlim_t before = 0;  // the soft limit found
    rlim_t after = 0;   // the soft limit now
};

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's
// fs/nr_open when the hard limit is unlimited). Never lowers it. The
// system's error text when it cannot be read or set.
tl::expected<DescriptorLimit, std::string> raise_descriptor_limit();

}  // namespace velder::platform
