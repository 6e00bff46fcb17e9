#pragma once
// A private /etc/hosts for running the agent with the tenant's host names
// pointing at the fake control plane on loopback. The file is mounted over
// /etc/hosts by tests/support/run_in_private_hosts.sh inside a private mount
// namespace, so the machine's own file is never touched.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velder::fakecp {

struct HostsEntry {
    std::string address;
    std::vector<std::string> names;
};

// The usual localhost lines, then one line per entry.
std::string hosts_file_text(const std::vector<HostsEntry>& entries);
void write_hosts_file(const std::filesystem::path& path, const std::vector<HostsEntry>& entries);

// The absolute path of run_in_private_hosts.sh.
std::filesystem::path private_hosts_script();

// argv that runs `command` with `hosts_file` as its /etc/hosts:
// {"/bin/sh", <script>, <hosts_file>, command...}.
std::vector<std::string> private_hosts_command(const std::filesystem::path& hosts_file,
                                               const std::vector<std::string>& command);

// More of the host that the command sees, set up inside its namespaces
// (the script's options): empty file systems first, then the files bound
// over paths (created when missing below one of those), then the host name.
struct PrivateHostView {
    std::vector<std::filesystem::path> tmpfs;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds;  // file, where it shows
    std::string hostname;                                                         // empty: unchanged
};
std::vector<std::string> private_hosts_command(const std::filesystem::path& hosts_file, const PrivateHostView& view,
                                               const std::vector<std::string>& command);

}  // namespace velder::fakecp
