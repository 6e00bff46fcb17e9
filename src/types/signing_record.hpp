#pragma once
// The AWS request-signing settings that an HTTP inject section may carry:
// JSON {"aws": {"version": "4"|"4a", "serviceName", "region", "accessKeyId",
// "secretAccessKey", "sessionToken"}} (or the inner record as an array of
// its six values). The three keys are credential variables.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "json/json.hpp"
#include "types/variable.hpp"

namespace velder::types {

enum class AwsSignatureVersion : std::uint8_t { V4, V4a };

// "V4" / "V4a".
std::string_view fmt_aws_signature_version(AwsSignatureVersion v) noexcept;

// The service's signing name; any text, the empty one included.
struct ServiceName {
    std::string text;
    bool operator==(const ServiceName&) const = default;
};

// The Aws variant of SignatureKind.
struct SignatureKindAws {
    AwsSignatureVersion version = AwsSignatureVersion::V4;
    ServiceName service_name;
    std::string region;  // V4: the region; V4a: the region set, as given
    Variable access_key_id;
    Variable secret_access_key;
    Variable session_token;
    bool operator==(const SignatureKindAws&) const = default;
};

// An externally tagged enumeration with the single variant Aws.
using SignatureKind = std::variant<SignatureKindAws>;

inline constexpr std::string_view kVariablesAlreadyResolved =
    "Variables to resolve was called, but this type already has resolved variables";

// The names the three variables reference (access key id, secret access key,
// session token; repeats kept) when all three are unresolved; the error above
// when any of them is a literal.
tl::expected<std::vector<std::string>, std::string> aws_signing_variables_to_resolve(const SignatureKindAws& aws);

const json::Enum<AwsSignatureVersion>& json_enum(const AwsSignatureVersion*);
const json::Record<SignatureKindAws>& json_record(const SignatureKindAws*);

}  // namespace velder::types

namespace velder::json {

template <>
struct Codec<types::ServiceName> {
    Result<void> read(Cursor& c, types::ServiceName& out) const;
    void write(Writer& w, const types::ServiceName& v) const { w.string(v.text); }
    // ServiceName("s3")
    void debug(DebugWriter& d, const types::ServiceName& v) const;
};

// {"aws": {...}}. A bare "aws" (no fields) and any tag but "aws" fail.
// Debug form: Aws { version: V4, service_name: ServiceName("s3"), ... }.
template <>
struct Codec<types::SignatureKind> {
    Result<void> read(Cursor& c, types::SignatureKind& out) const;
    void write(Writer& w, const types::SignatureKind& v) const;
    void debug(DebugWriter& d, const types::SignatureKind& v) const;
};

}  // namespace velder::json
