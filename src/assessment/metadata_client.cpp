#include "assessment/metadata_client.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/time.hpp"
#include "base/error_chain.hpp"
#include "types/cli_values.hpp"

namespace velder::assessment {

namespace asio = boost::asio;

namespace {

struct ClientCell {
    std::mutex m;
    std::optional<httpclient::HttpClient> client;
};

ClientCell& client_cell() {
    static ClientCell cell;
    return cell;
}

constexpr std::int64_t kNoLimitSet = -1;
constexpr std::int64_t kLongestLimitMs = 600000;

// The variable's limit in milliseconds, or kNoLimitSet when it is absent or
// not a whole number from 1 to kLongestLimitMs.
std::int64_t limit_from_environment() {
    const char* text = std::getenv(kMetadataTimeLimitVariable);
    if (text == nullptr) return kNoLimitSet;
    const auto ms = types::cli::parse_decimal_u64(text);
    if (!ms || *ms == 0 || *ms > static_cast<std::uint64_t>(kLongestLimitMs)) return kNoLimitSet;
    return static_cast<std::int64_t>(*ms);
}

std::atomic<std::int64_t>& limit_for_all() {
    static std::atomic<std::int64_t> ms{limit_from_environment()};
    return ms;
}

bool is_redirect_status(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const net::Url& a, const net::Url& b) {
    return a.scheme() == b.scheme() && a.host_str() == b.host_str() &&
           a.port_or_known_default() == b.port_or_known_default();
}

// A copy of a metadata request; their bodies are held in memory (or absent),
// so they can be sent again.
httpclient::HttpRequest copy_request(const httpclient::HttpRequest& request) {
    auto body = request.body.clone();
    return httpclient::HttpRequest{request.method, request.url, request.headers,
                                   body ? std::move(*body) : http::Body(), request.timeout};
}

// The request after a redirect to `location`, or why it cannot be followed.
tl::expected<httpclient::HttpRequest, std::string> follow(const httpclient::HttpRequest& previous,
                                                          unsigned status, std::string_view location) {
    auto next_url = previous.url.join(location);
    if (!next_url) return tl::unexpected(std::string("invalid redirect location"));
    if (next_url->scheme() != "http" && next_url->scheme() != "https")
        return tl::unexpected(std::string("redirect to a scheme other than http or https"));
    if (previous.url.scheme() == "https" && next_url->scheme() == "http")
        return tl::unexpected(std::string("redirect from https to http refused"));
    httpclient::HttpRequest next = copy_request(previous);
    next.url = std::move(*next_url);
    const bool to_get = (status == 303 && previous.method != "HEAD") ||
                        ((status == 301 || status == 302) && previous.method == "POST");
    if (to_get) {
        next.method = "GET";
        next.body.clear();
        next.headers.remove("content-type");
        next.headers.remove("content-length");
        next.headers.remove("content-encoding");
    }
    if (!same_origin(previous.url, next.url)) {
        // The token and the credentials belong to the origin they were sent to.
        for (const char* name : {"authorization", "proxy-authorization", "cookie", "x-aws-ec2-metadata-token", "host"})
            next.headers.remove(name);
    }
    return next;
}

MetadataSendFailure from_http_error(const httpclient::HttpError& e) {
    if (e.is_body()) return {MetadataSendFailure::Kind::Body, e.display()};
    return {e.is_timeout() ? MetadataSendFailure::Kind::Timeout : MetadataSendFailure::Kind::Send,
            base::format_error_chain(e)};
}

}  // namespace

std::string display_url(const net::Url& url) {
    std::string text = url.href();
    if (url.password().empty()) return text;
    const std::string marker = ":" + url.password() + "@";
    if (const auto at = text.find(marker); at != std::string::npos) text.replace(at + 1, url.password().size(), "***");
    return text;
}

tl::expected<httpclient::HttpClient, std::string> metadata_http_client() {
    auto& cell = client_cell();
    std::lock_guard lock(cell.m);
    if (cell.client) return *cell.client;
    httpclient::ClientOptions options;
    options.max_redirects = 0;  // followed here, so that the header rules above apply
    options.user_agent = std::nullopt;
    auto built = httpclient::HttpClient::build(options);
    if (!built) return tl::unexpected(std::string(kMetadataClientBuildFailure));
    cell.client = *built;
    return *built;
}

std::chrono::milliseconds metadata_time_limit(std::chrono::milliseconds own) {
    const std::int64_t all = limit_for_all().load(std::memory_order_relaxed);
    return all == kNoLimitSet ? own : std::chrono::milliseconds(all);
}

void set_metadata_time_limit(std::optional<std::chrono::milliseconds> limit) {
    limit_for_all().store(limit ? static_cast<std::int64_t>(limit->count()) : kNoLimitSet, std::memory_order_relaxed);
}

asio::awaitable<tl::expected<httpclient::HttpResponse, MetadataSendFailure>> send_metadata_request(
    httpclient::HttpRequest request, std::chrono::milliseconds timeout) {
    auto client = metadata_http_client();
    if (!client) co_return tl::unexpected(MetadataSendFailure{MetadataSendFailure::Kind::Build, client.error()});
    const auto deadline = runtime::Clock::now() + metadata_time_limit(timeout);
    for (int redirects = 0;; ++redirects) {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::Clock::now());
        if (remaining < std::chrono::milliseconds(1)) remaining = std::chrono::milliseconds(1);
        httpclient::HttpRequest hop = copy_request(request);
        hop.timeout = remaining;
        auto response = co_await client->send(std::move(hop));
        if (!response) co_return tl::unexpected(from_http_error(response.error()));
        const auto location = response->headers.get("location");
        if (!is_redirect_status(response->status) || !location) co_return std::move(*response);
        const std::string shown = display_url(request.url);
        if (redirects == kMaxMetadataRedirects) {
            co_return tl::unexpected(MetadataSendFailure{
                MetadataSendFailure::Kind::Send,
                "error following redirect for url (" + shown + "); too many redirects"});
        }
        auto next = follow(request, response->status, *location);
        if (!next) {
            co_return tl::unexpected(MetadataSendFailure{MetadataSendFailure::Kind::Send,
                                                         "error following redirect for url (" + shown + "); " +
                                                             next.error()});
        }
        request = std::move(*next);
    }
}

asio::awaitable<Boxed<std::string>> fetch_metadata_text(httpclient::HttpRequest request, std::uint64_t timeout_ms) {
    const std::string url_text = display_url(request.url);
    // timeout_ms / 1000 s + (timeout_ms mod 1000) ms: a plain millisecond count.
    const auto timeout = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(timeout_ms));
    auto response = co_await send_metadata_request(std::move(request), timeout);
    if (!response) co_return boxed(std::move(response.error().text));
    if (!response->is_success()) {
        co_return boxed("Non-success status code (" + std::to_string(response->status) +
                        ") while accessing metadata URL: " + url_text);
    }
    co_return response->text();
}

}  // namespace velder::assessment
