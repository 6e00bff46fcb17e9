#include "proxy/tls/tls_key_pair.hpp"

#include <openssl/crypto.h>

namespace velder::proxy {

Pkcs8Key::~Pkcs8Key() {
    if (!der_.empty()) OPENSSL_cleanse(der_.data(), der_.size());
}

tl::expected<std::shared_ptr<const tls::ServerContext>, tls::ContextError> Pkcs8Key::server_context(
    const std::vector<DerBytes>& chain) const {
    std::lock_guard lock(context_mutex_);
    if (context_ && context_chain_ == chain) return context_;
    auto made = tls::make_server_context(chain, der_);
    if (!made) return made;
    context_ = *made;
    context_chain_ = chain;
    return made;
}

std::string debug_text(const TlsDecryptionKeyPair& pair) {
    std::string out = "TlsDecryptionKeyPair { cert_chain: [";
    bool first = true;
    for (const auto& cert : pair.cert_chain) {
        if (!first) out += ", ";
        first = false;
        out += "<" + std::to_string(cert.size()) + " bytes>";
    }
    out += "], private_key: \"***REDACTED***\" }";
    return out;
}

}  // namespace velder::proxy
