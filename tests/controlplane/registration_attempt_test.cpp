// One registration attempt against the fake control plane's HTTPS server on
// loopback (addressed by IP, which its certificate names).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>

#include "controlplane/registrant.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"
#include "types/options_store.hpp"
#include "base/user_agent.hpp"

using namespace std::chrono_literals;
using namespace velder::controlplane;
namespace fakecp = velder::fakecp;

namespace {

const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

StoredToken token(std::string access_token) {
    ValidatedToken t;
    t.access_token = std::move(access_token);
    return StoredToken::from_mostrin(std::move(t));
}

// The `root_store_filepath` option names one file per process; each test
// writes into it what that attempt should trust. The folder goes with the
// process.
struct RootStoreFile {
    std::filesystem::path folder;
    std::filesystem::path file;

    RootStoreFile() {
        if (auto stored = velder::types::global_args_cell().get()) {
            file = stored->root_store_filepath.value_or("");
            return;
        }
        folder = std::filesystem::temp_directory_path() / ("velder-registration-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        file = folder / "roots.pem";
        auto args = velder::types::velder_args_for_test();
        args.root_store_filepath = file.string();
        (void)velder::types::global_args_cell().set(std::make_shared<const velder::types::VelderExternalArgs>(args));
    }
    ~RootStoreFile() {
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
};

const std::filesystem::path& root_store_file() {
    static const RootStoreFile root_store;
    return root_store.file;
}

class RegistrationAttempt : public ::testing::Test {
protected:
    void SetUp() override {
        if (root_store_file().empty()) GTEST_SKIP() << "options were stored without a root store file";
        fakecp::write_file(root_store_file(), fake.ca().certificate_pem());
    }

    std::string url() const { return "https://127.0.0.2:" + std::to_string(fake.port()) + "/api/agents"; }

    tl::expected<void, std::string> attempt(std::chrono::milliseconds timeout = 30000ms) {
        HttpRegistrant registrant(kSha);
        return velder::runtime::block_on(rt, registrant.register_velder(url(), token("tok-123"), timeout));
    }

    fakecp::FakeControlPlane fake;
    velder::runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
};

}  // namespace

TEST(RegistrationBody, IsTheBuildFactsAndIdZero) {
    EXPECT_EQ(registration_body(kSha),
              R"({"assessment":{"gitSha":"0123456789abcdef0123456789abcdef01234567","version":"1.25.3544"},"id":0})");
}

// Every 2xx is success; the request carries the bearer token, the JSON
// body, its content type and the shared user agent.
TEST_F(RegistrationAttempt, AnyTwoHundredIsSuccess) {
    const std::string user_agent = velder::runtime::block_on(rt, velder::base::get_shared_user_agent());
    for (unsigned status : {200u, 201u, 204u, 299u}) {
        SCOPED_TRACE(status);
        fake.https().clear_requests();
        fake.https().script("POST", fakecp::kRegistrationPath,
                            fakecp::HttpReply::with_status(status, status == 204 ? "" : "ignored"));
        auto result = attempt();
        EXPECT_TRUE(result.has_value()) << result.error();

        auto requests = fake.https().requests("POST", fakecp::kRegistrationPath);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-123");
        EXPECT_EQ(requests[0].header("content-type"), "application/json");
        EXPECT_EQ(requests[0].header("user-agent"), user_agent);
        EXPECT_EQ(requests[0].body, registration_body(kSha));
    }
}

// Anything else fails with the fixed text; the body is logged with the
// status only while warn lines are written, quoted, its line breaks and
// control characters escaped.
TEST_F(RegistrationAttempt, OtherStatusesFail) {
    for (unsigned status : {300u, 401u, 404u, 500u}) {
        SCOPED_TRACE(status);
        velder::logging::CapturedLines log(velder::logging::Level::warn);
        const std::string body = status == 404 ? "go away\r\n2026-01-01 INFO forged\x1b[0m \"x\"" : "go away";
        fake.https().script("POST", fakecp::kRegistrationPath, fakecp::HttpReply::with_status(status, body));
        auto result = attempt();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "non-success status code from Korvel Cloud");
        if (status == 404) {
            EXPECT_TRUE(log.has_message(
                R"(Registration unsuccessful: 404 Not Found "go away\r\n2026-01-01 INFO forged\u{1b}[0m \"x\"")"));
            EXPECT_FALSE(log.contains("\n2026")) << "a line break reached the log";
        }
        if (status == 500) {
            EXPECT_TRUE(log.has_message(R"(Registration unsuccessful: 500 Internal Server Error "go away")"));
        }
    }

    velder::logging::CapturedLines quiet(velder::logging::Level::error);
    fake.https().script("POST", fakecp::kRegistrationPath, fakecp::HttpReply::with_status(404, "go away"));
    auto result = attempt();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "non-success status code from Korvel Cloud");
    EXPECT_FALSE(quiet.contains("Registration unsuccessful"));
}

// A request that gets no response names the attempt and the whole chain.
TEST_F(RegistrationAttempt, TransportFailuresCarryTheChain) {
    const std::string prefix =
        "Error when attempting to register the Velder: error sending request for url (" + url() + ")";

    fake.https().script("POST", fakecp::kRegistrationPath, fakecp::HttpReply::with_status(200).after(60s));
    const auto start = std::chrono::steady_clock::now();
    auto slow = attempt(300ms);
    // Far below the reply's delay, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_FALSE(slow.has_value());
    EXPECT_TRUE(slow.error().starts_with("Error when attempting to register the Velder: ")) << slow.error();

    fake.https().stop();
    auto down = attempt();
    ASSERT_FALSE(down.has_value());
    EXPECT_TRUE(down.error().starts_with(prefix + "; ")) << down.error();
}

// The trust file is read at every attempt: missing, not a certificate, or
// not the server's issuer.
TEST_F(RegistrationAttempt, RootStoreFileIsReadPerAttempt) {
    std::filesystem::remove(root_store_file());
    auto missing = attempt();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Failed to load certificate for registration: No such file or directory");

    fakecp::write_file(root_store_file(), "not a certificate");
    auto garbage = attempt();
    ASSERT_FALSE(garbage.has_value());
    EXPECT_FALSE(garbage.error().starts_with("Error when attempting")) << garbage.error();
    EXPECT_TRUE(fake.https().requests("POST", fakecp::kRegistrationPath).empty());

    fakecp::write_file(root_store_file(), fake.ca().certificate_pem());
    EXPECT_TRUE(attempt().has_value());
}

// A server whose certificate the trusted roots do not vouch for gets no
// request.
TEST_F(RegistrationAttempt, UntrustedServerFails) {
    fakecp::TestCa other("Another CA");
    fakecp::write_file(root_store_file(), other.certificate_pem());
    auto untrusted = attempt();
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_TRUE(untrusted.error().starts_with("Error when attempting to register the Velder: ")) << untrusted.error();
    EXPECT_NE(untrusted.error().find("certificate verify failed"), std::string::npos) << untrusted.error();
    EXPECT_TRUE(fake.https().requests("POST", fakecp::kRegistrationPath).empty());
}
