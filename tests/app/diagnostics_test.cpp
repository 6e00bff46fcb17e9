// Diagnostic probes: how each request outcome reads, and whole cycles
// against nginx, a closed port and a listener that never answers.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/diagnostics.hpp"
#include "httpclient/peers.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"

namespace velder::app::test {
namespace {

using namespace std::chrono_literals;
using httpclient::HttpError;
using httpclient::HttpErrorKind;
using httpclient::HttpErrorStage;

TEST(DiagnosticProbe, EachOutcomeReadsAsItsFailureText) {
    struct Case {
        ProbeOutcome outcome;
        std::optional<std::string> failure;
    };
    const auto error = [](HttpErrorKind kind) {
        return ProbeOutcome(tl::unexpected(HttpError(kind, HttpErrorStage::Send, "http://h.test/", {"why"})));
    };
    const std::vector<Case> cases = {
        {ProbeOutcome(200), std::nullopt},
        {ProbeOutcome(302), std::nullopt},
        {ProbeOutcome(399), std::nullopt},
        {ProbeOutcome(400), "bad status code: 400"},
        {ProbeOutcome(503), "bad status code: 503"},
        {ProbeOutcome(599), "bad status code: 599"},
        {error(HttpErrorKind::Connect), "unable to connect"},
        {error(HttpErrorKind::Tls), "unable to connect"},
        {error(HttpErrorKind::Timeout), "timeout reached"},
        {error(HttpErrorKind::TooManyRedirects), "max redirects exceeded"},
        // None of the four kinds: still a failure, with the whole chain.
        {error(HttpErrorKind::Protocol), "request failed: error sending request for url (http://h.test/); why"},
        {error(HttpErrorKind::Redirect), "request failed: error sending request for url (http://h.test/); why"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe_error_text("http://h.test/", c.outcome).failure, c.failure);
    }
    EXPECT_EQ(masked_url("http://user:s3cret@h.test/x?p=s3cret"), "http://user:***@h.test/x?p=s3cret");
    EXPECT_EQ(masked_url("http://user@h.test/"), "http://user@h.test/");
}

TEST(DiagnosticProbe, AnOutcomeOfOneResultIsSevenLinesAndAnEmptyOneIsBrackets) {
    logging::CapturedLines log;
    log_diagnostic_outcome({ProbeResult{"http://a.test/", std::nullopt}});
    log_diagnostic_outcome({});
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0],
              "Diagnostic outcome: [\n  {\n    \"http://a.test/\": {\n      \"status\": \"success\"\n    }\n  }\n]");
    EXPECT_EQ(messages[1], "Diagnostic outcome: []");
    for (const auto& line : log.lines()) EXPECT_NE(line.find(" INFO korvel_velder::diagnostics"), std::string::npos);
}

std::vector<net::Url> urls(const std::vector<std::string>& texts) {
    std::vector<net::Url> out;
    for (const auto& t : texts) out.push_back(*net::Url::parse(t));
    return out;
}

TEST(DiagnosticProbes, OneCycleProbesEachDistinctUrlAtOnceAndLogsTheOutcome) {
    httpclient::test::TempDir dir;
    const auto port = httpclient::test::free_port();
    const std::string p = std::to_string(port);
    httpclient::test::Nginx nginx(dir.path(),
                                  "server { listen 127.0.0.1:" + p +
                                      "; location = /ok { return 200 ok; } location = /loop { return 301 /loop; } "
                                      "location / { return 404; } }",
                                  {port});
    httpclient::test::SilentListener silent;
    const auto closed = httpclient::test::free_port();
    const std::string base = "http://127.0.0.1:" + p;

    logging::CapturedLines log;
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    DiagnosticSettings settings;
    settings.probe_urls = urls({base + "/ok", "http://user:pw@127.0.0.1:" + p + "/ok", base + "/missing",
                                base + "/loop", "http://127.0.0.1:" + std::to_string(closed) + "/",
                                "http://127.0.0.1:" + std::to_string(silent.port()) + "/", base + "/ok"});
    runtime::block_on(rt, run_diagnostics_with(settings));

    const std::string expected =
        "Diagnostic outcome: [\n"
        "  {\n    \"" + base + "/ok\": {\n      \"status\": \"success\"\n    }\n  },\n"
        "  {\n    \"http://user:***@127.0.0.1:" + p + "/ok\": {\n      \"status\": \"success\"\n    }\n  },\n"
        "  {\n    \"" + base + "/missing\": {\n      \"status\": \"bad status code: 404\"\n    }\n  },\n"
        "  {\n    \"" + base + "/loop\": {\n      \"status\": \"max redirects exceeded\"\n    }\n  },\n"
        "  {\n    \"http://127.0.0.1:" + std::to_string(closed) + "/\": {\n      \"status\": \"unable to connect\"\n    }\n  },\n"
        "  {\n    \"http://127.0.0.1:" + std::to_string(silent.port()) + "/\": {\n      \"status\": \"timeout reached\"\n    }\n  }\n"
        "]";
    std::vector<std::string> info_and_warn;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
        if (line.find(" DEBUG ") == std::string::npos) info_and_warn.push_back(line.substr(line.find(" - ") + 3));
    }
    EXPECT_EQ(info_and_warn, (std::vector<std::string>{"starting diagnostic probes", expected, "ending diagnostic probes"}));
    bool warned = false;
    for (const auto& line : log.lines()) warned |= line.find(" WARN korvel_velder::diagnostics") != std::string::npos;
    EXPECT_TRUE(warned);
    EXPECT_TRUE(log.has_message("starting diagnostic probe to " + base + "/missing"));
    std::size_t probe_errors = 0;
    for (const auto& m : log.messages()) probe_errors += m.rfind("probe error for ", 0) == 0;
    EXPECT_EQ(probe_errors, 4u);
}

TEST(DiagnosticProbes, WithoutUrlsNothingHappens) {
    logging::CapturedLines log;
    runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    DiagnosticSettings settings;
    settings.repeat_interval = 1s;
    runtime::block_on(rt, run_diagnostics_with(settings));
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace velder::app::test
