#include "proxy/tls/root_store.hpp"

#include <algorithm>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "logging/log.hpp"
#include "proxy/tls/root_store_native.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace velder::proxy {

boost::asio::awaitable<std::vector<TrustAnchor>> RootStore::trust_anchors() {
    auto guard = co_await lock_.read();
    co_return anchors_;
}

boost::asio::awaitable<RootStore::Snapshot> RootStore::snapshot() {
    auto guard = co_await lock_.read();
    co_return Snapshot{anchors_, generation_};
}

boost::asio::awaitable<void> RootStore::replace(std::vector<TrustAnchor> anchors) {
    auto guard = co_await lock_.write();
    const bool same = anchors.size() == anchors_.size() &&
                      std::equal(anchors.begin(), anchors.end(), anchors_.begin(),
                                 [](const TrustAnchor& a, const TrustAnchor& b) { return a.der == b.der; });
    // The same roots keep their generation: the TLS context built for them and
    // the pooled connections made under it stay in use.
    if (!same) ++generation_;
    anchors_.swap(anchors);
    guard.unlock();
    // The old list dies here, outside the lock.
}

boost::asio::awaitable<tl::expected<std::shared_ptr<const tls::ClientContext>, tls::ContextError>>
RootStore::client_context() {
    auto versioned = co_await versioned_client_context();
    if (!versioned) co_return tl::unexpected(std::move(versioned.error()));
    co_return std::move(versioned->context);
}

boost::asio::awaitable<tl::expected<RootStore::VersionedContext, tls::ContextError>>
RootStore::versioned_client_context() {
    auto guard = co_await lock_.read();
    {
        std::lock_guard lock(context_mutex_);
        if (context_ && context_generation_ == generation_) co_return VersionedContext{context_, generation_};
    }
    std::vector<X509*> roots;
    for (const auto& anchor : anchors_) roots.push_back(anchor.certificate.get());
    auto made = tls::make_client_context(false, false, roots);
    if (!made) co_return tl::unexpected(std::move(made.error()));
    std::lock_guard lock(context_mutex_);
    context_ = *made;
    context_generation_ = generation_;
    co_return VersionedContext{context_, generation_};
}

std::shared_ptr<RootStore> root_cert_store() {
    static std::mutex m;
    static std::shared_ptr<RootStore> store;
    std::lock_guard lock(m);
    if (!store) store = std::make_shared<RootStore>();
    return store;
}

boost::asio::awaitable<std::vector<TrustAnchor>> root_store_trust_anchors() {
    auto store = root_cert_store();
    co_return co_await store->trust_anchors();
}

boost::asio::awaitable<tl::expected<void, std::string>> update_root_store() {
    VELDER_LOG_INFO("korvel_proxy::tls", "Updating stored root certificates.");
    auto loaded = co_await runtime::spawn_blocking([] { return load_native_root_certs(); });
    if (!loaded) co_return tl::unexpected("Load native root certs task panicked: " + loaded.error().to_string());
    if (!*loaded) co_return tl::unexpected("Load native root certs task panicked: " + loaded->error());
    auto store = root_cert_store();
    co_await store->replace(std::move(**loaded));
    co_return tl::expected<void, std::string>{};
}

boost::asio::awaitable<void> run_root_store_refresh(std::chrono::steady_clock::duration period) {
    for (;;) {
        co_await runtime::sleep_for(period);
        auto updated = co_await update_root_store();
        // The task fails with the reason, as start-up's own update would.
        if (!updated) throw std::runtime_error(updated.error());
    }
}

boost::asio::awaitable<void> refresh_root_store() { return run_root_store_refresh(kRootStoreRefreshInterval); }

}  // namespace velder::proxy
