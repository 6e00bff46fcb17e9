#pragma once
// Facts about the machine that the metrics label and count.
#include <cstdint>
#include <filesystem>
#include <string>

namespace velder::app {

// Physical processor cores: the distinct (physical_package_id, core_id)
// pairs under <cpu_root>/cpu<N>/topology (/sys/devices/system/cpu on a
// running system); 0 when none can be read.
std::int64_t count_physical_cores(const std::filesystem::path& cpu_root);

// The machine's host name (gethostname) as UTF-8 text (U+FFFD for bytes that
// are not), or "unknown" when it cannot be read.
std::string machine_hostname();

}  // namespace velder::app
