#pragma once
// The active-incoming-connections gauge of the process-wide metric set, one
// value per proxy port, as the connection tasks use it.
//
//   increment_active_connections(active_connections_gauge(), 8000);
//   ... serve ...
//   decrement_active_connections(active_connections_gauge(), 8000);
#include <cstdint>

#include "metrics/proxy_metrics.hpp"

namespace velder::proxy {

class ActiveConnectionsGauge {
public:
    // 0 for a port never touched (without creating its label set).
    std::int64_t value(std::uint16_t proxy_port) const {
        return metrics::proxy_metrics().active_incoming_connections->get({proxy_port}).value_or(0);
    }
};

inline ActiveConnectionsGauge active_connections_gauge() { return {}; }

inline void increment_active_connections(ActiveConnectionsGauge, std::uint16_t proxy_port) {
    metrics::increment_active_connections(metrics::proxy_metrics(), proxy_port);
}

inline void decrement_active_connections(ActiveConnectionsGauge, std::uint16_t proxy_port) {
    metrics::decrement_active_connections(metrics::proxy_metrics(), proxy_port);
}

}  // namespace velder::proxy
