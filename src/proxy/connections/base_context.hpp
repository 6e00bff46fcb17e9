#pragma once
// The base context: what is known about one connection or request so far,
// filled step by step by the code that handles it (the passthrough, a failed
// tunnel handshake, the HTTP filters) and turned into access events by
// base_context_events.hpp.
#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controlplane/access_event.hpp"
#include "controlplane/control_plane_client.hpp"
#include "directive/directive.hpp"
#include "directive/directive_request.hpp"
#include "net/ip.hpp"
#include "proxy/connections/event_text.hpp"
#include "proxy/protocols/protocol_kinds.hpp"
#include "runtime/mutex.hpp"

namespace velder::proxy {

// State the filters of one request share; empty when the context is made.
struct BaseContextSharedSlot {
    runtime::AsyncMutex mutex;
    std::any value;  // guarded by mutex
};

inline constexpr std::uint64_t kDefaultConnectTimeoutSecs = 15;

struct BaseContext {
    // Shared with the directive cache and other requests: never changed.
    std::shared_ptr<const directive::VelderDirective> directive;
    ConnectionIdText connection_id;
    // One entry per credential injection tried: true injected, false failed.
    InjectionResults injection_results;
    // The host the workload asked for (CONNECT target or request host).
    std::optional<std::string> target_authority;
    // The event waiting to be queued for the current message, as the text
    // the queue takes (access_event_text).
    EventText event;
    std::optional<directive::DirectiveRequest> directive_request;
    // host ":" port of the directive's service endpoint (set_context_directive).
    std::optional<std::string> server_workload_endpoint;
    // First choice of an event's reason.
    std::optional<std::string> error_message;
    // Last choice of an event's reason, after the directive's own message.
    std::optional<std::string> error_detail;
    std::optional<net::SocketAddress> server_workload_addr;
    // Always set by the builders; event building needs it.
    std::optional<net::SocketAddress> client_addr;
    // Made on first use (context_shared_slot): most requests never use it.
    std::shared_ptr<BaseContextSharedSlot> shared_slot;
    std::uint64_t connect_timeout_secs = kDefaultConnectTimeoutSecs;
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client;
    std::uint16_t proxy_port = 0;
    // The `tls` flag of the directive's service endpoint (set_context_directive).
    bool server_workload_tls = false;
    controlplane::OutcomeResult result = controlplane::OutcomeResult::Passthrough;
    directive::EventSeverity severity = directive::EventSeverity::Info;
    ConnectionProtocol protocol = ConnectionProtocol::Unspecified;
};

// Places the directive into the context with what follows from it: the
// endpoint text and TLS flag (cleared without an endpoint) and, when the
// directive carries an error part, that part's severity.
void set_context_directive(BaseContext& context, std::shared_ptr<const directive::VelderDirective> directive);
void set_context_directive(BaseContext& context, directive::VelderDirective directive);

// The context's shared slot, made empty on first use; copies of the context
// made after that share it.
BaseContextSharedSlot& context_shared_slot(BaseContext& context);

}  // namespace velder::proxy
