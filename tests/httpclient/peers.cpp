#include "httpclient/peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velder::httpclient::test {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int bound_socket(std::uint16_t port, std::uint16_t& actual) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    auto addr = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    actual = ntohs(addr.sin_port);
    return fd;
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace

TestPki make_test_pki(const fs::path& dir) {
    const auto p = [&dir](const char* name) { return "'" + (dir / name).string() + "'"; };
    const std::string quiet = " >/dev/null 2>&1";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Velder Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " -keyout " + p("ca.key") + " -out " + p("ca.pem") + quiet);
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=localhost'"
        " -keyout " + p("server.key") + " -out " + p("server.csr") + quiet);
    write_file(dir / "ext.cnf", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
    run("openssl x509 -req -days 2 -in " + p("server.csr") + " -CA " + p("ca.pem") + " -CAkey " + p("ca.key") +
        " -CAcreateserial -extfile " + p("ext.cnf") + " -out " + p("leaf.pem") + quiet);
    TestPki pki;
    pki.ca_pem = read_file(dir / "ca.pem");
    pki.server_cert = dir / "server.pem";
    write_file(pki.server_cert, read_file(dir / "leaf.pem") + pki.ca_pem);
    pki.server_key = dir / "server.key";
    return pki;
}

Nginx::Nginx(const fs::path& dir, const std::string& http_block, std::initializer_list<std::uint16_t> ports) {
    const auto d = dir.string();
    std::string conf = "daemon off;\nmaster_process off;\nerror_log " + d + "/nginx-error.log warn;\npid " + d +
                       "/nginx.pid;\nload_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
                       "events { worker_connections 256; }\nhttp {\naccess_log off;\n"
                       "client_body_temp_path " + d + "/body;\nproxy_temp_path " + d + "/proxy;\n"
                       "fastcgi_temp_path " + d + "/fastcgi;\nuwsgi_temp_path " + d + "/uwsgi;\n"
                       "scgi_temp_path " + d + "/scgi;\n" + http_block + "\n}\n";
    const auto conf_path = dir / "nginx.conf";
    write_file(conf_path, conf);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Dies with the test, and keeps none of its output pipes open.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", conf_path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto port : ports) {
        while (!accepts(port)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("nginx exited: " + read_file(dir / "nginx-error.log"));
            }
            if (std::chrono::steady_clock::now() > until) {
                stop();
                throw std::runtime_error("nginx did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

Nginx::~Nginx() { stop(); }

void Nginx::stop() noexcept {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

SilentListener::SilentListener() {
    fd_ = bound_socket(0, port_);
    ::listen(fd_, 64);
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace velder::httpclient::test
