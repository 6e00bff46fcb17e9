#include "types/zarv_function.hpp"

#include <optional>

namespace velder::types {

namespace {

enum class ZarvFunctionTag { Credential };

constexpr std::string_view kExpectZarvFunction = "adjacently tagged enum ZarvFunction";

const json::Enum<ZarvFunctionTag>& tag_enum() {
    static const auto e = json::Enum<ZarvFunctionTag>("ZarvFunction")
                              .variant(ZarvFunctionTag::Credential, "credential", "Credential")
                              .expecting("variant identifier");
    return e;
}

json::Result<void> read_tag(json::Cursor& c) {
    ZarvFunctionTag tag{};
    return tag_enum().read(c, tag);
}

json::Result<void> read_object(json::Cursor& c, ZarvFunction& out) {
    if (auto r = c.begin_object(); !r) return r;
    bool have_tag = false;
    bool have_data = false;
    std::optional<json::Captured> early_data;  // "data" before "type"
    for (bool first = true;; first = false) {
        auto key = c.object_next(first);
        if (!key) return json::fail(std::move(key.error()));
        if (!*key) break;
        if (**key == "type") {
            if (have_tag) return json::fail(c.locate(json::Error::duplicate_field("type")));
            if (auto r = read_tag(c); !r) return r;
            have_tag = true;
            if (early_data) {
                auto f = json::from_captured<CredentialFunction>(*early_data);
                if (!f) return json::fail(std::move(f.error()));
                out.credential = std::move(*f);
            }
        } else if (**key == "data") {
            if (have_data) return json::fail(c.locate(json::Error::duplicate_field("data")));
            have_data = true;
            if (have_tag) {
                if (auto r = json::Codec<CredentialFunction>{}.read(c, out.credential); !r) return r;
            } else {
                auto cap = c.capture();
                if (!cap) return json::fail(std::move(cap.error()));
                early_data = *cap;
            }
        } else if (auto r = c.skip(); !r) {
            return r;
        }
    }
    if (!have_tag) return json::fail(c.locate(json::Error::missing_field("type")));
    if (!have_data) return json::fail(c.locate(json::Error::missing_field("data")));
    return {};
}

json::Result<void> read_array(json::Cursor& c, ZarvFunction& out) {
    if (auto r = c.begin_array(); !r) return r;
    std::size_t count = 0;
    for (; count < 2; ++count) {
        auto more = c.array_next(count == 0);
        if (!more) return json::fail(std::move(more.error()));
        if (!*more) return json::fail(c.locate(json::Error::invalid_length(count, kExpectZarvFunction)));
        auto r = count == 0 ? read_tag(c) : json::Codec<CredentialFunction>{}.read(c, out.credential);
        if (!r) return r;
    }
    auto more = c.array_next(false);
    if (!more) return json::fail(std::move(more.error()));
    if (!*more) return {};
    do {
        if (auto r = c.skip(); !r) return r;
        ++count;
        more = c.array_next(false);
        if (!more) return json::fail(std::move(more.error()));
    } while (*more);
    return json::fail(c.locate(json::Error::invalid_length(count, kExpectZarvFunction)));
}

json::Result<void> read_zarv_function(json::Cursor& c, ZarvFunction& out) {
    auto k = c.peek();
    if (!k) return json::fail(std::move(k.error()));
    if (*k == json::Kind::Object) return read_object(c, out);
    if (*k == json::Kind::Array) return read_array(c, out);
    return json::fail(c.invalid_type(kExpectZarvFunction));
}

}  // namespace

std::string fmt_credential_function(const CredentialFunction& f) {
    return "credential function to " + f.http_request_parts.host + ":" + std::to_string(f.http_request_parts.port);
}

std::string fmt_zarv_function(const ZarvFunction& f) { return fmt_credential_function(f.credential); }

const json::Record<CredentialFunction>& json_record(const CredentialFunction*) {
    using F = CredentialFunction;
    static const auto r = json::Record<F>("CredentialFunction")
                              .required({"http_request_parts", "httpRequest"}, &F::http_request_parts)
                              .required({"response_query", "responseQuery"}, &F::response_query);
    return r;
}

json::Result<ZarvFunction> deserialize_zarv_function(std::string_view text) {
    return json::from_text<ZarvFunction>(text);
}

json::Result<ZarvFunction> deserialize_zarv_function_from_value(const json::Value& value) {
    return json::from_value<ZarvFunction>(value);
}

}  // namespace velder::types

namespace velder::json {

Result<void> Codec<types::ZarvFunction>::read(Cursor& c, types::ZarvFunction& out) const {
    return types::read_zarv_function(c, out);
}

void Codec<types::ZarvFunction>::debug(DebugWriter& d, const types::ZarvFunction& v) const {
    d.begin_tuple("Credential");
    d.item();
    Codec<types::CredentialFunction>{}.debug(d, v.credential);
    d.end_tuple();
}

}  // namespace velder::json
