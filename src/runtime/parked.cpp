#include "runtime/parked.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace velder::runtime::detail {

boost::asio::execution_context::id ParkedRegistry::id;

ParkedRegistry::ParkedRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

ParkedRegistry& ParkedRegistry::of(const boost::asio::any_io_executor& ex) {
    return boost::asio::use_service<ParkedRegistry>(boost::asio::query(ex, boost::asio::execution::context));
}

bool ParkedRegistry::add(std::shared_ptr<Parked> p) {
    std::lock_guard lock(m_);
    if (shut_) return false;
    const Parked* key = p.get();
    parked_.emplace(key, std::move(p));
    return true;
}

void ParkedRegistry::remove(const Parked* p) {
    std::lock_guard lock(m_);
    parked_.erase(p);
}

void ParkedRegistry::shutdown() {
    std::unordered_map<const Parked*, std::shared_ptr<Parked>> parked;
    {
        std::lock_guard lock(m_);
        shut_ = true;
        parked.swap(parked_);
    }
    // Outside the lock: dropping a coroutine runs destructors that may wake or
    // cancel other waiters, which come back here through remove().
    for (auto& [key, p] : parked) p->abandon();
}

}  // namespace velder::runtime::detail
