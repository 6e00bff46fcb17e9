#pragma once
// The Kerberos attested document: a GSSAPI krb5 token for
// "HTTP/<Mostrin host>@<REALM>" sent to the Mostrin's
// /api/v1/attested-document/kerberos, the Mostrin's reply token checked, and
// the signed document it answers with.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assessment/boxed_error.hpp"
#include "assessment/cache.hpp"
#include "assessment/gatherer.hpp"
#include "assessment/seams.hpp"
#include "net/url.hpp"
#include "types/options_assessment.hpp"

namespace velder::assessment {

// The host's domain for the SPN: the krb5 default realm, else the DNS domain
// of the host's name, else "No results returned".
class SystemDomainGathering final : public DomainGathering {
public:
    boost::asio::awaitable<Boxed<std::string>> get() override;
};

struct InitiatedContext {
    std::unique_ptr<SecurityContext> context;
    std::vector<std::uint8_t> token;
};

// Starts a client context for `spn`; errors read
// "Unable to initialize Kerberos authentication: " + the library's text.
using SecurityContextInitiator = std::function<Boxed<InitiatedContext>(const std::string& spn)>;
SecurityContextInitiator gssapi_security_context_initiator();

// The production Kerberos gathering.
class MostrinKerberosGathering final : public KerberosAssessmentGathering {
public:
    MostrinKerberosGathering(net::Url mostrin_url, std::shared_ptr<DomainGathering> domain,
                             SecurityContextInitiator initiate = gssapi_security_context_initiator());
    boost::asio::awaitable<Boxed<std::optional<KerberosAssessment>>> get() override;

private:
    net::Url mostrin_url_;
    std::shared_ptr<DomainGathering> domain_;
    SecurityContextInitiator initiate_;
};

// The document's "expiresAt" (seconds since the epoch), or why there is none.
Boxed<std::int64_t> kerberos_document_expiry(const KerberosAssessment& assessment);
// The wall-clock instant of `expires_at`; none when it is negative or out of range.
std::optional<std::chrono::system_clock::time_point> kerberos_expiry_instant(std::int64_t expires_at);

// The Kerberos step: nothing unless enabled with a Mostrin URL, the cached
// document while fresh, nothing while the gate holds attempts back;
// otherwise `kerberos.get()`, recorded, and cached until the document's own
// expiry. Errors are the caller's to log. The seam is by reference: callers
// hold it and co_await this at once.
boost::asio::awaitable<Boxed<std::optional<KerberosAssessment>>> kerberos_step(
    std::shared_ptr<AssessmentGatherer> gatherer, AssessmentCache cache, KerberosAssessmentGathering& kerberos);

}  // namespace velder::assessment
