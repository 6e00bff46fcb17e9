#include "platform/gssapi_client.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>

namespace velder::platform {

struct Krb5Context::Handle {
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_name_t target = GSS_C_NO_NAME;
};

Krb5Context::Krb5Context() : handle(std::make_unique<Handle>()) {}

Krb5Context::~Krb5Context() {
    OM_uint32 minor = 0;
    if (handle->context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &handle->context, GSS_C_NO_BUFFER);
    if (handle->target != GSS_C_NO_NAME) gss_release_name(&minor, &handle->target);
}

namespace {

std::string status_text(OM_uint32 code, int type) {
    std::string out;
    OM_uint32 context = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, &text) != GSS_S_COMPLETE) break;
        if (!out.empty()) out += "; ";
        out.append(static_cast<const char*>(text.value), text.length);
        gss_release_buffer(&minor, &text);
    } while (context != 0);
    return out;
}

std::string gss_error(OM_uint32 major, OM_uint32 minor) {
    std::string text = status_text(major, GSS_C_GSS_CODE);
    if (minor != 0) {
        const std::string detail = status_text(minor, GSS_C_MECH_CODE);
        if (!detail.empty()) text += ": " + detail;
    }
    return text;
}

gss_OID krb5_mechanism() { return const_cast<gss_OID>(gss_mech_krb5); }

}  // namespace

tl::expected<StartedKrb5Context, std::string> start_krb5_context(const std::string& principal) {
    auto context = std::make_unique<Krb5Context>();
    OM_uint32 minor = 0;
    gss_buffer_desc name{principal.size(), const_cast<char*>(principal.data())};
    OM_uint32 major =
        gss_import_name(&minor, &name, const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), &context->handle->target);
    if (GSS_ERROR(major)) return tl::unexpected(gss_error(major, minor));
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context->handle->context, context->handle->target,
                                 krb5_mechanism(), GSS_C_MUTUAL_FLAG, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
                                 GSS_C_NO_BUFFER, nullptr, &output, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        gss_release_buffer(&minor, &output);
        return tl::unexpected(gss_error(major, minor));
    }
    StartedKrb5Context started;
    const auto* bytes = static_cast<const std::uint8_t*>(output.value);
    started.token.assign(bytes, bytes + output.length);
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &output);
    started.context = std::move(context);
    return started;
}

tl::expected<void, std::string> finish_krb5_context(std::unique_ptr<Krb5Context> context,
                                                    std::span<const std::uint8_t> token) {
    OM_uint32 minor = 0;
    gss_buffer_desc input{token.size(), const_cast<std::uint8_t*>(token.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    const OM_uint32 major = gss_init_sec_context(
        &minor, GSS_C_NO_CREDENTIAL, &context->handle->context, context->handle->target, krb5_mechanism(),
        GSS_C_MUTUAL_FLAG, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, &input, nullptr, &output, nullptr, nullptr);
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &output);
    if (GSS_ERROR(major)) return tl::unexpected(gss_error(major, minor));
    if (major != GSS_S_COMPLETE) return tl::unexpected(std::string("the context needs a further step"));
    return {};
}

tl::expected<std::string, std::string> krb5_default_realm() {
    krb5_context context = nullptr;
    if (krb5_error_code code = krb5_init_context(&context); code != 0) {
        return tl::unexpected(std::string("cannot read the Kerberos configuration (error ") + std::to_string(code) +
                              ")");
    }
    char* realm = nullptr;
    const krb5_error_code code = krb5_get_default_realm(context, &realm);
    tl::expected<std::string, std::string> result;
    if (code != 0 || realm == nullptr) {
        const char* text = krb5_get_error_message(context, code);
        result = tl::unexpected(std::string(text));
        krb5_free_error_message(context, text);
    } else {
        result = std::string(realm);
        krb5_free_default_realm(context, realm);
    }
    krb5_free_context(context);
    return result;
}

}  // namespace velder::platform
