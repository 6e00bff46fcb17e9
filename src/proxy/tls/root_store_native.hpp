#pragma once
// Reading the system's trusted roots (OpenSSL's default verify paths, which
// SSL_CERT_FILE and SSL_CERT_DIR override) and turning them into trust
// anchors for the root store.
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "proxy/byte_string_form.hpp"
#include "proxy/tls/root_store.hpp"

namespace velder::proxy {

using DerCertificate = std::vector<unsigned char>;

// The system's roots as DER, in file order. With SSL_CERT_FILE or
// SSL_CERT_DIR set, exactly those (a directory may list several folders
// separated by ':'); otherwise the default bundle file, or the default folder
// when there is no bundle. Duplicates are dropped. Fails when a named file
// cannot be read or holds a broken PEM block.
tl::expected<std::vector<DerCertificate>, std::string> read_native_root_certs();

// One certificate as a trust anchor, or the parser's error text.
tl::expected<TrustAnchor, std::string> trust_anchor_from_der(std::span<const unsigned char> der);

// The anchors of `certificates`: tenant CA certificates are left out (debug
// line) and unusable ones skipped (error line). Blocking-pool work.
std::vector<TrustAnchor> trust_anchors_from(const std::vector<DerCertificate>& certificates);

// read_native_root_certs + trust_anchors_from. The error is
// "Failed to load native certificates. " followed by the reason.
tl::expected<std::vector<TrustAnchor>, std::string> load_native_root_certs();

}  // namespace velder::proxy
