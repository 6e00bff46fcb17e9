#pragma once
// Whether a certificate belongs to a tenant certificate authority of the
// control plane: the first common name of its subject, else that of its
// issuer, contains "Korvel Tenant <id> Root|Issuing|Intermediate CA" (id of
// lower-case letters and digits; case-sensitive, anywhere in the name).
#include <span>
#include <string_view>

namespace velder::proxy {

// False for bytes that are not a certificate (debug line).
bool is_tenant_ca_cert(std::span<const unsigned char> der);

// The name test alone.
bool is_tenant_ca_name(std::string_view name) noexcept;

}  // namespace velder::proxy
