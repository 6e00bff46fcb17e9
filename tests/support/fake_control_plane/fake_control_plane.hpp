#pragma once
// The whole fake Korvel Cloud for one test: a test CA and server
// certificate, the token issuer's keys, an HTTPS server for the plain
// endpoints and the gRPC command service, all on loopback.
//
// Layout (defaults): tenant "acme", base domain "korvel.test";
//   https://acme.id.korvel.test:P   HTTPS on 127.0.0.2:P, the Mostrin and
//                                   token issuer: POST /api/token, GET
//                                   /.well-known/openid-configuration/jwks,
//                                   GET /tenant-root-ca.pem
//   https://acme.api.korvel.test:P  the same HTTPS server: POST /api/agents
//   https://acme.ec.korvel.test:P   gRPC korvel.ZarvCommander on 127.0.0.3:P
// Both servers share the port P, so the issuer "https://acme.id.korvel.test:P"
// yields the base domain "korvel.test:P" and from it every other URL. With
// port 443 (root only) the URLs carry no port at all.
//
// The folder() holds ca.pem (the CA to trust), server.pem, server-key.pem
// and hosts (for run_in_private_hosts.sh).
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_control_plane/commander_server.hpp"
#include "support/fake_control_plane/hosts_file.hpp"
#include "support/fake_control_plane/https_server.hpp"
#include "support/fake_control_plane/jwt_keys.hpp"
#include "support/fake_control_plane/temp_folder.hpp"
#include "support/fake_control_plane/test_pki.hpp"

namespace velder::fakecp {

inline constexpr const char* kTokenPath = "/api/token";
inline constexpr const char* kJwksPath = "/.well-known/openid-configuration/jwks";
inline constexpr const char* kRegistrationPath = "/api/agents";
inline constexpr const char* kTenantCaPath = "/tenant-root-ca.pem";

struct FakeControlPlaneOptions {
    std::string tenant = "acme";
    std::string base_domain = "korvel.test";
    std::string https_address = "127.0.0.2";  // the id and api hosts
    std::string grpc_address = "127.0.0.3";   // the ec host
    std::uint16_t port = 0;                   // 0: a free port, the same for both servers
    bool start = true;                        // start both servers in the constructor
};

// What the token endpoint's default handler issues.
struct TokenSettings {
    JwtAlg alg = JwtAlg::RS256;
    std::optional<std::string> kid;  // header "kid"; unset: the signing key's own
    bool omit_kid = false;           // no "kid" in the header at all
    std::string issuer;              // the fake's issuer() unless changed
    std::string tenant;              // the fake's tenant unless changed
    std::string subject = "velder-test-agent";
    std::optional<std::string> audience = std::string("korvel-cloud");
    std::chrono::seconds exp_in{3600};  // claim "exp" = now + exp_in (may be negative)
    std::int64_t expires_in = 3600;     // "expiresIn" of the response
    std::string token_type = "Bearer";
    boost::json::object extra_claims;  // added to the payload, replacing claims of the same name
};

class FakeControlPlane {
public:
    explicit FakeControlPlane(FakeControlPlaneOptions options = {});
    ~FakeControlPlane();
    FakeControlPlane(const FakeControlPlane&) = delete;
    FakeControlPlane& operator=(const FakeControlPlane&) = delete;

    // Names and URLs.
    const std::string& tenant() const;
    std::uint16_t port() const;
    std::string id_host() const;  // "acme.id.korvel.test"
    std::string api_host() const;
    std::string ec_host() const;
    std::string base_domain_with_port() const;  // what the agent derives from the issuer
    std::string issuer() const;                 // "https://acme.id.korvel.test:P"
    std::string mostrin_url() const;            // same as issuer()
    std::string token_url() const;
    std::string jwks_url() const;
    std::string registration_url() const;
    std::string tenant_ca_url() const;
    std::string ec_url() const;

    // Files.
    const std::filesystem::path& folder() const;
    std::filesystem::path ca_file() const;
    std::filesystem::path hosts_file() const;
    std::vector<HostsEntry> hosts_entries() const;
    // curl-style "host:port:address" pairs for the three hosts.
    std::vector<std::string> resolve_entries() const;

    // Parts.
    const TestCa& ca() const;
    const TlsIdentity& server_identity() const;
    const JwtKeys& keys() const;
    HttpsServer& https();
    CommanderServer& commander();

    // Tokens.
    TokenSettings token_settings() const;  // with issuer and tenant filled in
    void set_token_settings(TokenSettings settings);
    boost::json::object claims(const TokenSettings& settings) const;
    std::string mint_token(const TokenSettings& settings) const;
    std::string mint_token() const { return mint_token(token_settings()); }
    // {"token":{"accessToken":..,"tokenType":..,"expiresIn":..}}
    static std::string token_response_body(const std::string& access_token, std::int64_t expires_in,
                                           const std::string& token_type = "Bearer");

    // GetCertificate answers, once its one-shot replies are used up, with the
    // request's CSR signed by ca(): the leaf (valid for 24 h), then the CA,
    // as the control plane does; a CSR that cannot be read gets
    // INVALID_ARGUMENT. commander().set_responder(Rpc::GetCertificate, {})
    // goes back to the plain default (OK, empty message).
    static GrpcReply certificate_reply(const TestCa& ca, const GrpcCall& call);

    // GetPolicy's answer carrying `directive_json`, cached by the agent for
    // `max_age` seconds when given. For answers chosen per request:
    //   fake.commander().set_responder(Rpc::GetPolicy, [](const GrpcCall& c) {
    //       auto request = c.request_as<korvel::PolicyRequest>();  // client_request: JSON text
    //       return FakeControlPlane::policy_reply(..., 30);
    //   });
    static GrpcReply policy_reply(const std::string& directive_json, std::optional<int> max_age = std::nullopt);

    void start();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velder::fakecp
