#pragma once
// Turning a base context into an access event.
//
//   AccessEvent e = build_event_context(ctx, std::nullopt, MessageDirection::Request,
//                                       ctx.severity, {}, std::nullopt);
//   std::string text = controlplane::access_event_text(std::move(e));
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/access_event.hpp"
#include "json/value.hpp"
#include "proxy/connections/base_context.hpp"

namespace velder::proxy {

enum class MessageDirection : std::uint8_t { Request = 0, Response = 1 };

// "request", "response".
std::string_view message_direction_text(MessageDirection d) noexcept;

// The reason an event gives, first match wins: the context's error message,
// the directive's own error message, the context's error detail.
std::optional<std::string> event_reason(const BaseContext& context);

// The event for the context's current state, with a fresh event id. Its type
// is the protocol's text, "." and the direction's text (nothing after the
// "." without a direction). No timestamp means now. The context is left as
// it is. A context without client address is a programming error
// (std::logic_error "no client_socket_addr in context").
controlplane::AccessEvent build_event_context(const BaseContext& context, std::optional<std::string> timestamp,
                                              std::optional<MessageDirection> direction,
                                              directive::EventSeverity severity,
                                              std::vector<json::Value> extra_entries,
                                              std::optional<std::string> identified_protocol);

// What build_event_context puts into the event, as views of the context and
// of the given texts (all of which must outlive the view): for writing the
// event's text straight from the context. The identified protocol is none.
// Without client address: std::logic_error as build_event_context.
controlplane::AccessEventView event_context_view(const BaseContext& context, std::string_view timestamp,
                                                 std::string_view event_type, std::string_view event_id,
                                                 directive::EventSeverity severity);

}  // namespace velder::proxy
