#include "proxy/tls/cert_chain_fetching.hpp"

#include <utility>

#include "assessment/agent_assessment.hpp"
#include "assessment/gathering.hpp"
#include "logging/log.hpp"
#include "proxy/tls/cert_pem.hpp"
#include "proxy/tls/cert_signing_request.hpp"

namespace velder::proxy {

namespace asio = boost::asio;

AssessmentSource default_assessment_source() {
    return [](net::SocketAddress client) -> asio::awaitable<caching::AssessmentTexts> {
        auto gathered = co_await assessment::zarv_function_assessment(client);
        co_return caching::AssessmentTexts::from_request_texts(assessment::agent_assessment_json(gathered),
                                                               assessment::workload_assessment_json(gathered));
    };
}

CertChainFetcher::CertChainFetcher(std::shared_ptr<controlplane::ControlPlaneClient> client,
                                   AssessmentSource assessments)
    : client_(std::move(client)), assessments_(std::move(assessments)) {
    if (!assessments_) assessments_ = default_assessment_source();
}

asio::awaitable<CertChainResult> CertChainFetcher::fetch_cert_chain_from_backend(std::string csr_pem,
                                                                                directive::DirectiveRequest request) {
    const auto& info = request.connection_info;
    caching::AssessmentTexts assessments = co_await assessments_(net::SocketAddress{info.source_ip, info.source_port});

    VELDER_LOG_DEBUG(kTlsDecryptionLogTarget, "Sending certificate signing request:\n{}", csr_pem);
    auto chain = co_await client_->get_certificate(directive::directive_request_to_json(request),
                                                   assessments.workload.value_or(std::string()),
                                                   std::move(assessments.agent), std::move(csr_pem));
    if (!chain) co_return tl::make_unexpected(BoxedError(std::make_shared<controlplane::CommandsError>(chain.error())));
    VELDER_LOG_DEBUG(kTlsDecryptionLogTarget, "Got certificate chain from backend:\n{}",
                     pem_certificate_blocks(*chain));

    auto certs = parse_pem_certificates(*chain);
    if (!certs) co_return tl::make_unexpected(boxed_error(std::move(certs.error())));
    co_return std::move(*certs);
}

asio::awaitable<KeyPairResult> create_key_pair_and_cert_chain(std::string host, CertChainFetching& fetcher,
                                                              directive::DirectiveRequest request) {
    auto made = create_key_pair_and_csr(host);
    if (!made) co_return tl::make_unexpected(boxed_error(std::move(made.error())));
    auto chain = co_await fetcher.fetch_cert_chain_from_backend(std::move(made->csr_pem), std::move(request));
    if (!chain) co_return tl::make_unexpected(std::move(chain.error()));
    co_return TlsDecryptionKeyPair{std::move(*chain), std::make_shared<const Pkcs8Key>(std::move(made->private_key))};
}

asio::awaitable<KeyPairResult> create_key_pair_and_cert_chain(std::string host,
                                                              std::shared_ptr<controlplane::ControlPlaneClient> client,
                                                              directive::DirectiveRequest request) {
    CertChainFetcher fetcher(std::move(client));
    co_return co_await create_key_pair_and_cert_chain(std::move(host), fetcher, std::move(request));
}

}  // namespace velder::proxy
