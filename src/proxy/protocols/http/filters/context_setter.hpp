#pragma once
// Copies the request's time, URI, version, method and headers into the context.
#include <string>
#include <string_view>
#include <vector>

#include "http/fields.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class ContextSetter final : public ImmediateHttpFilter {
public:
    void apply(HttpFilterContext& context, WorkloadMessage& message) override;
};

// Every byte is a tab or lies in 0x20-0x7E.
bool is_visible_header_text(std::string_view value) noexcept;

// The fields in the order events list them: each name (without regard to
// case) where it first appears, all of its values together in arrival order.
std::vector<const http::Header*> fields_grouped_by_name(const http::HeaderList& fields);

// The value in double quotes as log lines show it: a quote as \", any byte
// other than a tab or 0x20-0x7E as \x and its lower-case hex ("\x80").
std::string quoted_header_value(std::string_view value);

}  // namespace velder::proxy
