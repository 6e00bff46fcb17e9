#pragma once
// The tenant's root CA certificate, fetched from `tenant_ca_cert_url` and
// trusted, besides the default roots, by the token request.
//
//   auto holder = co_await init_tenant_root_ca(ex, global_args()->tenant_ca_cert_url);   // start-up
//   auto fetcher = with_trusted_issuer_domains(new_token_fetcher(endpoint, holder), ...);
//
// One attempt checks, in order: status exactly 200, a content-type equal
// byte for byte to "application/x-pem-file", then that the body holds PEM
// certificates only, each able to act as a CA (basicConstraints CA:TRUE or a
// self-signed v1 certificate). The body is stored as received.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "runtime/task.hpp"
#include "types/backoff.hpp"

namespace velder::controlplane {

// Holder of the URL and of a certificate slot shared by every copy. The
// slot starts empty, is filled once, and is never emptied again.
class TenantRootCa {
public:
    explicit TenantRootCa(std::string url);

    const std::string& url() const noexcept { return url_; }

    // A copy of the stored PEM text, or nothing yet.
    boost::asio::awaitable<std::optional<std::string>> stored_tenant_root_ca() const;
    // Replaces the stored certificate.
    boost::asio::awaitable<void> store(std::string pem) const;

private:
    struct Slot;
    std::string url_;
    std::shared_ptr<Slot> slot_;
};

TenantRootCa new_tenant_root_ca(std::string url);

inline constexpr std::chrono::seconds kTenantCaStartupTimeout{3};
inline constexpr std::chrono::seconds kTenantCaRetryTimeout{15};

// One attempt with the given total time-out: the PEM text, or the error text.
// Does not touch any holder.
boost::asio::awaitable<tl::expected<std::string, std::string>> try_fetch_tenant_root_ca(
    std::string url, std::chrono::milliseconds timeout);

// One attempt for the holder's URL; stores the certificate on success.
boost::asio::awaitable<tl::expected<void, std::string>> fetch_tenant_root_ca_once(
    TenantRootCa holder, std::chrono::milliseconds timeout);

// How the background retry waits and tries; tests shorten both.
struct TenantCaRetrySettings {
    std::chrono::milliseconds attempt_timeout = kTenantCaRetryTimeout;
    // 2 s doubling up to 180 s.
    types::Backoff backoff = types::Backoff::start(types::Delay::from_secs(2), types::Delay::from_secs(180), 2);
    std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;  // empty: runtime::sleep_for
};

// The retry task's body: attempts at once, then after 2, 4, ... 180, 180 s
// until one succeeds; stores the certificate and ends. Never fails.
boost::asio::awaitable<void> fetch_tenant_root_ca(TenantRootCa holder, TenantCaRetrySettings settings);

// Spawns fetch_tenant_root_ca on a copy of the holder.
runtime::TaskHandle<void> start_tenant_root_ca_fetch(const boost::asio::any_io_executor& ex,
                                                     const TenantRootCa& holder);

// The start-up step: nothing when the URL is unset or empty; otherwise a
// holder after one attempt with a 3 s time-out. When that attempt fails it
// logs "Initial request for tenant root CA certificate failed (<e>). Will try
// again." and leaves the retry task running, detached.
boost::asio::awaitable<std::optional<TenantRootCa>> init_tenant_root_ca(boost::asio::any_io_executor ex,
                                                                        std::optional<std::string> url);

}  // namespace velder::controlplane
