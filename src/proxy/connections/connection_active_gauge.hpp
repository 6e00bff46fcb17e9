#pragma once
// The active-incoming-connections gauge, one value per proxy port. Kept
// here, process-wide, until the metrics registry exists; that registry takes
// over the name and the two update functions.
//
//   increment_active_connections(active_connections_gauge(), 8000);
//   ... serve ...
//   decrement_active_connections(active_connections_gauge(), 8000);
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>

namespace velder::proxy {

inline constexpr std::string_view kActiveIncomingConnectionsGauge = "korvel_velder_active_incoming_connections";

class ActiveConnectionsGauge {
public:
    // A port's value starts at 0 the first time it is touched.
    void add(std::uint16_t proxy_port, std::int64_t delta) {
        std::lock_guard lock(m_);
        values_[proxy_port] += delta;
    }

    std::int64_t value(std::uint16_t proxy_port) const {
        std::lock_guard lock(m_);
        auto it = values_.find(proxy_port);
        return it == values_.end() ? 0 : it->second;
    }

    // Every label set touched so far, for an exporter.
    std::map<std::uint16_t, std::int64_t> values() const {
        std::lock_guard lock(m_);
        return values_;
    }

private:
    mutable std::mutex m_;
    std::map<std::uint16_t, std::int64_t> values_;
};

// The process-wide gauge, created on first use.
inline ActiveConnectionsGauge& active_connections_gauge() {
    static ActiveConnectionsGauge gauge;
    return gauge;
}

inline void increment_active_connections(ActiveConnectionsGauge& gauge, std::uint16_t proxy_port) {
    gauge.add(proxy_port, 1);
}

inline void decrement_active_connections(ActiveConnectionsGauge& gauge, std::uint16_t proxy_port) {
    gauge.add(proxy_port, -1);
}

}  // namespace velder::proxy
