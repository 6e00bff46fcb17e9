#include "types/variable.hpp"

#include "types/filter_regex.hpp"

namespace velder::types {

Variable variable_from_text(std::string text) {
    if (detail::is_whole_reference(text)) return Variable::unresolved(std::move(text));
    return Variable::resolved(std::move(text));
}

std::optional<std::string_view> variable_unresolved_name(const Variable& v) {
    if (v.is_resolved() || v.text.empty()) return std::nullopt;
    return std::string_view(v.text).substr(1);
}

std::optional<std::string> variable_into_resolved(Variable&& v) {
    if (!v.is_resolved()) {
        v.text.clear();
        return std::nullopt;
    }
    return std::move(v.text);
}

std::string fmt_variable(const Variable& v) {
    if (v.is_resolved()) return "Resolved(**REDACTED**)";
    return "Unresolved(" + v.text + ")";
}

std::string debug_text(const ReceivedCredential& c) {
    std::string out;
    json::DebugWriter d(out);
    d.begin_struct("ReceivedCredential");
    d.field("name");
    d.quoted(c.name);
    d.field("value");
    d.redacted_option(c.value.has_value());
    d.field("tag");
    d.number(static_cast<std::uint64_t>(c.tag));
    d.end_struct();
    return out;
}

tl::expected<void, std::string> resolve_variable(Variable& v, std::vector<ReceivedCredential>& received) {
    if (v.is_resolved()) return tl::unexpected(std::string(kAlreadyResolved));
    const std::string_view name = std::string_view(v.text).substr(v.text.empty() ? 0 : 1);
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (received[i].name != name) continue;
        if (!received[i].value) return tl::unexpected(std::string(kUnresolvedCredential));
        std::string value = std::move(*received[i].value);
        if (i + 1 != received.size()) received[i] = std::move(received.back());
        received.pop_back();
        v = Variable::resolved(std::move(value));
        return {};
    }
    return tl::unexpected(std::string(kMissingCredential));
}

}  // namespace velder::types

namespace velder::json {

Result<void> Codec<types::Variable>::read(Cursor& c, types::Variable& out) const {
    auto s = c.read_string();
    if (!s) return fail(s.error());
    out = types::variable_from_text(std::string(*s));
    return {};
}

}  // namespace velder::json
