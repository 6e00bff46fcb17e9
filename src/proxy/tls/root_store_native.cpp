#include "proxy/tls/root_store_native.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "logging/log.hpp"
#include "proxy/tls/root_store_tenant_ca.hpp"
#include "tls/openssl.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kTarget = "korvel_proxy::tls";

std::string openssl_error_text() { return tls::last_error_string("unknown error"); }

tl::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return tl::unexpected(path.string() + ": " + std::strerror(errno));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return tl::unexpected(path.string() + ": read error");
    return content.str();
}

// Every CERTIFICATE block of a PEM text, as DER; other block kinds are passed over.
tl::expected<std::vector<DerCertificate>, std::string> pem_certificates(std::string_view pem) {
    std::vector<DerCertificate> found;
    tls::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return tl::unexpected(openssl_error_text());
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();  // no further block
                break;
            }
            return tl::unexpected("invalid PEM block: " + openssl_error_text());
        }
        if (std::strcmp(name, "CERTIFICATE") == 0) found.emplace_back(data, data + length);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return found;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// Certificates of every readable file in `folder` (by name order); files
// that are not PEM certificates are passed over, as a folder of hashed links
// and bundles usually holds some.
void add_folder(const std::filesystem::path& folder, std::vector<DerCertificate>& out) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        auto content = read_file(file);
        if (!content) continue;
        auto certs = pem_certificates(*content);
        if (!certs) continue;
        out.insert(out.end(), certs->begin(), certs->end());
    }
}

}  // namespace

tl::expected<std::vector<DerCertificate>, std::string> read_native_root_certs() {
    std::vector<DerCertificate> all;
    const auto file_override = environment(X509_get_default_cert_file_env());
    const auto dir_override = environment(X509_get_default_cert_dir_env());
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> folders;
    if (file_override || dir_override) {
        if (file_override) files.emplace_back(*file_override);
        if (dir_override) {
            std::string_view list = *dir_override;
            while (!list.empty()) {
                const auto colon = list.find(':');
                const auto part = list.substr(0, colon);
                if (!part.empty()) folders.emplace_back(part);
                list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
            }
        }
    } else {
        const std::filesystem::path bundle = X509_get_default_cert_file();
        std::error_code ec;
        if (std::filesystem::exists(bundle, ec)) {
            files.push_back(bundle);
        } else {
            folders.emplace_back(X509_get_default_cert_dir());
        }
    }
    for (const auto& file : files) {
        auto content = read_file(file);
        if (!content) return tl::unexpected(content.error());
        auto certs = pem_certificates(*content);
        if (!certs) return tl::unexpected(file.string() + ": " + certs.error());
        all.insert(all.end(), certs->begin(), certs->end());
    }
    for (const auto& folder : folders) {
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) {
            return tl::unexpected(folder.string() + ": not a readable folder");
        }
        add_folder(folder, all);
    }
    // A bundle and the folder beside it often hold the same roots.
    std::set<DerCertificate> seen;
    std::vector<DerCertificate> unique;
    for (auto& cert : all) {
        if (seen.insert(cert).second) unique.push_back(std::move(cert));
    }
    return unique;
}

tl::expected<TrustAnchor, std::string> trust_anchor_from_der(std::span<const unsigned char> der) {
    const unsigned char* cursor = der.data();
    X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (parsed == nullptr) return tl::unexpected("invalid certificate: " + openssl_error_text());
    std::shared_ptr<X509> cert(parsed, &X509_free);
    if (cursor != der.data() + der.size()) return tl::unexpected(std::string("trailing data after certificate"));
    if (X509_get0_pubkey(cert.get()) == nullptr) {
        return tl::unexpected("unusable public key: " + openssl_error_text());
    }
    return TrustAnchor{DerCertificate(der.begin(), der.end()), std::move(cert)};
}

std::vector<TrustAnchor> trust_anchors_from(const std::vector<DerCertificate>& certificates) {
    std::vector<TrustAnchor> anchors;
    for (const auto& der : certificates) {
        if (is_tenant_ca_cert(der)) {
            VELDER_LOG_DEBUG(kTarget, "Removing tenant CA cert from root cert store for outbound connections.");
            continue;
        }
        auto anchor = trust_anchor_from_der(der);
        if (!anchor) {
            VELDER_LOG_ERROR(kTarget, "failed to add cert, error: {}, cert: {}", anchor.error(), byte_string_form(der));
            continue;
        }
        VELDER_LOG_TRACE(kTarget, "Added cert to root store:\n{}", byte_string_form(der));
        anchors.push_back(std::move(*anchor));
    }
    return anchors;
}

tl::expected<std::vector<TrustAnchor>, std::string> load_native_root_certs() {
    auto certificates = read_native_root_certs();
    if (!certificates) return tl::unexpected("Failed to load native certificates. " + certificates.error());
    return trust_anchors_from(*certificates);
}


}  // namespace velder::proxy
