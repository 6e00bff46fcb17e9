#pragma once
// Real peers for the client's tests, all on loopback: nginx (with the echo
// module) from a generated configuration, a test CA and server certificate
// made with the openssl command, and a listener that never answers.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace velder::httpclient::test {

using TempDir = support::TempDir;

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// A CA and a server certificate for the name "localhost" only, signed by it.
struct TestPki {
    std::string ca_pem;
    std::filesystem::path server_cert;  // leaf, then the CA
    std::filesystem::path server_key;
};
TestPki make_test_pki(const std::filesystem::path& dir);

// nginx in the foreground, single process, with `http_block` as the body of
// its http { } block; started at construction, stopped at destruction.
// `ports` are the ports the block listens on (127.0.0.1): construction waits
// until each accepts connections.
class Nginx {
public:
    Nginx(const std::filesystem::path& dir, const std::string& http_block, std::initializer_list<std::uint16_t> ports);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

private:
    void stop() noexcept;
    pid_t pid_ = -1;
};

// Listens on 127.0.0.1 and never accepts: connections complete in the
// kernel's backlog and then hear nothing.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace velder::httpclient::test
