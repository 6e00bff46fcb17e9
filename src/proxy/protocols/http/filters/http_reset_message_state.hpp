#pragma once
// Clears what the previous message left in the context: error texts, result, severity, event and response_ready.

#include "proxy/connections/base_context.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

// The per-message state every protocol's chain clears: error message and
// detail, result, severity and the pending event.
void reset_message_state(BaseContext& context);

class HttpResetMessageState final : public ImmediateHttpFilter {
public:
    void apply(HttpFilterContext& context, WorkloadMessage& message) override;
};

}  // namespace velder::proxy
