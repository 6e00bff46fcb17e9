#pragma once
// Credential variables: a directive text that holds either a value or a
// reference ("$NAME") to a credential the control plane delivers per
// request, and the received-credential records they are resolved against.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "json/json.hpp"

namespace velder::types {

struct Variable {
    enum class Kind : std::uint8_t { Resolved, Unresolved };

    Kind kind = Kind::Resolved;
    // Resolved: the value. Unresolved: the reference as written, "$" included.
    std::string text;

    static Variable resolved(std::string value) { return {Kind::Resolved, std::move(value)}; }
    static Variable unresolved(std::string reference) { return {Kind::Unresolved, std::move(reference)}; }
    bool is_resolved() const noexcept { return kind == Kind::Resolved; }

    bool operator==(const Variable&) const = default;
};

// Unresolved when the whole text is "$" and one or more Unicode word
// characters (nothing after them, not even a line break); Resolved otherwise.
// Never changes the text.
Variable variable_from_text(std::string text);

// The referenced credential's name (the text after "$"); none when resolved.
std::optional<std::string_view> variable_unresolved_name(const Variable& v);

// The value of a Resolved variable; none (text discarded) when unresolved.
std::optional<std::string> variable_into_resolved(Variable&& v);

// "Resolved(**REDACTED**)" whatever the value; "Unresolved($NAME)".
std::string fmt_variable(const Variable& v);

// One credential delivered for a request. The tag is opaque: carried and
// copied, never interpreted here (the control plane's records carry 0).
struct ReceivedCredential {
    std::string name;
    std::optional<std::string> value;
    std::uint8_t tag = 0;

    ReceivedCredential() = default;
    ReceivedCredential(std::string name_, std::optional<std::string> value_, std::uint8_t tag_)
        : name(std::move(name_)), value(std::move(value_)), tag(tag_) {}
    // A present value with the tag 1.
    ReceivedCredential(std::string name_, std::string value_)
        : name(std::move(name_)), value(std::move(value_)), tag(1) {}

    bool operator==(const ReceivedCredential&) const = default;
};

// ReceivedCredential { name: "N", value: Some(***REDACTED***), tag: 0 }
std::string debug_text(const ReceivedCredential& c);

inline constexpr std::string_view kAlreadyResolved = "Tried to resolve an already resolved variable";
inline constexpr std::string_view kMissingCredential = "Missing credential when trying to resolve variable";
inline constexpr std::string_view kUnresolvedCredential = "Credential to replace variable with is unresolved";

// Resolves `v` against the first entry of `received` with exactly its name.
// On success that entry is removed by moving the last entry into its place
// and its value moves into `v`. On failure nothing changes.
tl::expected<void, std::string> resolve_variable(Variable& v, std::vector<ReceivedCredential>& received);

}  // namespace velder::types

namespace velder::json {

// Read from a JSON string through variable_from_text; written as its text.
// The debug form is fmt_variable.
template <>
struct Codec<types::Variable> {
    Result<void> read(Cursor& c, types::Variable& out) const;
    void write(Writer& w, const types::Variable& v) const { w.string(v.text); }
    void debug(DebugWriter& d, const types::Variable& v) const { d.raw(types::fmt_variable(v)); }
};

}  // namespace velder::json
