#include "agent_process.hpp"

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/eventually.hpp"
#include "support/reserved_port.hpp"

extern char** environ;

namespace velder::e2e {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

std::string& network_problem() {
    static std::string problem = "not entered";
    return problem;
}

// Sets IFF_UP on "lo" of the current network namespace.
std::string bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string problem;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        problem = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) problem = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
    }
    ::close(fd);
    return problem;
}

}  // namespace

void enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        network_problem() = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return;
    }
    network_problem() = bring_loopback_up();
}

const std::string& private_network_problem() { return network_problem(); }

std::map<std::string, std::string> clean_environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq);
        if (name.rfind("KORVEL_", 0) == 0 || name.rfind("AWS_", 0) == 0 || name == "NOTIFY_SOCKET") continue;
        env.emplace(std::move(name), entry.substr(eq + 1));
    }
    // Agents of tests running side by side each get a proxy port of their
    // own (the default one is shared by all of them).
    env["KORVEL_HTTP_SERVER_PORT"] = std::to_string(support::held_port());
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& output_dir, const std::optional<std::filesystem::path>& cwd) {
    static std::atomic<int> counter{0};
    const int n = counter++;
    out_ = output_dir / ("stdout-" + std::to_string(n));
    err_ = output_dir / ("stderr-" + std::to_string(n));

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_entries;
    for (const auto& [k, v] : env) env_entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    // The test runner may have signals blocked or ignored; the agent must
    // start with the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int err = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::to_string(err));
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Child::stdout_text() const { return read_file(out_); }
std::string Child::stderr_text() const { return read_file(err_); }

Finished run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    TempDir dir;
    Child child(argv, env, dir.path());
    Finished f;
    f.status = child.wait(std::chrono::seconds(60)).value_or(-1);
    f.out = child.stdout_text();
    f.err = child.stderr_text();
    return f;
}

HttpReply curl(const std::string& method, std::uint16_t port, const std::string& path) {
    TempDir dir;
    const auto body = dir.path() / "body";
    auto f = run({"curl", "-s", "-X", method, "-o", body.string(), "-w", "%{http_code}", "--max-time", "10", "--noproxy", "*",
                  "http://127.0.0.1:" + std::to_string(port) + path},
                 clean_environment({}));
    HttpReply reply;
    reply.status = std::atoi(f.out.c_str());
    reply.body = read_file(body);
    return reply;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
}

std::uint64_t occurrences_of(const std::string& log, const std::string& part) {
    static const std::string tail = " times since the last such line)";
    std::uint64_t n = 0;
    for (auto pos = log.find(part); pos != std::string::npos; pos = log.find(part, pos + part.size())) {
        auto end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + pos, end - pos);
        const auto open = line.rfind(" (");
        n += line.ends_with(tail) && open != std::string_view::npos
                 ? std::strtoull(log.c_str() + pos + open + 2, nullptr, 10)
                 : 1;
    }
    return n;
}

LoggedAgent::LoggedAgent(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env) {
    auto env = extra_env;
    env["KORVEL_LOG_DIR"] = logs_.path().string();
    child_.emplace(argv, clean_environment(env), logs_.path());
}

LoggedAgent::~LoggedAgent() {
    if (child_ && !stopped_) {
        child_->signal(SIGTERM);
        child_->wait(std::chrono::seconds(30));
    }
}

std::string LoggedAgent::log() const { return read_file(logs_.path() / "log"); }

bool LoggedAgent::wait_for_log(const std::string& part, std::chrono::milliseconds timeout, std::size_t count) const {
    return support::eventually([&] { return count_of(log(), part) >= count; }, timeout, std::chrono::milliseconds(100));
}

std::optional<int> LoggedAgent::stop() {
    stopped_ = true;
    child_->signal(SIGTERM);
    return child_->wait(std::chrono::seconds(30));
}

std::optional<int> LoggedAgent::wait(std::chrono::milliseconds timeout) {
    stopped_ = true;
    return child_->wait(timeout);
}

std::optional<long> resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return std::nullopt;
}

std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

std::size_t connections_to_port(pid_t pid, std::uint16_t remote_port) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
        if (!link_ec && target.starts_with("socket:[") && target.ends_with("]")) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, ":%04X", static_cast<unsigned>(remote_port));
    std::size_t n = 0;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::istringstream lines(read_file(proc + table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            if (remote.ends_with(port_hex) && inodes.count(inode) != 0) ++n;
        }
    }
    return n;
}

std::optional<double> cpu_seconds(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name (field 2) may hold spaces and parentheses: count
    // fields from the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // utime and stime are fields 14 and 15; field 3 comes first here.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) stime = std::stoull(field);
    }
    if (!fields) return std::nullopt;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace velder::e2e
