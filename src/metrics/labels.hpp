#pragma once
// The label set records of the metric set. Each record lists its labels in
// field order through for_each_label(f), calling f(name, value text): an
// absent text gives the empty text, a port its decimal digits. Records
// compare field by field, so they can key an ordered map.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velder::metrics {

namespace detail {
inline std::string_view label_text(const std::optional<std::string>& v) noexcept {
    return v ? std::string_view(*v) : std::string_view();
}
}  // namespace detail

struct IncomingConnectionTotalLabels {
    std::optional<std::string> application_protocol;
    std::optional<std::string> resource_set_id;
    std::optional<std::string> client_workload_id;
    std::optional<std::string> server_workload_id;

    auto operator<=>(const IncomingConnectionTotalLabels&) const = default;
    template <class F>
    void for_each_label(F&& f) const {
        f("application_protocol", detail::label_text(application_protocol));
        f("resource_set_id", detail::label_text(resource_set_id));
        f("client_workload_id", detail::label_text(client_workload_id));
        f("server_workload_id", detail::label_text(server_workload_id));
    }
};

struct ActiveIncomingConnectionsLabels {
    std::uint16_t proxy_port = 0;

    auto operator<=>(const ActiveIncomingConnectionsLabels&) const = default;
    template <class F>
    void for_each_label(F&& f) const {
        f("proxy_port", std::string_view(std::to_string(proxy_port)));
    }
};

struct CredentialInjectionsTotalLabels {
    std::optional<std::string> application_protocol;
    std::optional<std::string> success;

    auto operator<=>(const CredentialInjectionsTotalLabels&) const = default;
    template <class F>
    void for_each_label(F&& f) const {
        f("application_protocol", detail::label_text(application_protocol));
        f("success", detail::label_text(success));
    }
};

// The two cache gauges share their shape.
struct ResourceSetLabels {
    std::optional<std::string> resource_set_id;

    auto operator<=>(const ResourceSetLabels&) const = default;
    template <class F>
    void for_each_label(F&& f) const {
        f("resource_set_id", detail::label_text(resource_set_id));
    }
};
using CredentialsCachedEntriesTotalLabels = ResourceSetLabels;
using DirectiveCachedEntriesTotalLabels = ResourceSetLabels;

struct VersionLabels {
    std::string component;
    std::string version;

    auto operator<=>(const VersionLabels&) const = default;
    template <class F>
    void for_each_label(F&& f) const {
        f("component", std::string_view(component));
        f("version", std::string_view(version));
    }
};

// The machine and process metrics share their shape.
struct ComponentHostLabels {
    std::string component;
    std::string hostname;

    auto operator<=>(const ComponentHostLabels&) const = default;
    template <class F>
    void for_each_label(F&& f) const {
        f("component", std::string_view(component));
        f("hostname", std::string_view(hostname));
    }
};
using MachineCpuCoresLabels = ComponentHostLabels;
using ProcessCpuSecondsTotal = ComponentHostLabels;
using ProcessMemoryUsageBytes = ComponentHostLabels;

// A family with at most one label set, written "{}".
struct NoLabels {
    auto operator<=>(const NoLabels&) const = default;
    template <class F>
    void for_each_label(F&&) const {}
};
using TokenExpirationUnixTimestamp = NoLabels;
using KorvelCloudConnectionStatus = NoLabels;
using Http2RequestBufferBytes = NoLabels;

}  // namespace velder::metrics
