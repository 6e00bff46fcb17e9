#pragma once
// Diagnostic probes: when `diagnostic_probe_urls` is set, a detached task
// sends a GET to each distinct URL (all at once, 2 s for each whole
// request) and logs the outcome of the cycle as indented JSON, once or every
// `diagnostic_probe_frequency_secs` seconds.
//
//   spawn_diagnostics(ex);   // start-up, right after logging is set up
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "httpclient/http_client.hpp"
#include "json/value.hpp"
#include "net/url.hpp"

namespace velder::app {

inline constexpr const char* kDiagnosticsLogTarget = "korvel_velder::diagnostics";
inline constexpr std::chrono::seconds kProbeTimeLimit{2};

struct DiagnosticSettings {
    std::optional<std::vector<net::Url>> probe_urls;
    std::chrono::milliseconds request_time_limit = kProbeTimeLimit;
    std::optional<std::chrono::seconds> repeat_interval;  // none: one cycle
};

// From the options: `diagnostic_probe_urls` and `diagnostic_probe_frequency_secs`.
DiagnosticSettings diagnostic_settings();

struct ProbeResult {
    std::string url;                     // as requested (a password in clear)
    std::optional<std::string> failure;  // none: success
};

// How one request ended: a response head with its status, or the client's error.
using ProbeOutcome = tl::expected<std::uint16_t, httpclient::HttpError>;

// "unable to connect", "timeout reached", "max redirects exceeded",
// "bad status code: <code>" (400 to 599), or for any other failure
// "request failed: " and the error chain; none for success.
ProbeResult probe_error_text(std::string url, const ProbeOutcome& outcome);

// The URL with any password shown as "***", for log lines.
std::string masked_url(const std::string& url);

// [{"<masked url>": {"status": "success" | failure}}, ...]; raises
// `any_failure` when a result has a failure text.
json::Value probe_results_to_json(const std::vector<ProbeResult>& results, bool& any_failure);

// "Diagnostic outcome: " and the outcome as indented JSON, at warn when a
// probe failed, else at info.
void log_diagnostic_outcome(const std::vector<ProbeResult>& results);

// Sends one GET with `client`; the body is not read. Never fails.
boost::asio::awaitable<ProbeResult> diagnostic_probe(httpclient::HttpClient client, std::string url);

// The task body with explicit settings; run_diagnostics uses the options'.
boost::asio::awaitable<void> run_diagnostics_with(DiagnosticSettings settings);
boost::asio::awaitable<void> run_diagnostics();

// Starts run_diagnostics as a detached task and returns at once.
void spawn_diagnostics(const boost::asio::any_io_executor& executor);

}  // namespace velder::app
