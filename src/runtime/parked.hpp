#pragma once
// Bookkeeping of coroutines that are suspended in the kit's wait lists.
// Such a coroutine is referenced only from the list of the lock or channel it
// waits on, not from the io_context. When the io_context is destroyed, this
// service drops every such coroutine while the context can still unwind it;
// otherwise a list that outlives the context (a process-wide channel) would
// later destroy a coroutine into a dead context, and a coroutine that holds
// the very channel it waits on would leak.
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace velder::runtime::detail {

class Parked {
public:
    virtual ~Parked() = default;
    // The context is going away: drop the suspended coroutine without resuming it.
    virtual void abandon() noexcept = 0;
};

class ParkedRegistry : public boost::asio::execution_context::service {
public:
    using key_type = ParkedRegistry;
    static boost::asio::execution_context::id id;

    explicit ParkedRegistry(boost::asio::execution_context& ctx);

    // The registry of the context behind `ex`.
    static ParkedRegistry& of(const boost::asio::any_io_executor& ex);

    // False once the context is shutting down (the caller then keeps no pointer).
    bool add(std::shared_ptr<Parked> p);
    void remove(const Parked* p);

private:
    void shutdown() override;

    std::mutex m_;
    bool shut_ = false;
    std::unordered_map<const Parked*, std::shared_ptr<Parked>> parked_;
};

}  // namespace velder::runtime::detail
