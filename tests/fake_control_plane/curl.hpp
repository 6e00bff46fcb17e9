#pragma once
// curl as the real HTTPS peer of the self-tests.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fake_control_plane/fake_control_plane.hpp"
#include "support/fake_control_plane/process.hpp"

namespace velder::fakecp::test {

struct CurlResult {
    int exit_code = -1;
    unsigned status = 0;  // of the last response head
    std::string headers;  // as curl dumps them (trailers of HTTP/2 included)
    std::string body;
    std::string err;
};

// curl with the fake's CA trusted and its host names resolved to its addresses.
inline CurlResult curl(const FakeControlPlane& fake, const std::vector<std::string>& args) {
    auto head_file = fake.folder() / "curl-headers.txt";
    std::vector<std::string> argv{"curl", "-sS", "--cacert", fake.ca_file().string(), "-D", head_file.string()};
    for (const auto& r : fake.resolve_entries()) {
        argv.push_back("--resolve");
        argv.push_back(r);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::filesystem::remove(head_file);
    ProcessResult p = run_process(argv);
    CurlResult result{p.exit_code, 0, {}, p.out, p.err};
    std::ifstream in(head_file, std::ios::binary);
    result.headers.assign(std::istreambuf_iterator<char>(in), {});
    for (std::size_t pos = 0; (pos = result.headers.find("HTTP/", pos)) != std::string::npos; ++pos) {
        if (pos > 0 && result.headers[pos - 1] != '\n') continue;
        auto blank = result.headers.find(' ', pos);
        if (blank != std::string::npos)
            result.status = static_cast<unsigned>(std::stoul(result.headers.substr(blank + 1, 3)));
    }
    return result;
}

}  // namespace velder::fakecp::test
