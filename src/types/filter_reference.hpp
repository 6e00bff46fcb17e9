#pragma once
// Credential references inside filter values: "$" followed by a run of
// Unicode word characters ("\$(\w\w*?)\b"). "Bearer $CREDENTIAL" references
// CREDENTIAL; "$A_1-x" references A_1; a lone "$" references nothing.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "types/filter.hpp"

namespace velder::types {

// The name (without "$") of the leftmost reference.
std::optional<std::string> first_variable_reference(std::string_view text);

// Every reference replaced by `replacement`, inserted literally: a "$" in a
// credential is never a template character ("pa$$w0rd" stays "pa$$w0rd").
std::string replace_variable_references(std::string_view text, std::string_view replacement);

std::optional<std::string> header_filter_variable_name(const HeaderFilter& f);
std::optional<std::string> header_filter_variable_name(const QueryParamFilter& f);
// None when the filter has no value.
std::optional<std::string> body_filter_variable_name(const BodyFilter& f);

// A changeable reference to one filter whose value holds a reference. It does
// not own the filter, which must outlive it.
struct InjectFilterRef {
    std::variant<HeaderFilter*, QueryParamFilter*, BodyFilter*> filter;
};

// A reference to the filter when its value holds at least one credential
// reference; none otherwise (and for a body filter without value).
std::optional<InjectFilterRef> header_filter_variable_ref(HeaderFilter& f);
std::optional<InjectFilterRef> query_param_filter_variable_ref(QueryParamFilter& f);
std::optional<InjectFilterRef> body_filter_variable_ref(BodyFilter& f);

// The name of the first reference in the referenced filter's value (empty if
// the value no longer holds one).
std::string filter_variable_name(const InjectFilterRef& r);

// Replaces every reference in the referenced filter's value by `credential`.
void resolve_filter_value(const InjectFilterRef& r, std::string_view credential);

// Names that begin with "PROXY_" are zarv-function variables.
bool is_proxy_prefixed_name(std::string_view name) noexcept;

}  // namespace velder::types
