#include "types/signing_record.hpp"

#include <array>

namespace velder::types {

std::string_view fmt_aws_signature_version(AwsSignatureVersion v) noexcept {
    return v == AwsSignatureVersion::V4a ? "V4a" : "V4";
}

tl::expected<std::vector<std::string>, std::string> aws_signing_variables_to_resolve(const SignatureKindAws& aws) {
    const std::array<const Variable*, 3> vars{&aws.access_key_id, &aws.secret_access_key, &aws.session_token};
    std::vector<std::string> names;
    names.reserve(vars.size());
    for (const Variable* v : vars) {
        auto name = variable_unresolved_name(*v);
        if (!name) return tl::unexpected(std::string(kVariablesAlreadyResolved));
        names.emplace_back(*name);
    }
    return names;
}

const json::Enum<AwsSignatureVersion>& json_enum(const AwsSignatureVersion*) {
    static const auto e = json::Enum<AwsSignatureVersion>("AwsSignatureVersion")
                              .variant(AwsSignatureVersion::V4, "4", "V4")
                              .variant(AwsSignatureVersion::V4a, "4a", "V4a")
                              .expecting("enum AwsSignatureVersion");
    return e;
}

const json::Record<SignatureKindAws>& json_record(const SignatureKindAws*) {
    static const auto r = json::Record<SignatureKindAws>("Aws")
                              .expecting("struct variant SignatureKind::Aws")
                              .expecting_len("struct variant SignatureKind::Aws with 6 elements")
                              .required("version", &SignatureKindAws::version)
                              .required({"service_name", "serviceName"}, &SignatureKindAws::service_name)
                              .required("region", &SignatureKindAws::region)
                              .required({"access_key_id", "accessKeyId"}, &SignatureKindAws::access_key_id)
                              .required({"secret_access_key", "secretAccessKey"}, &SignatureKindAws::secret_access_key)
                              .required({"session_token", "sessionToken"}, &SignatureKindAws::session_token);
    return r;
}

}  // namespace velder::types

namespace velder::json {

Result<void> Codec<types::ServiceName>::read(Cursor& c, types::ServiceName& out) const {
    auto k = c.peek();
    if (!k) return fail(k.error());
    if (*k != Kind::String) return fail(c.invalid_type("tuple struct ServiceName"));
    auto s = c.read_string();
    if (!s) return fail(s.error());
    out.text.assign(s->data(), s->size());
    return {};
}

void Codec<types::ServiceName>::debug(DebugWriter& d, const types::ServiceName& v) const {
    d.begin_tuple("ServiceName");
    d.item();
    d.quoted(v.text);
    d.end_tuple();
}

namespace {
constexpr std::array<std::string_view, 1> kSignatureTags{"aws"};
constexpr std::string_view kSignatureExpecting = "enum SignatureKind";
}  // namespace

Result<void> Codec<types::SignatureKind>::read(Cursor& c, types::SignatureKind& out) const {
    auto k = c.peek();
    if (!k) return fail(k.error());
    if (*k == Kind::String) {
        // A tag without its fields: known tags need a payload.
        auto s = c.read_string();
        if (!s) return fail(s.error());
        if (*s == kSignatureTags[0]) return fail(c.locate(Error::invalid_type("unit variant", "struct variant")));
        return fail(c.locate(Error::unknown_variant(kSignatureTags)));
    }
    auto tag = begin_tagged(c, kSignatureTags, kSignatureExpecting);
    if (!tag) return fail(tag.error());
    types::SignatureKindAws aws;
    if (auto r = Codec<types::SignatureKindAws>{}.read(c, aws); !r) return r;
    if (auto r = end_tagged(c); !r) return r;
    out = std::move(aws);
    return {};
}

void Codec<types::SignatureKind>::write(Writer& w, const types::SignatureKind& v) const {
    w.begin_object();
    w.key(kSignatureTags[0]);
    Codec<types::SignatureKindAws>{}.write(w, std::get<types::SignatureKindAws>(v));
    w.end_object();
}

void Codec<types::SignatureKind>::debug(DebugWriter& d, const types::SignatureKind& v) const {
    Codec<types::SignatureKindAws>{}.debug(d, std::get<types::SignatureKindAws>(v));
}

}  // namespace velder::json
