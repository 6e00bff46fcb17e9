#include "assessment/kerberos.hpp"

#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "assessment/metadata_client.hpp"
#include "json/json.hpp"
#include "logging/log.hpp"
#include "net/base64.hpp"
#include "platform/gssapi_client.hpp"
#include "platform/host_facts.hpp"
#include "runtime/runtime.hpp"

namespace velder::assessment {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kAttestedDocumentTimeout{200};

std::string upper_case(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

bool visible_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

class GssapiSecurityContext final : public SecurityContext {
public:
    explicit GssapiSecurityContext(std::unique_ptr<platform::Krb5Context> context) : context_(std::move(context)) {}
    Boxed<void> complete_context(std::span<const std::uint8_t> token) override {
        auto done = platform::finish_krb5_context(std::move(context_), token);
        if (!done) return boxed(kCompleteContextFailure);
        return {};
    }

private:
    std::unique_ptr<platform::Krb5Context> context_;
};

}  // namespace

asio::awaitable<Boxed<std::string>> SystemDomainGathering::get() {
    auto done = co_await runtime::spawn_blocking([]() -> tl::expected<std::string, std::string> {
        if (auto realm = platform::krb5_default_realm()) return realm;
        return platform::read_dns_domain();
    });
    if (!done) co_return boxed(done.error().to_string());
    if (!*done) co_return boxed(std::move(done->error()));
    co_return std::move(**done);
}

SecurityContextInitiator gssapi_security_context_initiator() {
    return [](const std::string& spn) -> Boxed<InitiatedContext> {
        auto started = platform::start_krb5_context(spn);
        if (!started) return boxed("Unable to initialize Kerberos authentication: " + started.error());
        InitiatedContext out;
        out.context = std::make_unique<GssapiSecurityContext>(std::move(started->context));
        out.token = std::move(started->token);
        return out;
    };
}

MostrinKerberosGathering::MostrinKerberosGathering(net::Url mostrin_url, std::shared_ptr<DomainGathering> domain,
                                                   SecurityContextInitiator initiate)
    : mostrin_url_(std::move(mostrin_url)), domain_(std::move(domain)), initiate_(std::move(initiate)) {}

asio::awaitable<Boxed<std::optional<KerberosAssessment>>> MostrinKerberosGathering::get() {
    auto domain = co_await domain_->get();
    if (!domain) co_return boxed("Failed to gather the domain of the host: " + domain.error().text);
    const auto host = mostrin_url_.host_str();
    if (!host) co_return boxed("Mostrin URL does not contain a host");
    const std::string spn = "HTTP/" + *host + "@" + upper_case(*domain);
    // The GSSAPI step may read a keytab or ticket cache: keep it off the workers.
    auto initiate = initiate_;
    auto started = co_await runtime::spawn_blocking([initiate, spn] { return initiate(spn); });
    if (!started) co_return boxed("Unable to initialize Kerberos authentication: " + started.error().to_string());
    if (!*started) co_return tl::unexpected(std::move(started->error()));
    auto context = std::move((*started)->context);
    const std::string token = net::base64_encode(std::span<const std::uint8_t>((*started)->token));

    auto url = mostrin_url_.join("/api/v1/attested-document/kerberos");
    if (!url) co_return boxed(std::string(net::to_string(url.error())));
    auto request = httpclient::HttpRequest::get(std::move(*url));
    request.headers.append("Authorization", "Negotiate " + token);
    auto response = co_await send_metadata_request(std::move(request), kAttestedDocumentTimeout);
    if (!response) {
        const auto& failure = response.error();
        if (failure.kind == MetadataSendFailure::Kind::Timeout) {
            co_return boxed("Timeout reached when retrieving Kerberos attested document from the Mostrin: " +
                            failure.text);
        }
        if (failure.kind == MetadataSendFailure::Kind::Body)
            co_return boxed("Unable to parse Kerberos attested document: " + failure.text);
        co_return boxed("Unable to retrieve Kerberos attested document from the Mostrin: " + failure.text);
    }
    if (!response->is_success()) {
        co_return boxed("Error when retrieving Kerberos attested document from Mostrin. Status code: " +
                        std::to_string(response->status));
    }
    const auto header = response->headers.get("www-authenticate");
    if (!header) co_return boxed("WWW-Authenticate header missing when retrieving Kerberos attested document");
    if (!visible_ascii(*header)) {
        co_return boxed("WWW-Authenticate header contains invalid characters: failed to convert header to a str");
    }
    const auto first_space = header->find(' ');
    if (first_space == std::string_view::npos) co_return boxed("Token is missing from WWW-Authenticate header");
    std::string_view server_token = header->substr(first_space + 1);
    server_token = server_token.substr(0, server_token.find(' '));
    auto decoded = net::base64_decode(server_token);
    if (!decoded) {
        co_return boxed("Token in WWW-Authenticate header is not valid base64: " + decoded.error().message());
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(decoded->data());
    auto completed = complete_context(std::move(context), std::span<const std::uint8_t>(bytes, decoded->size()));
    if (!completed) {
        co_return boxed("Unable to complete the Kerberos security context: " + std::string(kCompleteContextFailure));
    }
    auto document = json::from_text<KerberosAssessment>(response->body);
    if (!document) co_return boxed("Unable to parse Kerberos attested document: " + document.error().text());
    co_return std::optional<KerberosAssessment>(std::move(*document));
}

Boxed<std::int64_t> kerberos_document_expiry(const KerberosAssessment& assessment) {
    auto decoded = net::base64_decode(assessment.document);
    if (!decoded) return boxed(decoded.error().message());
    auto value = json::parse(*decoded);
    if (!value) return boxed(value.error().text());
    const json::Value* member = value->is_object() ? value->find("expiresAt") : nullptr;
    const auto seconds = member != nullptr && member->is_number() ? member->as_i64() : std::nullopt;
    if (!seconds) return boxed("No field 'expiresAt' in decoded JSON");
    return *seconds;
}

std::optional<std::chrono::system_clock::time_point> kerberos_expiry_instant(std::int64_t expires_at) {
    using Duration = std::chrono::system_clock::duration;
    constexpr auto max_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
    if (expires_at < 0 || expires_at > max_seconds) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(expires_at));
}

asio::awaitable<Boxed<std::optional<KerberosAssessment>>> kerberos_step(std::shared_ptr<AssessmentGatherer> gatherer,
                                                                       AssessmentCache cache,
                                                                       KerberosAssessmentGathering& kerberos) {
    auto cached = co_await cache.kerberos_document.get_unexpired();
    if (cached) co_return std::move(cached);
    const bool due = co_await gatherer->kerberos_gate.is_due();
    if (!due) co_return std::nullopt;
    VELDER_LOG_INFO("korvel_assessment::gather", "Getting Korvel Kerberos assessment.");
    auto fetched = co_await kerberos.get();
    co_await gatherer->kerberos_gate.record(fetched.has_value() && fetched->has_value());
    if (!fetched) co_return tl::unexpected(std::move(fetched.error()));
    if (!*fetched) co_return std::nullopt;
    const KerberosAssessment& document = **fetched;
    auto expiry = kerberos_document_expiry(document);
    std::optional<std::chrono::system_clock::time_point> instant;
    std::string failure;
    if (!expiry) {
        failure = expiry.error().text;
    } else {
        instant = kerberos_expiry_instant(*expiry);
        if (!instant) failure = "'expiresAt' is outside the range of the wall clock";
    }
    if (!instant) {
        VELDER_LOG_ERROR("korvel_assessment::gather",
                         "Failed to write Kerberos attestation data to cache: Retrieving expiration from Kerberos "
                         "attestation document failed, skipping attestation-document caching: {}",
                         failure);
    } else {
        co_await cache.kerberos_document.store_until(document, *instant);
    }
    co_return std::move(fetched);
}

}  // namespace velder::assessment
