#pragma once
// The filters section of a server workload and its inject section, keyed by
// application protocol:
//   {"inject": {"http": {...}}}        HTTP injection spec (also "snowflake")
//   {"inject": {"postgres": {...}}}    user name and password (also "redshift",
//                                      "mysql", "redis")
// The inject object holds exactly one member; a bare protocol string, an
// empty object and a second member are rejected.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "types/filter_inject_http.hpp"

namespace velder::directive {

using types::VelderDirectiveFiltersInjectHTTP;

// JSON {"username": "...", "password": "..."}; "password" required, non-null.
struct VelderDirectiveFiltersInjectUsernamePassword {
    std::optional<std::string> username;
    std::string password;
    bool operator==(const VelderDirectiveFiltersInjectUsernamePassword&) const = default;
};

enum class InjectProtocol : std::uint8_t { Http, Postgres, Redshift, Mysql, Redis, Snowflake };

// "http", "postgres", "redshift", "mysql", "redis", "snowflake".
std::string_view inject_protocol_name(InjectProtocol p) noexcept;
// Http / Snowflake carry an HTTP injection spec, the others a user name and password.
bool inject_protocol_is_http(InjectProtocol p) noexcept;

// A tagged union: the payload kind follows from the protocol (use the
// factories, which keep that invariant).
class VelderDirectiveFiltersInject {
public:
    using Payload = std::variant<VelderDirectiveFiltersInjectHTTP, VelderDirectiveFiltersInjectUsernamePassword>;

    VelderDirectiveFiltersInject() = default;
    static VelderDirectiveFiltersInject http(VelderDirectiveFiltersInjectHTTP spec);
    static VelderDirectiveFiltersInject snowflake(VelderDirectiveFiltersInjectHTTP spec);
    // `protocol` must be Postgres, Redshift, Mysql or Redis.
    static VelderDirectiveFiltersInject database(InjectProtocol protocol,
                                                 VelderDirectiveFiltersInjectUsernamePassword credentials);

    InjectProtocol protocol() const noexcept { return protocol_; }
    // The payload of the Http / Snowflake variants, else null.
    const VelderDirectiveFiltersInjectHTTP* http_spec() const noexcept;
    // The payload of the four database variants, else null.
    const VelderDirectiveFiltersInjectUsernamePassword* username_password() const noexcept;
    const Payload& payload() const noexcept { return payload_; }

    bool operator==(const VelderDirectiveFiltersInject&) const = default;

private:
    VelderDirectiveFiltersInject(InjectProtocol protocol, Payload payload)
        : protocol_(protocol), payload_(std::move(payload)) {}

    InjectProtocol protocol_ = InjectProtocol::Http;
    Payload payload_;
};

struct VelderDirectiveFilters {
    VelderDirectiveFiltersInject inject;
    bool operator==(const VelderDirectiveFilters&) const = default;
};

// An independent copy of the HTTP injection spec for Http and Snowflake;
// none for the database protocols. Callers may change the copy freely.
std::optional<VelderDirectiveFiltersInjectHTTP> http_inject_filters(const VelderDirectiveFiltersInject& inject);

const json::Record<VelderDirectiveFiltersInjectUsernamePassword>& json_record(
    const VelderDirectiveFiltersInjectUsernamePassword*);
const json::Record<VelderDirectiveFilters>& json_record(const VelderDirectiveFilters*);

}  // namespace velder::directive

namespace velder::json {

// Debug form: Http(VelderDirectiveFiltersInjectHTTP { .. }), Postgres(..).
template <>
struct Codec<directive::VelderDirectiveFiltersInject> {
    Result<void> read(Cursor& c, directive::VelderDirectiveFiltersInject& out) const;
    void write(Writer& w, const directive::VelderDirectiveFiltersInject& v) const;
    void debug(DebugWriter& d, const directive::VelderDirectiveFiltersInject& v) const;
};

}  // namespace velder::json
