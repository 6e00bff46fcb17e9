#pragma once
// Grades an error status (400-599) of the response as an error.

#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

class ErrorBuilderForErrorResponse final : public ImmediateHttpFilter {
public:
    void apply(HttpFilterContext& context, WorkloadMessage& message) override;
};

}  // namespace velder::proxy
