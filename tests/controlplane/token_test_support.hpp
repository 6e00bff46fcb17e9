#pragma once
// One fake control plane per test process for the token and tenant CA
// tests, reached over loopback by IP address (127.0.0.2), so that no name
// resolution is needed. The key set and tenant CA requests trust only the
// default roots, so the fake's CA becomes the process's default trust bundle
// (SSL_CERT_FILE) before any TLS context is built.
#include <cstdlib>
#include <string>

#include "controlplane/token_fetcher.hpp"
#include "net/host.hpp"
#include "support/fake_control_plane/fake_control_plane.hpp"

namespace velder::controlplane::test {

inline fakecp::FakeControlPlane& shared_fake() {
    static fakecp::FakeControlPlane* fake = [] {
        auto* f = new fakecp::FakeControlPlane();
        ::setenv("SSL_CERT_FILE", f->ca_file().c_str(), 1);
        return f;
    }();
    return *fake;
}

// "https://127.0.0.2:P": the fake's HTTPS server by address.
inline std::string ip_base() { return "https://127.0.0.2:" + std::to_string(shared_fake().port()); }

inline net::Host fake_ip_host() { return net::Host::ipv4({127, 0, 0, 2}); }

// The fake as a test expects it: running, no scripted replies or recorded
// requests, tokens issued by ip_base() with RS256 for an hour.
inline fakecp::FakeControlPlane& fresh_fake() {
    auto& fake = shared_fake();
    if (!fake.https().running()) fake.https().start();
    for (const char* path : {fakecp::kTokenPath, fakecp::kJwksPath, fakecp::kTenantCaPath}) {
        fake.https().clear_script("POST", path);
        fake.https().clear_script("GET", path);
    }
    fake.https().clear_requests();
    fakecp::TokenSettings settings;
    settings.issuer = ip_base();
    fake.set_token_settings(settings);
    return fake;
}

// A fetcher for the fake's token endpoint that trusts its issuer address.
inline TokenFetcher fake_fetcher(std::optional<TenantRootCa> tenant_ca = std::nullopt) {
    return with_trusted_issuer_domains(new_token_fetcher(ip_base() + fakecp::kTokenPath, std::move(tenant_ca)),
                                       {fake_ip_host()});
}

}  // namespace velder::controlplane::test
