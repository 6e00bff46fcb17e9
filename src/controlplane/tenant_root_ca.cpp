#include "controlplane/tenant_root_ca.hpp"

#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "httpclient/http_client.hpp"
#include "httpclient/status.hpp"
#include "httpclient/url_display.hpp"
#include "logging/log.hpp"
#include "net/pem.hpp"
#include "runtime/mutex.hpp"
#include "runtime/time.hpp"
#include "base/error_chain.hpp"

namespace velder::controlplane {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "korvel_controlplane::tenancy";
constexpr std::string_view kPemContentType = "application/x-pem-file";

bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// The body must be PEM certificates only (nothing damaged), each one a CA:
// the token request trusts them as roots.
tl::expected<void, std::string> check_ca_pem(const std::string& pem) {
    auto read = net::read_pem_certificates(pem);
    if (!read) return tl::unexpected(std::string("Could not decode PEM certificate: out of memory"));
    const std::vector<net::X509Ptr>& certs = read->certificates;
    if (certs.empty() || read->damaged()) {
        const char* reason = read->damaged() ? ERR_reason_error_string(read->last_error) : nullptr;
        ERR_clear_error();
        return tl::unexpected("Could not decode PEM certificate: " +
                              std::string(reason ? reason : "no certificate found"));
    }
    ERR_clear_error();
    for (const auto& cert : certs) {
        // 1: basicConstraints CA:TRUE (and keyCertSign when key usage is given); 3: self-signed v1.
        const int ca = X509_check_ca(cert.get());
        if (ca != 1 && ca != 3) {
            return tl::unexpected(std::string("The tenant root CA certificate is not a CA certificate."));
        }
    }
    return {};
}

}  // namespace

struct TenantRootCa::Slot {
    runtime::AsyncMutex mutex;
    std::optional<std::string> pem;
};

TenantRootCa::TenantRootCa(std::string url) : url_(std::move(url)), slot_(std::make_shared<Slot>()) {}

asio::awaitable<std::optional<std::string>> TenantRootCa::stored_tenant_root_ca() const {
    auto slot = slot_;
    auto guard = co_await slot->mutex.lock();
    co_return slot->pem;
}

asio::awaitable<void> TenantRootCa::store(std::string pem) const {
    auto slot = slot_;
    auto guard = co_await slot->mutex.lock();
    slot->pem = std::move(pem);
}

TenantRootCa new_tenant_root_ca(std::string url) { return TenantRootCa(std::move(url)); }

asio::awaitable<tl::expected<std::string, std::string>> try_fetch_tenant_root_ca(std::string url,
                                                                               std::chrono::milliseconds timeout) {
    VELDER_LOG_INFO(kTarget, "Fetching Korvel tenant root CA certificate.");
    httpclient::ClientOptions base;
    base.total_timeout = timeout;
    base.max_redirects = httpclient::kDefaultMaxRedirects;
    auto options = co_await httpclient::with_shared_user_agent(std::move(base));
    auto client = httpclient::HttpClient::build(std::move(options));
    if (!client) co_return tl::unexpected(base::format_error_chain(client.error()));
    auto parsed = net::Url::parse(url);
    if (!parsed) {
        co_return tl::unexpected("builder error; invalid tenant root CA certificate URL: " +
                                 std::string(net::to_string(parsed.error())));
    }
    // The URL as errors show it: a password in it is masked.
    const std::string shown = httpclient::display_url(*parsed);
    auto request = httpclient::HttpRequest::get(std::move(*parsed));
    request.headers.append("accept", std::string(kPemContentType));
    auto response = co_await client->send_head(std::move(request));
    if (!response) co_return tl::unexpected(base::format_error_chain(response.error()));
    if (response->status() != 200) {
        co_return tl::unexpected("Unable to fetch the tenant root CA certificate (" + shown +
                                 "). Status code: " + httpclient::status_text(response->status()) + ".");
    }
    const auto content_type = response->headers().get("content-type");
    if (!content_type) {
        co_return tl::unexpected(std::string("Missing content-type for tenant root CA certificate response."));
    }
    if (*content_type != kPemContentType) {
        co_return tl::unexpected(
            "Unexpected content-type for tenant root CA cert call: " +
            (is_visible_ascii(*content_type) ? std::string(*content_type) : std::string("<non-ascii header value>")));
    }
    auto body = co_await response->read_body();
    if (!body) co_return tl::unexpected(base::format_error_chain(body.error()));
    if (auto ok = check_ca_pem(*body); !ok) co_return tl::unexpected(std::move(ok.error()));
    VELDER_LOG_INFO(kTarget, "Successfully fetched Korvel tenant root CA certificate.");
    co_return std::move(*body);
}

asio::awaitable<tl::expected<void, std::string>> fetch_tenant_root_ca_once(TenantRootCa holder,
                                                                          std::chrono::milliseconds timeout) {
    auto pem = co_await try_fetch_tenant_root_ca(holder.url(), timeout);
    if (!pem) co_return tl::unexpected(std::move(pem.error()));
    co_await holder.store(std::move(*pem));
    co_return tl::expected<void, std::string>{};
}

asio::awaitable<void> fetch_tenant_root_ca(TenantRootCa holder, TenantCaRetrySettings settings) {
    for (;;) {
        auto pem = co_await try_fetch_tenant_root_ca(holder.url(), settings.attempt_timeout);
        if (pem) {
            co_await holder.store(std::move(*pem));
            co_return;
        }
        VELDER_LOG_ERROR(kTarget, "{}", pem.error());
        VELDER_LOG_ERROR(kTarget, "Tenant root CA certificate could not be fetched. Will try again in {} seconds.",
                         settings.backoff.current.secs);
        const auto delay = settings.backoff.current.to_chrono();
        if (settings.sleep) {
            co_await settings.sleep(delay);
        } else {
            co_await runtime::sleep_for(delay);
        }
        types::next_backoff_delay(settings.backoff);
    }
}

runtime::TaskHandle<void> start_tenant_root_ca_fetch(const asio::any_io_executor& ex, const TenantRootCa& holder) {
    return runtime::spawn(ex, fetch_tenant_root_ca(holder, TenantCaRetrySettings{}));
}

asio::awaitable<std::optional<TenantRootCa>> init_tenant_root_ca(asio::any_io_executor ex,
                                                                 std::optional<std::string> url) {
    if (!url || url->empty()) co_return std::nullopt;
    TenantRootCa holder = new_tenant_root_ca(*url);
    auto fetched = co_await fetch_tenant_root_ca_once(holder, kTenantCaStartupTimeout);
    if (fetched) {
        VELDER_LOG_INFO("korvel_velder", "Acquired tenant root CA certificate.");
    } else {
        VELDER_LOG_ERROR("korvel_velder", "Initial request for tenant root CA certificate failed ({}). Will try again.",
                         fetched.error());
        (void)start_tenant_root_ca_fetch(ex, holder);
    }
    co_return holder;
}

}  // namespace velder::controlplane
