// Loading the system's roots into the root store: tenant CAs left out,
// unusable certificates skipped, reloads replacing the list, and a load that
// cannot read the roots failing the update and the refresh task.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/capture.hpp"
#include "proxy/tls/root_store.hpp"
#include "proxy/tls/root_store_native.hpp"
#include "proxy/tls/root_store_test_certs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/temp_dir.hpp"

namespace velder::proxy {
namespace {

using namespace std::chrono_literals;
using test::cn;
using test::make_cert_der;
using test::pem_block;
using Der = std::vector<unsigned char>;

// Points OpenSSL's verify-path variables at test files for one test.
class CertEnvironment {
public:
    CertEnvironment() {
        for (auto& [name, old] : saved_) {
            if (const char* v = std::getenv(name)) old = v;
            ::unsetenv(name);
        }
    }
    ~CertEnvironment() {
        for (auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name, old->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_{{"SSL_CERT_FILE", std::nullopt},
                                                                           {"SSL_CERT_DIR", std::nullopt}};
};

std::vector<Der> ders(const std::vector<TrustAnchor>& anchors) {
    std::vector<Der> out;
    for (const auto& a : anchors) {
        EXPECT_NE(a.certificate, nullptr);
        out.push_back(a.der);
    }
    return out;
}

std::vector<Der> stored(runtime::Runtime& rt) { return ders(runtime::block_on(rt, root_store_trust_anchors())); }

struct RootStoreLoad : ::testing::Test {
    runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
    CertEnvironment env;
    support::TempDir dir{"velder-root-store"};
    Der plain_a = make_cert_der(cn("Plain Root A"));
    Der plain_b = make_cert_der(cn("Plain Root B"));
    Der tenant = make_cert_der(cn("Korvel Tenant acme01 Root CA"));
    Der junk = Der{'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'};
};

TEST_F(RootStoreLoad, KeepsSystemRootsWithoutTenantCasAndSkipsUnusableOnes) {
    const auto bundle =
        dir.write("bundle.pem", pem_block(plain_a) + pem_block(tenant) + pem_block(junk) +
                                    pem_block(plain_a, "PRIVATE KEY") + pem_block(plain_b) + pem_block(plain_a));
    env.set("SSL_CERT_FILE", bundle.string());
    logging::CapturedLines log;

    auto updated = runtime::block_on(rt, update_root_store());
    ASSERT_TRUE(updated) << updated.error();

    EXPECT_EQ(stored(rt), (std::vector<Der>{plain_a, plain_b}));  // duplicate and other blocks dropped
    EXPECT_TRUE(log.has_message("Updating stored root certificates."));
    const auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Removing tenant CA cert from root cert store for outbound connections."),
              1);
    EXPECT_TRUE(log.has_message("Added cert to root store:\n" + byte_string_form(plain_a)));
    EXPECT_TRUE(log.has_message("Added cert to root store:\n" + byte_string_form(plain_b)));
    bool junk_line = false;
    for (const auto& m : messages) {
        if (m.starts_with("failed to add cert, error: ") && m.ends_with(R"(, cert: b"not a cert")")) junk_line = true;
    }
    EXPECT_TRUE(junk_line);
    EXPECT_TRUE(log.contains("ERROR korvel_proxy::tls"));
}

TEST_F(RootStoreLoad, RefreshReplacesTheWholeList) {
    const auto bundle = dir.write("bundle.pem", pem_block(plain_a));
    env.set("SSL_CERT_FILE", bundle.string());
    ASSERT_TRUE(runtime::block_on(rt, update_root_store()));
    ASSERT_EQ(stored(rt), std::vector<Der>{plain_a});

    // A root added and another removed from the system store.
    dir.write("bundle.pem", pem_block(plain_b));
    auto task = rt.spawn(run_root_store_refresh(20ms));
    std::vector<Der> now;
    for (int i = 0; i < 500 && now != std::vector<Der>{plain_b}; ++i) {
        std::this_thread::sleep_for(10ms);
        now = stored(rt);
    }
    EXPECT_EQ(now, std::vector<Der>{plain_b});
    task.abort();
    EXPECT_TRUE(runtime::block_on(rt, task.join()).error().is_cancelled());
}

TEST_F(RootStoreLoad, OneClientContextPerListOfRoots) {
    const auto bundle = dir.write("bundle.pem", pem_block(plain_a));
    env.set("SSL_CERT_FILE", bundle.string());
    ASSERT_TRUE(runtime::block_on(rt, update_root_store()));
    auto store = root_cert_store();
    auto first = runtime::block_on(rt, store->client_context());
    auto again = runtime::block_on(rt, store->client_context());
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->get(), again->get());
    // A refresh that finds the same roots keeps the context (and with its
    // generation the pooled connections made under it).
    const auto generation = runtime::block_on(rt, store->snapshot()).generation;
    ASSERT_TRUE(runtime::block_on(rt, update_root_store()));
    auto after_refresh = runtime::block_on(rt, store->client_context());
    ASSERT_TRUE(after_refresh);
    EXPECT_EQ(first->get(), after_refresh->get());
    EXPECT_EQ(runtime::block_on(rt, store->snapshot()).generation, generation);

    // Other roots make another.
    dir.write("bundle.pem", pem_block(plain_b));
    ASSERT_TRUE(runtime::block_on(rt, update_root_store()));
    auto after_change = runtime::block_on(rt, store->client_context());
    ASSERT_TRUE(after_change);
    EXPECT_NE(first->get(), after_change->get());
    EXPECT_GT(runtime::block_on(rt, store->snapshot()).generation, generation);
}

TEST_F(RootStoreLoad, FoldersFromTheEnvironmentAreReadFileByFile) {
    const support::TempDir second{"velder-root-store-2"};
    dir.write("a.pem", pem_block(plain_a));
    dir.write("README", "not a certificate\n");
    second.write("b.crt", pem_block(plain_b) + pem_block(plain_a));
    env.set("SSL_CERT_DIR", dir.path().string() + ":" + second.path().string());

    auto loaded = load_native_root_certs();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(ders(*loaded), (std::vector<Der>{plain_a, plain_b}));
}

TEST_F(RootStoreLoad, UnreadableRootsFailTheUpdateAndTheRefreshTask) {
    const auto bundle = dir.write("bundle.pem", pem_block(plain_a));
    env.set("SSL_CERT_FILE", bundle.string());
    ASSERT_TRUE(runtime::block_on(rt, update_root_store()));

    const std::string missing = (dir.path() / "missing.pem").string();
    const std::string broken =
        dir.write("broken.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
    for (const std::string& path : {missing, broken}) {
        env.set("SSL_CERT_FILE", path);
        auto loaded = load_native_root_certs();
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().starts_with("Failed to load native certificates. " + path)) << loaded.error();

        auto updated = runtime::block_on(rt, update_root_store());
        ASSERT_FALSE(updated);
        EXPECT_TRUE(updated.error().starts_with(
            "Load native root certs task panicked: Failed to load native certificates. " + path))
            << updated.error();
        EXPECT_EQ(stored(rt), std::vector<Der>{plain_a});  // the last good list stays
    }

    auto task = rt.spawn(run_root_store_refresh(1ms));
    auto ended = runtime::block_on(rt, task.join());
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is_failed());
    EXPECT_NE(ended.error().message.find("Load native root certs task panicked"), std::string::npos);
}

TEST(RootStoreTrustAnchor, RejectsWhatIsNotOneCertificate) {
    const Der cert = make_cert_der(cn("Plain Root"));
    ASSERT_TRUE(trust_anchor_from_der(cert));
    Der trailing = cert;
    trailing.push_back(0);
    EXPECT_EQ(trust_anchor_from_der(trailing).error(), "trailing data after certificate");
    const Der truncated(cert.begin(), cert.begin() + static_cast<long>(cert.size() / 2));
    EXPECT_FALSE(trust_anchor_from_der(truncated));
    EXPECT_FALSE(trust_anchor_from_der({}));
}

}  // namespace
}  // namespace velder::proxy
