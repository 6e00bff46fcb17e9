#include "metrics/registry.hpp"

#include <exception>
#include <utility>

namespace velder::metrics {

void Registry::register_family(std::string name, std::string_view help, std::shared_ptr<const FamilyView> family) {
    std::string with_period(help);
    with_period += '.';
    entries_.push_back(Entry{std::move(name), std::move(with_period), std::move(family)});
}

Registry registry_of(const ProxyMetrics& m) {
    Registry r;
    r.register_family("korvel_velder_incoming_connections", "Number of incoming connections", m.incoming_connections);
    r.register_family("korvel_velder_active_incoming_connections", "Number of active incoming connections",
                      m.active_incoming_connections);
    r.register_family("korvel_velder_credential_injections", "Number of credential injections performed",
                      m.credential_injections);
    r.register_family("korvel_velder_credentials_cached_entries_total", "Number of cached credentials",
                      m.credentials_cached_entries);
    r.register_family("korvel_velder_directives_cached_entries_total", "Number of cached directives",
                      m.directives_cached_entries);
    r.register_family("version", "Version of the component", m.version);
    r.register_family("machine_cpu_cores", "Number of CPU cores", m.machine_cpu_cores);
    r.register_family("process_cpu_seconds", "Number of seconds spent running on the CPU", m.process_cpu_seconds);
    r.register_family("process_memory_usage_bytes", "Number of bytes of memory currently used",
                      m.process_memory_usage_bytes);
    r.register_family("korvel_velder_token_expiration_unix_timestamp",
                      "Velder token's expiration Unix timestamp (seconds, UTC)", m.token_expiration_unix_timestamp);
    r.register_family("korvel_velder_korvel_cloud_connection_status",
                      "Whether Velder has a connection to Korvel Cloud or not", m.korvel_cloud_connection_status);
    r.register_family("korvel_velder_http2_request_buffer_bytes",
                      "Number of bytes of HTTP/2 request bodies held for the servers", m.http2_request_buffer_bytes);
    return r;
}

tl::expected<void, std::string> encode(const Registry& registry, std::string& out) {
    try {
        for (const auto& e : registry.entries()) {
            out += "# HELP ";
            out += e.name;
            out += ' ';
            out += e.help;
            out += "\n# TYPE ";
            out += e.name;
            out += ' ';
            out += metric_type_text(e.family->type());
            out += '\n';
            if (e.family->type() == MetricType::Counter) {
                e.family->write_samples(out, e.name + "_total");
            } else {
                e.family->write_samples(out, e.name);
            }
        }
        out += "# EOF\n";
        return {};
    } catch (const std::exception& failure) {
        // Running out of memory while the text grows.
        return tl::unexpected(std::string(failure.what()));
    }
}

}  // namespace velder::metrics
