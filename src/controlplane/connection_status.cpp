#include "controlplane/connection_status.hpp"

#include <utility>

namespace velder::controlplane {

namespace {

ConnectionStatusChannel& shared_channel() {
    // Never destroyed: tasks may still read it while the process exits.
    static ConnectionStatusChannel* const channel = [] {
        auto [tx, rx] = runtime::make_watch(CloudConnectionStatus::Disconnected);
        return new ConnectionStatusChannel{std::move(tx), std::move(rx)};
    }();
    return *channel;
}

// The watch's own lock makes a send safe from any thread.
void set_status(CloudConnectionStatus status) { shared_channel().sender.send(status); }

}  // namespace

const ConnectionStatusChannel& connection_status_channel() { return shared_channel(); }

void set_status_connecting() { set_status(CloudConnectionStatus::Connecting); }
void set_status_connected() { set_status(CloudConnectionStatus::Connected); }
void set_status_disconnected() { set_status(CloudConnectionStatus::Disconnected); }

bool is_control_plane_connected() {
    return shared_channel().sender.borrow() == CloudConnectionStatus::Connected;
}

runtime::WatchReceiver<CloudConnectionStatus> subscribe_connection_status() {
    return shared_channel().sender.subscribe();
}

}  // namespace velder::controlplane
