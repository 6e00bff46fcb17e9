#pragma once
// Host facts read from the system, blocking (run them on the blocking pool):
// the host name, the machine id, the system serial number and the DNS domain.
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace velder::platform {

// gethostname(), as the kernel holds it (not trimmed).
tl::expected<std::string, std::string> read_hostname();

// The first readable file of `candidates`, blanks and line ends trimmed.
inline const std::vector<std::filesystem::path>& default_machine_id_files() {
    static const std::vector<std::filesystem::path> files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
    return files;
}
tl::expected<std::string, std::string> read_machine_id(
    const std::vector<std::filesystem::path>& candidates = default_machine_id_files());

// The DMI product serial without the line end sysfs adds.
tl::expected<std::string, std::string> read_product_serial(
    const std::filesystem::path& file = "/sys/class/dmi/id/product_serial");

// The DNS domain of the host's fully qualified name (after its first dot).
tl::expected<std::string, std::string> read_dns_domain();

// The whole text of a small file.
tl::expected<std::string, std::string> read_small_file(const std::filesystem::path& file);

}  // namespace velder::platform
