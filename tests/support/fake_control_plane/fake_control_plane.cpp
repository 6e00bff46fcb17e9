#include "support/fake_control_plane/fake_control_plane.hpp"

#include <boost/json/serialize.hpp>
#include <stdexcept>

#include "korvel/zarv_commander.pb.h"
#include <mutex>
#include <system_error>

namespace velder::fakecp {

struct FakeControlPlane::Impl {
    FakeControlPlaneOptions options;
    TempFolder folder{"velder-fakecp"};
    TestCa ca{"Velder Test Root CA"};
    TlsIdentity identity;
    JwtKeys keys;
    std::unique_ptr<HttpsServer> https;
    std::unique_ptr<CommanderServer> commander;
    std::uint16_t port = 0;

    mutable std::mutex mu;
    std::optional<TokenSettings> token_settings;  // unset: the defaults

    std::string authority(const std::string& host) const {
        return port == 443 ? host : host + ":" + std::to_string(port);
    }
    std::string host(const char* middle) const { return options.tenant + middle + options.base_domain; }
};

FakeControlPlane::FakeControlPlane(FakeControlPlaneOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    const auto& o = impl_->options;
    ServerCertSpec spec;
    spec.dns_names = {impl_->host(".id."), impl_->host(".api."), impl_->host(".ec."), "localhost"};
    spec.ip_addresses = {"127.0.0.1", "::1"};
    for (const auto& a : {o.https_address, o.grpc_address})
        if (a != "127.0.0.1" && a != "::1") spec.ip_addresses.push_back(a);
    impl_->identity = impl_->ca.issue_server(spec);

    impl_->folder.write("ca.pem", impl_->ca.certificate_pem());
    impl_->folder.write("server.pem", impl_->identity.certificate_chain_pem);
    impl_->folder.write("server-key.pem", impl_->identity.private_key_pem);

    // Both servers must share one port: pick it with the gRPC server, then
    // take the same number on the HTTPS address; try again on a collision.
    for (int attempt = 0;; ++attempt) {
        impl_->commander = std::make_unique<CommanderServer>(impl_->identity, o.grpc_address, o.port);
        impl_->commander->start();
        impl_->https = std::make_unique<HttpsServer>(impl_->identity, o.https_address, impl_->commander->port());
        try {
            impl_->https->start();
            break;
        } catch (const std::system_error&) {
            impl_->https.reset();
            impl_->commander.reset();
            if (o.port != 0 || attempt >= 20) throw;
        }
    }
    impl_->port = impl_->commander->port();
    write_hosts_file(hosts_file(), hosts_entries());

    Impl* self = impl_.get();
    impl_->https->set_handler("POST", kTokenPath, [this](const HttpRecord&) {
        TokenSettings settings = token_settings();
        return HttpReply::json(token_response_body(mint_token(settings), settings.expires_in, settings.token_type));
    });
    impl_->https->set_handler("GET", kJwksPath,
                              [self](const HttpRecord&) { return HttpReply::json(self->keys.jwks_json()); });
    impl_->https->set_handler("POST", kRegistrationPath, [](const HttpRecord&) { return HttpReply::json("{}"); });
    impl_->https->set_handler("GET", kTenantCaPath, [self](const HttpRecord&) {
        return HttpReply::with_status(200, self->ca.certificate_pem()).header("content-type", "application/x-pem-file");
    });

    impl_->commander->set_responder(Rpc::GetCertificate,
                                    [self](const GrpcCall& call) { return certificate_reply(self->ca, call); });

    if (!o.start) stop();
}

GrpcReply FakeControlPlane::certificate_reply(const TestCa& ca, const GrpcCall& call) {
    const auto request = call.request_as<korvel::CertificateRequest>();
    korvel::CertificateResponse response;
    try {
        response.set_certificate_chain(ca.sign_csr_for(request.certificate_signing_request()));
    } catch (const std::runtime_error& e) {
        return GrpcReply::status(::grpc::StatusCode::INVALID_ARGUMENT, e.what());
    }
    return GrpcReply::message(response);
}

GrpcReply FakeControlPlane::policy_reply(const std::string& directive_json, std::optional<int> max_age) {
    korvel::PolicyResponse response;
    response.set_policy(directive_json);
    GrpcReply reply = GrpcReply::message(response);
    if (max_age) reply.trailer("cache-control", "max-age=" + std::to_string(*max_age));
    return reply;
}

FakeControlPlane::~FakeControlPlane() { stop(); }

const std::string& FakeControlPlane::tenant() const { return impl_->options.tenant; }
std::uint16_t FakeControlPlane::port() const { return impl_->port; }
std::string FakeControlPlane::id_host() const { return impl_->host(".id."); }
std::string FakeControlPlane::api_host() const { return impl_->host(".api."); }
std::string FakeControlPlane::ec_host() const { return impl_->host(".ec."); }

std::string FakeControlPlane::base_domain_with_port() const { return impl_->authority(impl_->options.base_domain); }

std::string FakeControlPlane::issuer() const { return "https://" + impl_->authority(id_host()); }
std::string FakeControlPlane::mostrin_url() const { return issuer(); }
std::string FakeControlPlane::token_url() const { return issuer() + kTokenPath; }
std::string FakeControlPlane::jwks_url() const { return issuer() + kJwksPath; }
std::string FakeControlPlane::registration_url() const {
    return "https://" + impl_->authority(api_host()) + kRegistrationPath;
}
std::string FakeControlPlane::tenant_ca_url() const { return issuer() + kTenantCaPath; }
std::string FakeControlPlane::ec_url() const { return "https://" + impl_->authority(ec_host()); }

const std::filesystem::path& FakeControlPlane::folder() const { return impl_->folder.path(); }
std::filesystem::path FakeControlPlane::ca_file() const { return folder() / "ca.pem"; }
std::filesystem::path FakeControlPlane::hosts_file() const { return folder() / "hosts"; }

std::vector<HostsEntry> FakeControlPlane::hosts_entries() const {
    const auto& o = impl_->options;
    return {{o.https_address, {id_host(), api_host()}}, {o.grpc_address, {ec_host()}}};
}

std::vector<std::string> FakeControlPlane::resolve_entries() const {
    const auto& o = impl_->options;
    auto entry = [&](const std::string& host, const std::string& address) {
        bool v6 = address.find(':') != std::string::npos;
        return host + ":" + std::to_string(impl_->port) + ":" + (v6 ? "[" + address + "]" : address);
    };
    return {entry(id_host(), o.https_address), entry(api_host(), o.https_address), entry(ec_host(), o.grpc_address)};
}

const TestCa& FakeControlPlane::ca() const { return impl_->ca; }
const TlsIdentity& FakeControlPlane::server_identity() const { return impl_->identity; }
const JwtKeys& FakeControlPlane::keys() const { return impl_->keys; }
HttpsServer& FakeControlPlane::https() { return *impl_->https; }
CommanderServer& FakeControlPlane::commander() { return *impl_->commander; }

TokenSettings FakeControlPlane::token_settings() const {
    TokenSettings settings;
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->token_settings) settings = *impl_->token_settings;
    }
    if (settings.issuer.empty()) settings.issuer = issuer();
    if (settings.tenant.empty()) settings.tenant = impl_->options.tenant;
    return settings;
}

void FakeControlPlane::set_token_settings(TokenSettings settings) {
    std::lock_guard lock(impl_->mu);
    impl_->token_settings = std::move(settings);
}

boost::json::object FakeControlPlane::claims(const TokenSettings& settings) const {
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    boost::json::object payload;
    payload["iss"] = settings.issuer.empty() ? issuer() : settings.issuer;
    payload["sub"] = settings.subject;
    if (settings.audience) payload["aud"] = *settings.audience;
    payload["tenant"] = settings.tenant.empty() ? impl_->options.tenant : settings.tenant;
    payload["iat"] = now;
    payload["exp"] = now + settings.exp_in.count();
    for (const auto& [k, v] : settings.extra_claims) payload[k] = v;
    return payload;
}

std::string FakeControlPlane::mint_token(const TokenSettings& settings) const {
    std::optional<std::string> kid;
    if (!settings.omit_kid) kid = settings.kid ? *settings.kid : impl_->keys.kid(settings.alg);
    return impl_->keys.sign(settings.alg, claims(settings), kid);
}

std::string FakeControlPlane::token_response_body(const std::string& access_token, std::int64_t expires_in,
                                                  const std::string& token_type) {
    boost::json::object token;
    token["accessToken"] = access_token;
    token["tokenType"] = token_type;
    token["expiresIn"] = expires_in;
    boost::json::object body;
    body["token"] = std::move(token);
    return boost::json::serialize(body);
}

void FakeControlPlane::start() {
    impl_->commander->start();
    impl_->https->start();
}

void FakeControlPlane::stop() {
    if (impl_->https) impl_->https->stop();
    if (impl_->commander) impl_->commander->stop();
}

}  // namespace velder::fakecp
