#pragma once
// The certificate chain of a decrypted tunnel, issued by the control plane
// for a signing request the agent made (GetCertificate).
//
//   auto pair = co_await create_key_pair_and_cert_chain(host, control_plane, directive_request);
//   // pair: fresh P-256 key (PKCS#8) + the DER chain, or the boxed error of
//   // the step that failed (CSR, the command layer's CommandsError, bad PEM).
//
// Nothing here checks the issued chain against the key or the host: a chain
// that does not fit fails the tunnel's handshake later.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "caching/assessment_texts.hpp"
#include "controlplane/control_plane_client.hpp"
#include "directive/directive_request.hpp"
#include "net/ip.hpp"
#include "proxy/tls/tls_error.hpp"
#include "proxy/tls/tls_key_pair.hpp"

namespace velder::proxy {

inline constexpr const char* kTlsDecryptionLogTarget = "korvel_proxy::tls_decryption";

using CertChain = std::vector<DerBytes>;
using CertChainResult = tl::expected<CertChain, BoxedError>;
using KeyPairResult = tl::expected<TlsDecryptionKeyPair, BoxedError>;

class CertChainFetching {
public:
    virtual ~CertChainFetching() = default;
    // Sends the request (PEM) for the connection `request` describes and
    // gives the issued chain's certificates; possibly none.
    virtual boost::asio::awaitable<CertChainResult> fetch_cert_chain_from_backend(
        std::string csr_pem, directive::DirectiveRequest request) = 0;
};

// The assessments a control-plane request carries for the client workload at
// an address.
using AssessmentSource = std::function<boost::asio::awaitable<caching::AssessmentTexts>(net::SocketAddress)>;

// The process-wide gathering for the client's address (assessment/gathering.hpp).
AssessmentSource default_assessment_source();

class CertChainFetcher final : public CertChainFetching {
public:
    explicit CertChainFetcher(std::shared_ptr<controlplane::ControlPlaneClient> client,
                              AssessmentSource assessments = default_assessment_source());

    boost::asio::awaitable<CertChainResult> fetch_cert_chain_from_backend(std::string csr_pem,
                                                                          directive::DirectiveRequest request) override;

private:
    std::shared_ptr<controlplane::ControlPlaneClient> client_;
    AssessmentSource assessments_;
};

// A new key and signing request for `host`, then the chain from `fetcher`;
// the key is dropped when the fetch fails. `fetcher` is by reference: callers
// hold it and co_await this at once.
boost::asio::awaitable<KeyPairResult> create_key_pair_and_cert_chain(std::string host, CertChainFetching& fetcher,
                                                                     directive::DirectiveRequest request);

// The same through a CertChainFetcher over `client`.
boost::asio::awaitable<KeyPairResult> create_key_pair_and_cert_chain(
    std::string host, std::shared_ptr<controlplane::ControlPlaneClient> client, directive::DirectiveRequest request);

}  // namespace velder::proxy
