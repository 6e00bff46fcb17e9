#include "directive/inject.hpp"

#include <array>
#include <stdexcept>

namespace velder::directive {
namespace {

constexpr std::array<std::string_view, 6> kProtocolNames{"http", "postgres", "redshift", "mysql", "redis", "snowflake"};
constexpr std::array<std::string_view, 6> kProtocolDebugNames{"Http", "Postgres", "Redshift",
                                                              "Mysql", "Redis", "Snowflake"};

}  // namespace

std::string_view inject_protocol_name(InjectProtocol p) noexcept {
    return kProtocolNames[static_cast<std::size_t>(p)];
}

bool inject_protocol_is_http(InjectProtocol p) noexcept {
    return p == InjectProtocol::Http || p == InjectProtocol::Snowflake;
}

VelderDirectiveFiltersInject VelderDirectiveFiltersInject::http(VelderDirectiveFiltersInjectHTTP spec) {
    return {InjectProtocol::Http, Payload(std::move(spec))};
}

VelderDirectiveFiltersInject VelderDirectiveFiltersInject::snowflake(VelderDirectiveFiltersInjectHTTP spec) {
    return {InjectProtocol::Snowflake, Payload(std::move(spec))};
}

VelderDirectiveFiltersInject VelderDirectiveFiltersInject::database(
    InjectProtocol protocol, VelderDirectiveFiltersInjectUsernamePassword credentials) {
    if (inject_protocol_is_http(protocol)) throw std::logic_error("database inject section with an HTTP protocol");
    return {protocol, Payload(std::move(credentials))};
}

const VelderDirectiveFiltersInjectHTTP* VelderDirectiveFiltersInject::http_spec() const noexcept {
    return std::get_if<VelderDirectiveFiltersInjectHTTP>(&payload_);
}

const VelderDirectiveFiltersInjectUsernamePassword* VelderDirectiveFiltersInject::username_password()
    const noexcept {
    return std::get_if<VelderDirectiveFiltersInjectUsernamePassword>(&payload_);
}

std::optional<VelderDirectiveFiltersInjectHTTP> http_inject_filters(const VelderDirectiveFiltersInject& inject) {
    if (const auto* spec = inject.http_spec()) return *spec;
    return std::nullopt;
}

// The user name may itself be a credential: both texts are redacted in the
// debug form.
const json::Record<VelderDirectiveFiltersInjectUsernamePassword>& json_record(
    const VelderDirectiveFiltersInjectUsernamePassword*) {
    using T = VelderDirectiveFiltersInjectUsernamePassword;
    static const auto r = json::Record<T>("VelderDirectiveFiltersInjectUsernamePassword")
                              .optional("username", &T::username)
                              .redacted()
                              .required("password", &T::password)
                              .redacted();
    return r;
}

const json::Record<VelderDirectiveFilters>& json_record(const VelderDirectiveFilters*) {
    static const auto r =
        json::Record<VelderDirectiveFilters>("VelderDirectiveFilters").required("inject", &VelderDirectiveFilters::inject);
    return r;
}

}  // namespace velder::directive

namespace velder::json {

using directive::InjectProtocol;
using directive::VelderDirectiveFiltersInject;

Result<void> Codec<VelderDirectiveFiltersInject>::read(Cursor& c, VelderDirectiveFiltersInject& out) const {
    constexpr std::string_view expecting = "enum VelderDirectiveFiltersInject";
    auto k = c.peek();
    if (!k) return fail(k.error());
    if (*k == Kind::String) {
        // A protocol name alone lacks its payload; any other name is unknown.
        auto s = c.read_string();
        if (!s) return fail(s.error());
        for (auto name : directive::kProtocolNames) {
            if (name == *s) return fail(c.locate(Error::invalid_type("unit variant", "newtype variant")));
        }
        return fail(c.locate(Error::unknown_variant(directive::kProtocolNames)));
    }
    auto tag = begin_tagged(c, directive::kProtocolNames, expecting);
    if (!tag) return fail(tag.error());
    const auto protocol = static_cast<InjectProtocol>(*tag);
    if (directive::inject_protocol_is_http(protocol)) {
        directive::VelderDirectiveFiltersInjectHTTP spec;
        if (auto r = Codec<directive::VelderDirectiveFiltersInjectHTTP>{}.read(c, spec); !r) return r;
        out = protocol == InjectProtocol::Http ? VelderDirectiveFiltersInject::http(std::move(spec))
                                               : VelderDirectiveFiltersInject::snowflake(std::move(spec));
    } else {
        directive::VelderDirectiveFiltersInjectUsernamePassword up;
        if (auto r = Codec<directive::VelderDirectiveFiltersInjectUsernamePassword>{}.read(c, up); !r) return r;
        out = VelderDirectiveFiltersInject::database(protocol, std::move(up));
    }
    return end_tagged(c);
}

void Codec<VelderDirectiveFiltersInject>::write(Writer& w, const VelderDirectiveFiltersInject& v) const {
    w.begin_object();
    w.key(directive::inject_protocol_name(v.protocol()));
    if (const auto* spec = v.http_spec()) {
        Codec<directive::VelderDirectiveFiltersInjectHTTP>{}.write(w, *spec);
    } else {
        Codec<directive::VelderDirectiveFiltersInjectUsernamePassword>{}.write(w, *v.username_password());
    }
    w.end_object();
}

void Codec<VelderDirectiveFiltersInject>::debug(DebugWriter& d, const VelderDirectiveFiltersInject& v) const {
    d.begin_tuple(directive::kProtocolDebugNames[static_cast<std::size_t>(v.protocol())]);
    d.item();
    if (const auto* spec = v.http_spec()) {
        Codec<directive::VelderDirectiveFiltersInjectHTTP>{}.debug(d, *spec);
    } else {
        Codec<directive::VelderDirectiveFiltersInjectUsernamePassword>{}.debug(d, *v.username_password());
    }
    d.end_tuple();
}

}  // namespace velder::json
