#pragma once
// The process-wide status of the command channel to the control plane: a
// watch holding 0 (disconnected), 1 (connecting) or 2 (connected), written by
// the connection code and read by /health, the metrics collector and the
// event reporting task. Created on first use with Disconnected; lives until
// the process ends. Every set wakes the subscribers, also when the value
// does not change.
#include <cstdint>

#include "runtime/watch.hpp"

namespace velder::controlplane {

enum class CloudConnectionStatus : std::uint8_t {
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
};

struct ConnectionStatusChannel {
    runtime::WatchSender<CloudConnectionStatus> sender;
    // Held for the whole run so that a send always has a receiver.
    runtime::WatchReceiver<CloudConnectionStatus> receiver;
};

// The watch itself; subscribe through `sender.subscribe()`.
const ConnectionStatusChannel& connection_status_channel();

void set_status_connecting();
void set_status_connected();
void set_status_disconnected();

// True only while the status is Connected (2).
bool is_control_plane_connected();

// A new receiver that has already seen the current value: the next set wakes it.
runtime::WatchReceiver<CloudConnectionStatus> subscribe_connection_status();

}  // namespace velder::controlplane
