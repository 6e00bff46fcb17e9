#include "types/filter_reference.hpp"

#include "types/filter_regex.hpp"

namespace velder::types {
namespace {

std::string* value_of(const InjectFilterRef& r) {
    struct Visit {
        std::string* operator()(HeaderFilter* f) const { return &f->field_value; }
        std::string* operator()(QueryParamFilter* f) const { return &f->param_value; }
        std::string* operator()(BodyFilter* f) const { return f->value ? &*f->value : nullptr; }
    };
    return std::visit(Visit{}, r.filter);
}

bool has_reference(std::string_view text) { return detail::find_reference(text).has_value(); }

}  // namespace

std::optional<std::string> first_variable_reference(std::string_view text) {
    auto m = detail::find_reference(text);
    if (!m) return std::nullopt;
    return std::string(text.substr(m->name.begin, m->name.end - m->name.begin));
}

std::string replace_variable_references(std::string_view text, std::string_view replacement) {
    const auto matches = detail::find_all_references(text);
    if (matches.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size() + matches.size() * replacement.size());
    std::size_t at = 0;
    for (const auto& m : matches) {
        out.append(text.substr(at, m.whole.begin - at));
        out.append(replacement);
        at = m.whole.end;
    }
    out.append(text.substr(at));
    return out;
}

std::optional<std::string> header_filter_variable_name(const HeaderFilter& f) {
    return first_variable_reference(f.field_value);
}

std::optional<std::string> header_filter_variable_name(const QueryParamFilter& f) {
    return first_variable_reference(f.param_value);
}

std::optional<std::string> body_filter_variable_name(const BodyFilter& f) {
    if (!f.value) return std::nullopt;
    return first_variable_reference(*f.value);
}

std::optional<InjectFilterRef> header_filter_variable_ref(HeaderFilter& f) {
    if (!has_reference(f.field_value)) return std::nullopt;
    return InjectFilterRef{&f};
}

std::optional<InjectFilterRef> query_param_filter_variable_ref(QueryParamFilter& f) {
    if (!has_reference(f.param_value)) return std::nullopt;
    return InjectFilterRef{&f};
}

std::optional<InjectFilterRef> body_filter_variable_ref(BodyFilter& f) {
    if (!f.value || !has_reference(*f.value)) return std::nullopt;
    return InjectFilterRef{&f};
}

std::string filter_variable_name(const InjectFilterRef& r) {
    const std::string* v = value_of(r);
    if (!v) return {};
    return first_variable_reference(*v).value_or(std::string());
}

void resolve_filter_value(const InjectFilterRef& r, std::string_view credential) {
    std::string* v = value_of(r);
    if (!v) return;
    *v = replace_variable_references(*v, credential);
}

bool is_proxy_prefixed_name(std::string_view name) noexcept { return name.starts_with("PROXY_"); }

}  // namespace velder::types
