#pragma once
// The double of the forwarding seam. The context prints as "?"; a result
// function gets the message by reference and may put a response into it.
#include "proxy/protocols/http/request_sender.hpp"
#include "testing/http_debug_forms.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockRequestSender final : public proxy::RequestSender {
    VELDER_MOCK(MockRequestSender)
    VELDER_MOCK_ASYNC(send_out_request, (proxy::HttpFilterContext&, proxy::WorkloadMessage&), void)
};

}  // namespace velder::testing
