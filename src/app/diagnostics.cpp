#include "app/diagnostics.hpp"

#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "json/writer.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "types/error_chain.hpp"
#include "types/options_store.hpp"

namespace velder::app {

namespace asio = boost::asio;

DiagnosticSettings diagnostic_settings() {
    const auto args = types::global_args();
    DiagnosticSettings s;
    s.probe_urls = args->diagnostic_probe_urls;
    if (args->diagnostic_probe_frequency_secs) {
        s.repeat_interval = std::chrono::seconds(*args->diagnostic_probe_frequency_secs);
    }
    return s;
}

std::string masked_url(const std::string& url) {
    auto parsed = net::Url::parse(url);
    if (!parsed || parsed->password().empty()) return url;
    // The serialization holds "user:password@" once, right after the scheme.
    const std::string secret = ":" + parsed->password() + "@";
    std::string out = url;
    if (const auto at = out.find(secret, out.find("://")); at != std::string::npos) {
        out.replace(at, secret.size(), ":***@");
    }
    return out;
}

ProbeResult probe_error_text(std::string url, const ProbeOutcome& outcome) {
    ProbeResult r{std::move(url), std::nullopt};
    if (outcome) {
        if (*outcome >= 400 && *outcome <= 599) r.failure = "bad status code: " + std::to_string(*outcome);
        return r;
    }
    const httpclient::HttpError& e = outcome.error();
    if (e.is_connect()) {
        r.failure = "unable to connect";
    } else if (e.is_timeout()) {
        r.failure = "timeout reached";
    } else if (e.kind() == httpclient::HttpErrorKind::TooManyRedirects) {
        r.failure = "max redirects exceeded";
    } else {
        // Anything else still failed: never reported as a success.
        r.failure = "request failed: " + types::format_error_chain(e);
    }
    return r;
}

json::Value probe_results_to_json(const std::vector<ProbeResult>& results, bool& any_failure) {
    json::Value::Array out;
    for (const auto& r : results) {
        if (r.failure) any_failure = true;
        json::Value::Object status{{"status", json::Value(r.failure ? *r.failure : std::string("success"))}};
        json::Value::Object element{{masked_url(r.url), json::Value(std::move(status))}};
        out.emplace_back(std::move(element));
    }
    return json::Value(std::move(out));
}

void log_diagnostic_outcome(const std::vector<ProbeResult>& results) {
    bool any_failure = false;
    const json::Value outcome = probe_results_to_json(results, any_failure);
    std::string text;
    json::TextWriter writer(text, json::Layout::Pretty);
    writer.value(outcome);
    if (any_failure) {
        VELDER_LOG_WARN(kDiagnosticsLogTarget, "Diagnostic outcome: {}", text);
    } else {
        VELDER_LOG_INFO(kDiagnosticsLogTarget, "Diagnostic outcome: {}", text);
    }
}

asio::awaitable<ProbeResult> diagnostic_probe(httpclient::HttpClient client, std::string url) {
    VELDER_LOG_DEBUG(kDiagnosticsLogTarget, "starting diagnostic probe to {}", masked_url(url));
    ProbeOutcome outcome = tl::unexpected(
        httpclient::HttpError(httpclient::HttpErrorKind::Builder, httpclient::HttpErrorStage::Build, masked_url(url),
                              {"the probe URL does not parse"}));
    if (auto parsed = net::Url::parse(url)) {
        auto head = co_await client.send_head(httpclient::HttpRequest::get(std::move(*parsed)));
        if (head) {
            outcome = head->status();
        } else {
            outcome = tl::unexpected(std::move(head.error()));
        }
    }
    if (!outcome) {
        VELDER_LOG_DEBUG(kDiagnosticsLogTarget, "probe error for {}: {}", masked_url(url),
                         types::format_error_chain(outcome.error()));
    } else if (*outcome >= 400 && *outcome <= 599) {
        VELDER_LOG_DEBUG(kDiagnosticsLogTarget, "probe error for {}: HTTP status {} for url ({})", masked_url(url),
                         *outcome, masked_url(url));
    }
    co_return probe_error_text(std::move(url), outcome);
}

asio::awaitable<void> run_diagnostics_with(DiagnosticSettings settings) {
    if (!settings.probe_urls) co_return;
    VELDER_LOG_INFO(kDiagnosticsLogTarget, "starting diagnostic probes");

    httpclient::ClientOptions options;
    options.total_timeout = settings.request_time_limit;
    options.max_redirects = 10;
    options.user_agent = std::nullopt;
    auto client = httpclient::HttpClient::build(options);
    if (!client) throw std::runtime_error("unable to build the probe client: " + client.error().display());

    // Equal texts collapse; the first mention keeps its place.
    std::vector<std::string> urls;
    std::set<std::string> seen;
    for (const auto& u : *settings.probe_urls) {
        if (seen.insert(u.href()).second) urls.push_back(u.href());
    }

    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::vector<ProbeResult> results(urls.size());
        {
            runtime::TaskSet<ProbeResult> probes;
            std::map<runtime::TaskId, std::size_t> slot;
            for (std::size_t i = 0; i < urls.size(); ++i) slot[probes.spawn(ex, diagnostic_probe(*client, urls[i]))] = i;
            while (auto done = co_await probes.join_next()) {
                const std::size_t i = slot.at(done->id);
                results[i] = done->result ? std::move(*done->result)
                                          : ProbeResult{urls[i], "request failed: " + done->result.error().to_string()};
            }
        }
        log_diagnostic_outcome(results);
        if (!settings.repeat_interval) break;
        co_await runtime::sleep_for(*settings.repeat_interval);
    }
    VELDER_LOG_INFO(kDiagnosticsLogTarget, "ending diagnostic probes");
}

asio::awaitable<void> run_diagnostics() { co_return co_await run_diagnostics_with(diagnostic_settings()); }

void spawn_diagnostics(const asio::any_io_executor& executor) {
    runtime::spawn(executor, run_diagnostics()).detach();
}

}  // namespace velder::app
