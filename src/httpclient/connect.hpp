#pragma once
// Opening the connection of one hop: resolution, TCP, TLS for https.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "net/byte_stream.hpp"
#include "httpclient/exchange.hpp"
#include "httpclient/failure.hpp"
#include "net/url.hpp"
#include "tls/context.hpp"

namespace velder::httpclient::detail {

// On the exchange's strand. The connect time-out (if any) and the total
// deadline bound the whole step; the exchange is re-armed for the total
// deadline alone afterwards. An IP host is used as it is, a name is resolved
// by the system resolver and its addresses are tried in order. `exchange` is
// by reference: the caller holds it (a shared pointer) and co_awaits this at once.
boost::asio::awaitable<tl::expected<std::unique_ptr<net::ByteStream>, Failure>> open_connection(
    Exchange& exchange, net::Url url, std::shared_ptr<const tls::ClientContext> tls,
    std::optional<std::chrono::milliseconds> connect_timeout);

// The failure for an operation that ended with `ec`: a time-out when the
// exchange expired, a cancellation when aborted otherwise, else `otherwise`.
Failure classify(const Exchange& exchange, const boost::system::error_code& ec, Failure otherwise,
                 bool connecting = false);

}  // namespace velder::httpclient::detail
