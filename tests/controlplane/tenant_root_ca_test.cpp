// The tenant root CA fetch against the fake control plane over loopback HTTPS.
#include "controlplane/tenant_root_ca.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "controlplane/token_test_support.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "testing/block_on.hpp"

namespace velder::controlplane {
namespace {

using namespace std::chrono;
using fakecp::HttpReply;
using fakecp::kTenantCaPath;
using test::fresh_fake;
using test::ip_base;

std::string ca_url() { return ip_base() + kTenantCaPath; }

// Far beyond what a loaded machine takes to answer on loopback; the
// production limit (3 s) is not what these tests are about.
constexpr seconds kLongLimit{30};

tl::expected<std::string, std::string> try_fetch(seconds timeout = kLongLimit) {
    return testing::block_on(try_fetch_tenant_root_ca(ca_url(), timeout));
}

HttpReply pem_reply(std::string body, unsigned status = 200) {
    return HttpReply::with_status(status, std::move(body)).header("content-type", "application/x-pem-file");
}

TEST(TenantRootCa, FetchesTheCertificateAsReceived) {
    auto& fake = fresh_fake();
    logging::CapturedLines log;
    auto pem = try_fetch();
    ASSERT_TRUE(pem.has_value()) << pem.error();
    EXPECT_EQ(*pem, fake.ca().certificate_pem());
    auto requests = fake.https().requests("GET", kTenantCaPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("accept"), "application/x-pem-file");
    EXPECT_TRUE(requests[0].header("user-agent").has_value());
    EXPECT_TRUE(log.has_message("Fetching Korvel tenant root CA certificate."));
    EXPECT_TRUE(log.has_message("Successfully fetched Korvel tenant root CA certificate."));

    // The holder's slot is written by the single attempt and shared by copies.
    TenantRootCa holder = new_tenant_root_ca(ca_url());
    TenantRootCa copy = holder;
    EXPECT_FALSE(testing::block_on(copy.stored_tenant_root_ca()).has_value());
    ASSERT_TRUE(testing::block_on(fetch_tenant_root_ca_once(holder, kLongLimit)).has_value());
    EXPECT_EQ(testing::block_on(copy.stored_tenant_root_ca()), fake.ca().certificate_pem());
}

TEST(TenantRootCa, EachCheckFailsWithItsText) {
    const std::string ca_pem = fresh_fake().ca().certificate_pem();
    std::string damaged = ca_pem;
    damaged[damaged.find('\n') + 10] = '!';
    struct Case {
        const char* name;
        HttpReply reply;
        std::string error;
        bool prefix = false;
    };
    const std::vector<Case> cases = {
        {"201 with a PEM body", pem_reply(ca_pem, 201),
         "Unable to fetch the tenant root CA certificate (" + ca_url() + "). Status code: 201 Created."},
        {"204", pem_reply("", 204),
         "Unable to fetch the tenant root CA certificate (" + ca_url() + "). Status code: 204 No Content."},
        {"404", HttpReply::with_status(404),
         "Unable to fetch the tenant root CA certificate (" + ca_url() + "). Status code: 404 Not Found."},
        {"no content type", HttpReply::with_status(200, ca_pem),
         "Missing content-type for tenant root CA certificate response."},
        {"charset parameter",
         HttpReply::with_status(200, ca_pem).header("content-type", "application/x-pem-file; charset=utf-8"),
         "Unexpected content-type for tenant root CA cert call: application/x-pem-file; charset=utf-8"},
        {"other case", HttpReply::with_status(200, ca_pem).header("content-type", "Application/X-PEM-File"),
         "Unexpected content-type for tenant root CA cert call: Application/X-PEM-File"},
        {"non-ASCII", HttpReply::with_status(200, ca_pem).header("content-type", "application/x-pem-f\xC3\xAFle"),
         "Unexpected content-type for tenant root CA cert call: <non-ascii header value>"},
        {"not PEM", pem_reply("hello"), "Could not decode PEM certificate: no certificate found"},
        {"damaged PEM", pem_reply(damaged), "Could not decode PEM certificate: ", true},
        {"CA followed by garbage PEM", pem_reply(ca_pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
         "Could not decode PEM certificate: ", true},
        // The server's chain: its leaf (not a CA) first, then the CA.
        {"leaf certificate", pem_reply(fresh_fake().server_identity().certificate_chain_pem),
         "The tenant root CA certificate is not a CA certificate."},
        {"dropped connection", HttpReply::dropped(), "error sending request for url (" + ca_url() + "); ", true},
        {"redirect from https to http",
         HttpReply::with_status(302).header("location", "http://127.0.0.2:1/ca.pem"),
         "error following redirect for url (" + ca_url() + ")", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& fake = fresh_fake();
        fake.https().script("GET", kTenantCaPath, c.reply);
        logging::CapturedLines log;
        auto pem = try_fetch();
        ASSERT_FALSE(pem.has_value());
        if (c.prefix) {
            EXPECT_EQ(pem.error().rfind(c.error, 0), 0u) << pem.error();
        } else {
            EXPECT_EQ(pem.error(), c.error);
        }
        EXPECT_FALSE(log.has_message("Successfully fetched Korvel tenant root CA certificate."));
    }
}

TEST(TenantRootCa, StatusErrorMasksThePasswordOfTheUrl) {
    auto& fake = fresh_fake();
    fake.https().script("GET", kTenantCaPath, HttpReply::with_status(404));
    const std::string url = "https://agent:s3cret@" + ip_base().substr(8) + kTenantCaPath;
    auto pem = testing::block_on(try_fetch_tenant_root_ca(url, 3s));
    ASSERT_FALSE(pem.has_value());
    EXPECT_EQ(pem.error(), "Unable to fetch the tenant root CA certificate (https://agent:***@" +
                               ip_base().substr(8) + kTenantCaPath + "). Status code: 404 Not Found.");
}

TEST(TenantRootCa, RetryTaskBacksOffUpTo180SecondsUntilAnAttemptSucceeds) {
    auto& fake = fresh_fake();
    for (int i = 0; i < 9; ++i) fake.https().script("GET", kTenantCaPath, HttpReply::with_status(503));
    TenantRootCa holder = new_tenant_root_ca(ca_url());
    std::vector<seconds> sleeps;
    TenantCaRetrySettings settings;
    settings.attempt_timeout = 5s;
    settings.sleep = [&sleeps](nanoseconds d) -> boost::asio::awaitable<void> {
        sleeps.push_back(duration_cast<seconds>(d));
        co_return;
    };
    logging::CapturedLines log;
    testing::block_on(fetch_tenant_root_ca(holder, std::move(settings)));

    const std::vector<seconds> expected = {2s, 4s, 8s, 16s, 32s, 64s, 128s, 180s, 180s};
    EXPECT_EQ(sleeps, expected);
    EXPECT_EQ(testing::block_on(holder.stored_tenant_root_ca()), fake.ca().certificate_pem());
    EXPECT_EQ(fake.https().requests("GET", kTenantCaPath).size(), 10u);
    EXPECT_TRUE(log.has_message("Unable to fetch the tenant root CA certificate (" + ca_url() +
                                "). Status code: 503 Service Unavailable."));
    EXPECT_TRUE(log.has_message("Tenant root CA certificate could not be fetched. Will try again in 2 seconds."));
    EXPECT_TRUE(log.has_message("Tenant root CA certificate could not be fetched. Will try again in 180 seconds."));
}

TEST(TenantRootCa, StartUpStep) {
    auto& fake = fresh_fake();
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    const auto init = [&rt](std::optional<std::string> url) {
        return runtime::block_on(rt, init_tenant_root_ca(rt.executor(), url));
    };

    // Unset or empty: no holder, no request.
    EXPECT_FALSE(init(std::nullopt).has_value());
    EXPECT_FALSE(init(std::string()).has_value());
    EXPECT_TRUE(fake.https().requests().empty());

    {
        logging::CapturedLines log;
        auto holder = init(ca_url());
        ASSERT_TRUE(holder.has_value());
        EXPECT_EQ(testing::block_on(holder->stored_tenant_root_ca()), fake.ca().certificate_pem());
        EXPECT_TRUE(log.has_message("Acquired tenant root CA certificate."));
    }

    // A failed first attempt leaves the retry task running; its first retry is immediate.
    fake.https().script("GET", kTenantCaPath, HttpReply::with_status(500));
    logging::CapturedLines log;
    auto holder = init(ca_url());
    ASSERT_TRUE(holder.has_value());
    EXPECT_TRUE(log.has_message("Initial request for tenant root CA certificate failed (Unable to fetch the tenant "
                                "root CA certificate (" +
                                ca_url() + "). Status code: 500 Internal Server Error.). Will try again."));
    std::optional<std::string> stored;
    for (int i = 0; i < 250 && !stored; ++i) {
        std::this_thread::sleep_for(20ms);
        stored = testing::block_on(holder->stored_tenant_root_ca());
    }
    EXPECT_EQ(stored, fake.ca().certificate_pem());
}

}  // namespace
}  // namespace velder::controlplane
