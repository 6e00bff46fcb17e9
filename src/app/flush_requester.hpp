#pragma once
// Who asked the event reporting task to flush, and its answer. The values
// belong to the event reporting task, which answers each requester on its
// own completion channel, so the two requesters never see each other's answer.
#include "proxy/events/event_flush.hpp"

namespace velder::app {

using FlushRequester = proxy::FlushRequester;  // FromShutdownHandler = 0, FromFlushEndpoint = 1
using FlushCompleted = proxy::FlushCompleted;

}  // namespace velder::app
