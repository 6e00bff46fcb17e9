#pragma once
// The roots trusted for the agent's own TLS connections toward server
// workloads: the system's trusted roots minus every tenant CA certificate (a
// tenant CA vouches for control-plane traffic only, never for a workload's
// server). One process-wide store, reloaded from the system by start-up and
// then every 30 s by its refresh task.
//
//   auto loaded = co_await update_root_store();          // start-up: an error ends the agent
//   spawn(ex, refresh_root_store());                     // fails (throws) when a reload fails
//   std::vector<TrustAnchor> roots = co_await root_store_trust_anchors();   // TLS client set-up
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "runtime/rw_lock.hpp"
#include "tls/context.hpp"

typedef struct x509_st X509;

namespace velder::proxy {

// One trusted root: its DER bytes and the parsed certificate (subject, key,
// name constraints) that a TLS client configuration adds to its trust store.
struct TrustAnchor {
    std::vector<unsigned char> der;
    std::shared_ptr<X509> certificate;
};

class RootStore {
public:
    RootStore() = default;
    RootStore(const RootStore&) = delete;
    RootStore& operator=(const RootStore&) = delete;

    // A copy of the list, taken under the read lock.
    boost::asio::awaitable<std::vector<TrustAnchor>> trust_anchors();
    // The list and its generation, which changes whenever a replacement
    // brings other roots (so a TLS context built from them can be reused
    // until then).
    struct Snapshot {
        std::vector<TrustAnchor> anchors;
        std::uint64_t generation = 0;
    };
    boost::asio::awaitable<Snapshot> snapshot();
    // Swaps the whole list under the write lock; nothing is merged.
    boost::asio::awaitable<void> replace(std::vector<TrustAnchor> anchors);

    // A TLS client configuration trusting exactly the current roots: made
    // on first use after each replace and shared until the next one.
    boost::asio::awaitable<tl::expected<std::shared_ptr<const tls::ClientContext>, tls::ContextError>>
    client_context();
    // The same with the generation of the roots it trusts (connections
    // made under one generation are only reused under it).
    struct VersionedContext {
        std::shared_ptr<const tls::ClientContext> context;
        std::uint64_t generation = 0;
    };
    boost::asio::awaitable<tl::expected<VersionedContext, tls::ContextError>> versioned_client_context();

private:
    runtime::AsyncRwLock lock_;
    std::vector<TrustAnchor> anchors_;
    std::uint64_t generation_ = 0;  // counts replaces that changed the roots; under lock_

    std::mutex context_mutex_;  // never held across a wait
    std::uint64_t context_generation_ = 0;
    std::shared_ptr<const tls::ClientContext> context_;
};

// The process-wide store, empty until the first update.
std::shared_ptr<RootStore> root_cert_store();

// The roots as they stand now (read lock held only for the copy).
boost::asio::awaitable<std::vector<TrustAnchor>> root_store_trust_anchors();

// Reloads the store from the system on the blocking pool. The error
// ("Load native root certs task panicked: " and the cause) is fatal for the
// caller; the store then keeps its previous list.
boost::asio::awaitable<tl::expected<void, std::string>> update_root_store();

inline constexpr std::chrono::seconds kRootStoreRefreshInterval{30};

// The refresh task's body: sleeps `period`, updates, for ever. A failed
// update is thrown, so that the task ends as failed (and with it the agent).
boost::asio::awaitable<void> run_root_store_refresh(std::chrono::steady_clock::duration period);
// run_root_store_refresh with the 30 s interval.
boost::asio::awaitable<void> refresh_root_store();

}  // namespace velder::proxy
