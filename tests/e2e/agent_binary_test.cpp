// The built agent holds none of the test support: no test double, no part
// of the test signing key or its key id, and not the fixture password.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/base64.hpp"
#include "testing/controlplane/test_token.hpp"
#include "testing/directive/directive_fixtures.hpp"

#ifndef VELDER_AGENT_PATH
#error "VELDER_AGENT_PATH must name the built agent"
#endif

namespace {

namespace fs = std::filesystem;

// In one read: a character at a time, unoptimised, takes a minute for the agent.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || !in) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// The C library's search: the test code is built without optimisation, and
// a search of its own over the agent (over 100 MB in the sanitizer tree) for
// each of some 200 needles took minutes on a loaded machine.
bool holds(const std::string& haystack, std::string_view needle) {
    return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// The doubles, shared forms and fixed sources that src/testing defines.
std::set<std::string> test_support_types() {
    const std::regex declared(R"((?:class|struct)\s+((?:Mock|Shared|Locked|Fixed)\w+))");
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(VELDER_SOURCE_DIR) / "src" / "testing")) {
        if (entry.path().extension() != ".hpp") continue;
        const std::string text = read_all(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), declared), end; it != end; ++it) {
            names.insert((*it)[1].str());
        }
    }
    return names;
}

TEST(AgentBinary, HoldsNoTestSupport) {
    const std::string agent = read_all(VELDER_AGENT_PATH);
    ASSERT_GT(agent.size(), 0u) << VELDER_AGENT_PATH;
    // The search finds what the agent does hold.
    ASSERT_TRUE(holds(agent, "1.25.3544"));

    const auto types = test_support_types();
    EXPECT_GT(types.size(), 20u);
    EXPECT_TRUE(types.count("MockProxyServerPlugin"));
    for (const std::string& name : types) EXPECT_FALSE(holds(agent, name)) << name;
    for (const char* name : {"boxed_mock_control_plane_client", "sign_test_token", "test_token_record",
                             "sample_directive", "sample_event"}) {
        EXPECT_FALSE(holds(agent, name)) << name;
    }

    EXPECT_FALSE(holds(agent, velder::testing::kTestSigningKeyId));
    EXPECT_FALSE(holds(agent, velder::testing::kSnowflakeFixturePassword));

    // The key as PEM text (every line of its body) and as DER bytes (every
    // 24-byte piece), so that neither form can be in the agent.
    std::istringstream pem{std::string(velder::testing::test_signing_key_pem())};
    std::string body;
    for (std::string line; std::getline(pem, line);) {
        if (line.starts_with("-----")) continue;
        EXPECT_FALSE(holds(agent, line)) << line;
        body += line;
    }
    const auto der = velder::net::base64_decode(body);
    ASSERT_TRUE(der);
    ASSERT_GT(der->size(), 1000u);
    for (std::size_t at = 0; at + 24 <= der->size(); at += 24) {
        EXPECT_FALSE(holds(agent, std::string_view(*der).substr(at, 24))) << "key bytes at " << at;
    }
}

}  // namespace
