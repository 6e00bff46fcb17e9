#pragma once
// The one HTTP client of the metadata and attestation requests, and the
// operation most of them go through.
//
//   auto req = httpclient::HttpRequest::get(url);
//   req.headers.append("Metadata", "true");
//   Boxed<std::string> body = co_await fetch_metadata_text(std::move(req), 50);
//
// The client sends no User-Agent, reads no proxy variables and trusts the
// system roots only. One deadline covers connection, every redirect hop and
// the body. Redirects (at most 10) never go from https to http, and one that
// changes scheme, host or port drops the Authorization and IMDS token headers
// before the request follows it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "assessment/boxed_error.hpp"
#include "httpclient/http_client.hpp"

namespace velder::assessment {

inline constexpr int kMaxMetadataRedirects = 10;
inline constexpr const char* kMetadataClientBuildFailure = "cannot initialize TLS and/or system configuration";

// Why a metadata exchange gave no response.
struct MetadataSendFailure {
    enum class Kind { Build, Send, Timeout, Body };
    Kind kind = Kind::Send;
    // Send and Timeout: the client's error chain; Body: the client's message
    // alone; Build: the fixed build-failure text.
    std::string text;
};

// The URL as error texts show it: a password masked as "***".
std::string display_url(const net::Url& url);

// The process-wide client, built on first use. A client that cannot be built
// is not kept: the next call tries again.
tl::expected<httpclient::HttpClient, std::string> metadata_http_client();

// The time limit a metadata request gets: its own, unless one limit was set
// for all of them. Tests whose loopback fakes are not about the limit set a
// long one, so that a loaded machine cannot make them miss the production
// limits of tens of milliseconds; the agent takes it from the environment
// variable VELDER_METADATA_TIME_LIMIT_MS (a whole number of milliseconds,
// 1 to 600000) when that is set, for the end-to-end tests.
std::chrono::milliseconds metadata_time_limit(std::chrono::milliseconds own);
// Sets the limit of every metadata request; nullopt: each its own again.
void set_metadata_time_limit(std::optional<std::chrono::milliseconds> limit);
inline constexpr const char* kMetadataTimeLimitVariable = "VELDER_METADATA_TIME_LIMIT_MS";

// Sends `request` on the shared client within `timeout` (over every hop and
// the body) and gives the final response, whatever its status.
boost::asio::awaitable<tl::expected<httpclient::HttpResponse, MetadataSendFailure>> send_metadata_request(
    httpclient::HttpRequest request, std::chrono::milliseconds timeout);

// The response body as decoded text when the status is 2xx. Errors: the
// client's error chain; "Non-success status code (404) while accessing
// metadata URL: <url>"; the client's body error.
boost::asio::awaitable<Boxed<std::string>> fetch_metadata_text(httpclient::HttpRequest request,
                                                               std::uint64_t timeout_ms);

}  // namespace velder::assessment
