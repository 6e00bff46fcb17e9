#pragma once
// The assessment cache: seven single-value cells, each behind its own
// asynchronous read-write lock, holding the slow or stable parts of an
// assessment with a wall-clock expiry. A cell is never emptied; an expired
// entry stays until the next store and reads as absent.
//
//   const AssessmentCache& cache = shared_assessment_cache();
//   if (auto hit = co_await cache.ec2_metadata.get_unexpired()) ...;
//   co_await cache.ec2_metadata.store(value);             // now + 3600 s
//   co_await cache.kerberos_document.store_until(doc, t); // the document's own expiry
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "assessment/boxed_error.hpp"
#include "assessment/records_host.hpp"
#include "assessment/records_platform.hpp"
#include "assessment/state_generation.hpp"
#include "runtime/rw_lock.hpp"

namespace velder::assessment {

inline constexpr std::chrono::seconds kCacheLifetime{3600};
inline constexpr std::chrono::seconds kStsParametersLifetime{840};

// A shared handle to one cell; copies share the cell.
template <class T>
class CacheCell {
public:
    CacheCell(std::chrono::seconds lifetime, WallClock clock)
        : s_(std::make_shared<State>(lifetime, std::move(clock))) {}

    // A copy of the value when the entry's expiry is not earlier than now.
    boost::asio::awaitable<std::optional<T>> get_unexpired() const {
        auto s = s_;
        auto guard = co_await s->lock.read();
        if (!s->slot) co_return std::nullopt;
        if (s->slot->expires_at < s->clock()) co_return std::nullopt;
        co_return s->slot->value;
    }

    // The same without waiting: none when the lock is busy now, else what
    // get_unexpired would give.
    std::optional<std::optional<T>> try_get_unexpired() const {
        auto guard = s_->lock.try_read();
        if (!guard) return std::nullopt;
        if (!s_->slot || s_->slot->expires_at < s_->clock()) return std::optional<T>();
        return std::optional<T>(s_->slot->value);
    }

    // try_get_unexpired with the entry's expiry (none without an entry), for
    // a memo of the answer to judge again with unexpired_now while the state
    // generation stays.
    struct Peek {
        std::optional<T> value;
        std::optional<std::chrono::system_clock::time_point> expires_at;
    };
    std::optional<Peek> try_peek_unexpired() const {
        auto guard = s_->lock.try_read();
        if (!guard) return std::nullopt;
        Peek out;
        if (!s_->slot) return out;
        out.expires_at = s_->slot->expires_at;
        if (!(s_->slot->expires_at < s_->clock())) out.value = s_->slot->value;
        return out;
    }
    // Whether an entry expiring at `expires_at` reads as unexpired now, on
    // this cell's clock.
    bool unexpired_now(std::optional<std::chrono::system_clock::time_point> expires_at) const {
        return expires_at && !(*expires_at < s_->clock());
    }
    // The same cell (copies share it).
    friend bool same_cell(const CacheCell& a, const CacheCell& b) noexcept { return a.s_ == b.s_; }

    // Replaces the entry with {value, now + lifetime}.
    boost::asio::awaitable<void> store(T value) const {
        auto s = s_;
        const auto expires_at = s->clock() + s->lifetime;
        co_await store_until(std::move(value), expires_at);
    }

    boost::asio::awaitable<void> store_until(T value, std::chrono::system_clock::time_point expires_at) const {
        auto s = s_;
        auto guard = co_await s->lock.write();
        bump_state_generation();
        s->slot.emplace(Entry{std::move(value), expires_at});
    }

private:
    struct Entry {
        T value;
        std::chrono::system_clock::time_point expires_at;
    };
    struct State {
        State(std::chrono::seconds l, WallClock c) : lifetime(l), clock(std::move(c)) {}
        runtime::AsyncRwLock lock;
        std::optional<Entry> slot;
        const std::chrono::seconds lifetime;
        const WallClock clock;
    };
    std::shared_ptr<State> s_;
};

struct AssessmentCache {
    CacheCell<AwsEc2Metadata> ec2_metadata;
    CacheCell<AwsEcsMetadata> ecs_metadata;  // nothing reads or writes it
    CacheCell<StsGetCallerIdentityRequestParameters> sts_parameters;
    CacheCell<AzureAttestationMetadata> azure_attested_metadata;
    CacheCell<HostAssessment> workload_host;
    CacheCell<KerberosAssessment> kerberos_document;
    CacheCell<AwsLambdaInfo> lambda_info;  // nothing reads or writes it
};

// Seven empty cells dated by `clock`.
AssessmentCache new_assessment_cache(WallClock clock = system_wall_clock());

// The process-wide cache, created on first use.
const AssessmentCache& shared_assessment_cache();

}  // namespace velder::assessment
