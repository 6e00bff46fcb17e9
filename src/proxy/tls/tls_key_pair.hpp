#pragma once
// The identity a decrypted tunnel presents as the TLS server for one host: the
// certificate chain the control plane issued and the private key generated
// for its signing request. Copies share the key, never duplicate it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tls/context.hpp"

namespace velder::proxy {

using DerBytes = std::vector<std::uint8_t>;

// A PKCS#8 DER private key. It never leaves the process; its bytes are wiped
// when the last holder lets go, and it never prints.
class Pkcs8Key {
public:
    explicit Pkcs8Key(DerBytes der) noexcept : der_(std::move(der)) {}
    ~Pkcs8Key();
    Pkcs8Key(Pkcs8Key&& other) noexcept : der_(std::move(other.der_)) { other.der_.clear(); }
    Pkcs8Key& operator=(Pkcs8Key&&) = delete;
    Pkcs8Key(const Pkcs8Key&) = delete;
    Pkcs8Key& operator=(const Pkcs8Key&) = delete;

    const DerBytes& der() const noexcept { return der_; }

    // The TLS server configuration presenting `chain` with this key. Made on
    // first use and kept with the key, which every copy of the pair shares
    // (the cached one included), so the tunnels of a host share it; asked
    // with another chain, it is made anew.
    tl::expected<std::shared_ptr<const tls::ServerContext>, tls::ContextError> server_context(
        const std::vector<DerBytes>& chain) const;

private:
    DerBytes der_;
    mutable std::mutex context_mutex_;
    mutable std::vector<DerBytes> context_chain_;
    mutable std::shared_ptr<const tls::ServerContext> context_;
};

struct TlsDecryptionKeyPair {
    std::vector<DerBytes> cert_chain;  // as issued, in the order of its PEM blocks
    std::shared_ptr<const Pkcs8Key> private_key;
};

// TlsDecryptionKeyPair { cert_chain: [<N bytes>, ...], private_key: "***REDACTED***" }
std::string debug_text(const TlsDecryptionKeyPair& pair);

}  // namespace velder::proxy
