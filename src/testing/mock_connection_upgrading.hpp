#pragma once
// The double of the tunnel-starting seam; the target prints as "?".
#include "http/message.hpp"
#include "proxy/protocols/http/connection_upgrading.hpp"
#include "testing/http_debug_forms.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

class MockConnectionUpgrading final : public proxy::ConnectionUpgrading {
    VELDER_MOCK(MockConnectionUpgrading)
    VELDER_MOCK_METHOD(upgrade_on, (http::RequestHead, proxy::TunnelRequest, proxy::ProxyMode), void)
};

}  // namespace velder::testing
