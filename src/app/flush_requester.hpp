#pragma once
#include <cstdint>

namespace velder::app {

// Who asked the event reporting task to flush; it answers on that requester's
// own completion channel, so the two requesters never see each other's answer.
enum class FlushRequester : std::uint8_t {
    FromShutdownHandler = 0,
    FromFlushEndpoint = 1,
};

}  // namespace velder::app
