#include "credential_resolver/variable_resolution.hpp"

#include <string_view>

#include "types/filter_reference.hpp"
#include "types/filter_regex.hpp"

namespace velder::credential_resolver {

namespace {

void append_all_references(std::string_view text, std::vector<std::string>& names) {
    for (const auto& m : types::detail::find_all_references(text))
        names.emplace_back(text.substr(m.name.begin, m.name.end - m.name.begin));
}

const CredentialEntry* find_entry(const std::vector<CredentialEntry>& entries, std::string_view name) {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

std::string not_received(std::string_view name) {
    return "Credential \"" + std::string(name) + "\" not received from the backend.";
}

// `text` with each reference replaced by its own credential's value,
// inserted literally.
tl::expected<std::string, std::string> replace_each_reference(std::string_view text,
                                                              const std::vector<CredentialEntry>& entries,
                                                              std::string_view missing_prefix) {
    std::string out;
    std::size_t pos = 0;
    for (const auto& m : types::detail::find_all_references(text)) {
        const std::string_view name = text.substr(m.name.begin, m.name.end - m.name.begin);
        const CredentialEntry* e = find_entry(entries, name);
        if (e == nullptr) return tl::make_unexpected(std::string(missing_prefix) + std::string(name));
        if (!e->value) return tl::make_unexpected(not_received(name));
        out.append(text.substr(pos, m.whole.begin - pos));
        out.append(*e->value);
        pos = m.whole.end;
    }
    out.append(text.substr(pos));
    return out;
}

tl::expected<void, std::string> resolve_text(std::string& text, const std::vector<CredentialEntry>& entries,
                                             std::string_view missing_prefix) {
    auto replaced = replace_each_reference(text, entries, missing_prefix);
    if (!replaced) return tl::make_unexpected(std::move(replaced.error()));
    text = std::move(*replaced);
    return {};
}

}  // namespace

std::vector<std::string> collect_header_filter_variable_names(const std::vector<types::HeaderFilter>& filters) {
    std::vector<std::string> names;
    for (const auto& f : filters) append_all_references(f.field_value, names);
    return names;
}

std::vector<std::string> collect_query_param_filter_variable_names(
    const std::vector<types::QueryParamFilter>& filters) {
    std::vector<std::string> names;
    for (const auto& f : filters) append_all_references(f.param_value, names);
    return names;
}

std::vector<std::string> collect_body_filter_variable_names(const std::vector<types::BodyFilter>& filters) {
    std::vector<std::string> names;
    for (const auto& f : filters)
        if (f.value) append_all_references(*f.value, names);
    return names;
}

std::vector<std::string> username_password_variables(
    const directive::VelderDirectiveFiltersInjectUsernamePassword& spec) {
    std::vector<std::string> names;
    if (spec.username)
        if (auto n = types::first_variable_reference(*spec.username)) names.push_back(std::move(*n));
    if (auto n = types::first_variable_reference(spec.password)) names.push_back(std::move(*n));
    return names;
}

tl::expected<void, std::string> resolve_header_filter_variables(std::vector<types::HeaderFilter>& filters,
                                                                const std::vector<CredentialEntry>& entries) {
    for (auto& f : filters) {
        auto r = resolve_text(f.field_value, entries, "Couldn't find credential for header filter variable: ");
        if (!r) return r;
    }
    return {};
}

tl::expected<void, std::string> resolve_query_param_filter_variables(std::vector<types::QueryParamFilter>& filters,
                                                                     const std::vector<CredentialEntry>& entries) {
    for (auto& f : filters) {
        auto r = resolve_text(f.param_value, entries, "Couldn't find credential for query param filter variable: ");
        if (!r) return r;
    }
    return {};
}

tl::expected<void, std::string> resolve_body_filter_variables(std::vector<types::BodyFilter>& filters,
                                                              const std::vector<CredentialEntry>& entries) {
    for (auto& f : filters) {
        if (!f.value) continue;
        auto r = resolve_text(*f.value, entries, "Couldn't find credential for body filter variable: ");
        if (!r) return r;
    }
    return {};
}

tl::expected<void, std::string> resolve_username_password_variables(
    directive::VelderDirectiveFiltersInjectUsernamePassword& spec, const std::vector<CredentialEntry>& entries) {
    auto replace_whole = [](std::string& text, const CredentialEntry& e) -> tl::expected<void, std::string> {
        if (!e.value) return tl::make_unexpected(not_received(e.name));
        text = *e.value;
        return {};
    };
    for (const auto& e : entries) {
        if (types::first_variable_reference(spec.password) == e.name) {
            if (auto r = replace_whole(spec.password, e); !r) return r;
        } else if (spec.username && types::first_variable_reference(*spec.username) == e.name) {
            if (auto r = replace_whole(*spec.username, e); !r) return r;
        }
    }
    return {};
}

tl::expected<void, std::string> resolve_aws_signing_credentials(types::SignatureKindAws& aws,
                                                                std::vector<CredentialEntry> entries) {
    if (auto r = types::resolve_variable(aws.access_key_id, entries); !r)
        return tl::make_unexpected("Error resolving access key id: " + r.error());
    if (auto r = types::resolve_variable(aws.secret_access_key, entries); !r)
        return tl::make_unexpected("Error resolving secret key: " + r.error());
    if (auto r = types::resolve_variable(aws.session_token, entries); !r)
        return tl::make_unexpected("Error resolving session token: " + r.error());
    return {};
}

}  // namespace velder::credential_resolver
