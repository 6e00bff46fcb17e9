#pragma once
// The access events of a passed-through connection: one "tcp.open" when the
// connection opens or is refused, one "tcp.close" when it ends.
//
//   co_await report_passthrough_event(ctx, ConnectionPhase::Open, protocol, *queue);
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "controlplane/access_event.hpp"
#include "proxy/connections/base_context.hpp"
#include "proxy/events/event_queuing.hpp"
#include "proxy/protocols/protocol_kinds.hpp"

namespace velder::proxy {

enum class ConnectionPhase : std::uint8_t { Open, Close };

// "open", "close".
std::string_view connection_phase_text(ConnectionPhase phase) noexcept;

// The event for the context now, with a fresh event id and the current time.
// Its reason is the context's error text only (never the directive's own
// message), its result always Passthrough. The context must carry the client
// address.
controlplane::AccessEvent build_tcp_connection_event(const BaseContext& context, ConnectionPhase phase,
                                                     std::optional<IdentifiedProtocol> protocol);

// Builds the event, logs its JSON at debug ("Event to log: ...") and queues
// it. A full queue drops it silently. By reference: the connection's task
// owns the context and the queue and co_awaits this at once.
boost::asio::awaitable<void> report_passthrough_event(const BaseContext& context, ConnectionPhase phase,
                                                      std::optional<IdentifiedProtocol> protocol,
                                                      EventQueuing& queue);

}  // namespace velder::proxy
