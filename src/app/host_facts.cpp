#include "app/host_facts.hpp"

#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "json/utf8.hpp"

namespace velder::app {

namespace {

std::optional<long> read_number(const std::filesystem::path& file) {
    std::ifstream in(file);
    long value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

bool is_cpu_folder(const std::string& name) {
    if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0) return false;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

}  // namespace

std::int64_t count_physical_cores(const std::filesystem::path& cpu_root) {
    std::set<std::pair<long, long>> cores;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(cpu_root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_cpu_folder(it->path().filename().string())) continue;
        const auto topology = it->path() / "topology";
        auto package = read_number(topology / "physical_package_id");
        auto core = read_number(topology / "core_id");
        if (package && core) cores.emplace(*package, *core);
    }
    return static_cast<std::int64_t>(cores.size());
}

std::string machine_hostname() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
    // A metric label is UTF-8 text; the kernel takes any bytes as a name.
    return json::to_valid_utf8(name);
}

}  // namespace velder::app
