#pragma once
// The two steps around a credential fetch, per kind of injection spec: which
// credential names a spec references, and writing the fetched values back.
//
// Filter values (headers, query parameters, body) may hold several
// references ("$USER:$PASS"); each is collected and each is replaced by its
// own credential, the text around them kept. A user name or password is
// replaced whole by the credential its reference names. The AWS keys are
// whole-text variables, each consuming one entry.
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "directive/inject.hpp"
#include "types/filter.hpp"
#include "types/signing_record.hpp"
#include "types/variable.hpp"

namespace velder::credential_resolver {

// One credential as received or cached (tag 0 from the control plane, 1 from
// a zarv function).
using CredentialEntry = types::ReceivedCredential;

// Every reference of every value, in filter order and then text order;
// repeats kept. Body filters without a value hold none.
std::vector<std::string> collect_header_filter_variable_names(const std::vector<types::HeaderFilter>& filters);
std::vector<std::string> collect_query_param_filter_variable_names(const std::vector<types::QueryParamFilter>& filters);
std::vector<std::string> collect_body_filter_variable_names(const std::vector<types::BodyFilter>& filters);

// The first reference of the user name (when present), then of the password.
std::vector<std::string> username_password_variables(
    const directive::VelderDirectiveFiltersInjectUsernamePassword& spec);

// Each reference replaced by the value of the first entry of its name.
// "Couldn't find credential for <kind> filter variable: <name>" when no entry
// has the name, "Credential \"<name>\" not received from the backend." when
// it has no value. The first failure stops; entries are not consumed.
tl::expected<void, std::string> resolve_header_filter_variables(std::vector<types::HeaderFilter>& filters,
                                                                const std::vector<CredentialEntry>& entries);
tl::expected<void, std::string> resolve_query_param_filter_variables(std::vector<types::QueryParamFilter>& filters,
                                                                     const std::vector<CredentialEntry>& entries);
tl::expected<void, std::string> resolve_body_filter_variables(std::vector<types::BodyFilter>& filters,
                                                              const std::vector<CredentialEntry>& entries);

// For each entry in order: the password, else the user name, whose first
// reference names it is replaced whole by its value. A reference no entry
// names stays as it is.
tl::expected<void, std::string> resolve_username_password_variables(
    directive::VelderDirectiveFiltersInjectUsernamePassword& spec, const std::vector<CredentialEntry>& entries);

// resolve_variable on the access key id, the secret key and the session
// token in turn, each error prefixed with the key it concerns.
tl::expected<void, std::string> resolve_aws_signing_credentials(types::SignatureKindAws& aws,
                                                                std::vector<CredentialEntry> entries);

}  // namespace velder::credential_resolver
