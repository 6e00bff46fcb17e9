#pragma once
// The flush hand-shake between the event reporting task and those who ask it
// to send everything now: the shutdown handler and the /flush-events
// endpoint. Each requester names itself and is answered on its own
// completion queue, so neither ever sees the other's answer.
//
//   flush request        capacity 2  both requesters -> event reporting
//   shutdown completion  capacity 1  event reporting -> the shutdown handler
//   endpoint completion  capacity 1  event reporting -> the flush endpoint
#include <cstdint>

#include "runtime/queue.hpp"

namespace velder::proxy {

enum class FlushRequester : std::uint8_t {
    FromShutdownHandler = 0,
    FromFlushEndpoint = 1,
};

// A completion carries no data.
struct FlushCompleted {};

using FlushRequestReceiver = runtime::QueueReceiver<FlushRequester>;
using FlushCompletionSender = runtime::QueueSender<FlushCompleted>;

}  // namespace velder::proxy
