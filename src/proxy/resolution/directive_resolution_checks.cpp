#include "proxy/resolution/directive_resolution_checks.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstddef>

#include "logging/line_throttle.hpp"
#include "logging/log.hpp"

namespace velder::proxy {

namespace {

// Failures here repeat alike for every request (a broken directive, an
// unreachable control plane, a client's odd input): one line per kind a
// second, with the count.
logging::RepeatedLines& failure_lines() {
    static logging::RepeatedLines lines;
    return lines;
}

// inet_pton, not a general address parser: a zone ("%eth0") or brackets
// must not pass as an address.
bool is_ip_literal(std::string_view host) {
    if (host.empty() || host.find('\0') != std::string_view::npos) return false;
    const std::string text(host);
    std::array<unsigned char, 16> buf{};
    return inet_pton(AF_INET, text.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, text.c_str(), buf.data()) == 1;
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool is_valid_label(std::string_view label) {
    return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-';
}

bool is_valid_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host)
        if (!is_host_char(c)) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        if (!is_valid_label(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

void check_client_workload(const directive::VelderDirective& directive) {
    const char* problem = nullptr;
    if (!directive.client_workload) {
        problem = "No Client Workload!";
    } else if (!directive.client_workload->id) {
        problem = "No Client Workload ID!";
    } else if (!directive.client_workload->name) {
        problem = "No Client Workload Name!";
    }
    if (problem == nullptr) return;
    VELDER_LOG_SPACED(failure_lines(), logging::Level::error, kResolversLogTarget, problem,
                      "Failed to use tenant policy: {} Context ID: {}", problem, directive.id);
    VELDER_LOG_DEBUG(kResolversLogTarget, "Check the Velder and admin console configurations");
}

bool is_valid_target_host(std::string_view host) {
    if (is_ip_literal(host)) return true;
    if (host.find(':') != std::string_view::npos) return false;
    return is_valid_host_name(host);
}

tl::expected<void, std::string> validate_target_hostname(const directive::VelderDirective& directive) {
    const auto& endpoint = directive.server_workload.service_endpoint;
    if (!endpoint || is_valid_target_host(endpoint->host)) return {};
    std::string message = "Invalid hostname " + endpoint->host;
    failure_lines().write(logging::Level::error, kResolversLogTarget, message);
    return tl::make_unexpected(std::move(message));
}

tl::expected<void, std::string> directive_host_mismatch_message(const directive::VelderDirective& directive,
                                                                 std::string_view request_target_host) {
    const auto& endpoint = directive.server_workload.service_endpoint;
    if (!endpoint || endpoint->host == request_target_host) return {};
    return tl::make_unexpected("Directive host '" + endpoint->host + "' does not match the original host '" +
                               std::string(request_target_host) + "'");
}

}  // namespace velder::proxy
