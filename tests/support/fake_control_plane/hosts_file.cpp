#include "support/fake_control_plane/hosts_file.hpp"

#include "support/fake_control_plane/temp_folder.hpp"

namespace velder::fakecp {

std::string hosts_file_text(const std::vector<HostsEntry>& entries) {
    std::string text =
        "127.0.0.1\tlocalhost\n"
        "::1\tlocalhost ip6-localhost ip6-loopback\n";
    for (const auto& entry : entries) {
        text += entry.address;
        text += '\t';
        for (std::size_t i = 0; i < entry.names.size(); ++i) {
            if (i) text += ' ';
            text += entry.names[i];
        }
        text += '\n';
    }
    return text;
}

void write_hosts_file(const std::filesystem::path& path, const std::vector<HostsEntry>& entries) {
    write_file(path, hosts_file_text(entries));
}

std::filesystem::path private_hosts_script() {
    return std::filesystem::path(VELDER_TEST_SUPPORT_DIR) / "run_in_private_hosts.sh";
}

std::vector<std::string> private_hosts_command(const std::filesystem::path& hosts_file,
                                               const std::vector<std::string>& command) {
    std::vector<std::string> argv{"/bin/sh", private_hosts_script().string(), hosts_file.string()};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

std::vector<std::string> private_hosts_command(const std::filesystem::path& hosts_file, const PrivateHostView& view,
                                               const std::vector<std::string>& command) {
    std::vector<std::string> options;
    for (const auto& dir : view.tmpfs) options.insert(options.end(), {"--tmpfs", dir.string()});
    for (const auto& [file, where] : view.binds) options.insert(options.end(), {"--bind", file.string(), where.string()});
    if (!view.hostname.empty()) options.insert(options.end(), {"--hostname", view.hostname});
    options.push_back("--");
    options.insert(options.end(), command.begin(), command.end());
    return private_hosts_command(hosts_file, options);
}

}  // namespace velder::fakecp
