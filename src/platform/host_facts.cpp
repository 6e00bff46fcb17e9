#include "platform/host_facts.hpp"

#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velder::platform {

tl::expected<std::string, std::string> read_small_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return tl::unexpected("cannot open " + file.string() + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return tl::unexpected("cannot read " + file.string());
    return text.str();
}

tl::expected<std::string, std::string> read_hostname() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return tl::unexpected(std::string(std::strerror(errno)));
    return std::string(name);
}

tl::expected<std::string, std::string> read_machine_id(const std::vector<std::filesystem::path>& candidates) {
    std::string failures;
    for (const auto& file : candidates) {
        auto text = read_small_file(file);
        if (!text) {
            if (!failures.empty()) failures += "; ";
            failures += text.error();
            continue;
        }
        const auto first = text->find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return std::string();
        const auto last = text->find_last_not_of(" \t\r\n");
        return text->substr(first, last - first + 1);
    }
    return tl::unexpected(failures.empty() ? std::string("no machine id file") : failures);
}

tl::expected<std::string, std::string> read_product_serial(const std::filesystem::path& file) {
    auto text = read_small_file(file);
    if (!text) return text;
    if (!text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

tl::expected<std::string, std::string> read_dns_domain() {
    auto host = read_hostname();
    if (!host) return host;
    std::string fqdn = *host;
    if (fqdn.find('.') == std::string::npos) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host->c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
            if (found->ai_canonname != nullptr) fqdn = found->ai_canonname;
            ::freeaddrinfo(found);
        }
    }
    const auto dot = fqdn.find('.');
    if (dot == std::string::npos || dot + 1 == fqdn.size()) return tl::unexpected(std::string("No results returned"));
    return fqdn.substr(dot + 1);
}

}  // namespace velder::platform
