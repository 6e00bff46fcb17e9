#pragma once
// The double of the CONNECT answering seam. Its result is itself a pending
// response, so a call is matched, counted and answered at the call: a call
// no expectation accepts aborts there, and the response the result function
// made is handed back as it is. The tunnel spawner is called only if the
// result function calls it.
//
//   handling.expect_handle_connect_method().will([](http::Request r, proxy::TunnelSpawner spawn, auto client,
//                                                   auto target, auto mode) -> boost::asio::awaitable<http::Response> {
//       spawn(std::move(r.head), {*target, client, 443}, mode);
//       co_return ok_response();
//   });
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "net/ip.hpp"
#include "proxy/protocols/http/connect_method.hpp"
#include "testing/http_debug_forms.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

using ConnectTargetText = std::optional<std::string>;

class MockConnectMethodHandling final : public proxy::ConnectMethodHandling {
    VELDER_MOCK(MockConnectMethodHandling)
    VELDER_MOCK_METHOD(handle_connect_method,
                       (http::Request, proxy::TunnelSpawner, net::SocketAddress, ConnectTargetText, proxy::ProxyMode),
                       boost::asio::awaitable<http::Response>)
};

}  // namespace velder::testing
