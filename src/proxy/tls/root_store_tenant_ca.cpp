#include "proxy/tls/root_store_tenant_ca.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "json/utf8.hpp"
#include "logging/log.hpp"
#include "tls/openssl.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kTarget = "korvel_proxy::tls";

bool is_id_char(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The text of the first common name of `name`, when it is one of the string
// types that carry text and holds valid UTF-8.
std::optional<std::string> first_common_name(const X509_NAME* name) {
    if (name == nullptr) return std::nullopt;
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return std::nullopt;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    if (value == nullptr) return std::nullopt;
    switch (ASN1_STRING_type(value)) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING:
            break;
        default:
            return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
    if (!json::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

bool is_tenant_ca_name(std::string_view name) noexcept {
    // "Korvel Tenant ([a-z0-9]+) (Root|Issuing|Intermediate) CA", unanchored.
    // The id class holds no blank, so taking it greedily decides each start.
    constexpr std::string_view kPrefix = "Korvel Tenant ";
    constexpr std::array<std::string_view, 3> kKinds = {" Root CA", " Issuing CA", " Intermediate CA"};
    for (std::size_t at = name.find(kPrefix); at != std::string_view::npos; at = name.find(kPrefix, at + 1)) {
        std::size_t end = at + kPrefix.size();
        const std::size_t id_start = end;
        while (end < name.size() && is_id_char(name[end])) ++end;
        if (end == id_start) continue;
        const std::string_view rest = name.substr(end);
        for (std::string_view kind : kKinds) {
            if (rest.starts_with(kind)) return true;
        }
    }
    return false;
}

bool is_tenant_ca_cert(std::span<const unsigned char> der) {
    const unsigned char* cursor = der.data();
    X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (parsed == nullptr) {
        ERR_clear_error();
        VELDER_LOG_DEBUG(kTarget, "Unable to decode cert, assuming it is not a tenant CA cert.");
        return false;
    }
    tls::X509Ptr cert(parsed);
    for (const X509_NAME* name : {X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())}) {
        if (auto cn = first_common_name(name); cn && is_tenant_ca_name(*cn)) return true;
    }
    return false;
}

}  // namespace velder::proxy
