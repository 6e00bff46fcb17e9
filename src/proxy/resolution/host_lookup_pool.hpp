#pragma once
// Host name lookups on threads of their own.
//
//   auto found = co_await host_lookup_pool().lookup(host, port, system_host_lookup);
//
// A system lookup can stall for as long as the resolver waits on its name
// servers. On the shared blocking pool, names that stall (a workload can ask
// for any) would hold every thread and starve the other blocking jobs, the
// root-store reload among them. Here lookups have a fixed number of threads
// and a bounded queue: stalled names hold up only lookups. A waiter that
// gives up (its tunnel timed out or closed) stops waiting at once, and its
// lookup is skipped if it has not started; a full queue fails the lookup as
// the resolver does when it is overloaded.
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/resolution/server_dns_forward_lookup.hpp"

namespace velder::proxy {

inline constexpr std::size_t kHostLookupThreads = 16;
inline constexpr std::size_t kHostLookupMaxWaiting = 1024;

class HostLookupPool {
public:
    // Threads start as lookups need them, up to `threads`.
    HostLookupPool(std::size_t threads, std::size_t max_waiting) : max_threads_(threads), max_waiting_(max_waiting) {}
    // Waits for the lookups that are running.
    ~HostLookupPool();
    HostLookupPool(const HostLookupPool&) = delete;
    HostLookupPool& operator=(const HostLookupPool&) = delete;

    // `lookup(host, port)` on one of the pool's threads. Cancelling the
    // awaiting coroutine ends the wait, not a lookup that has started.
    boost::asio::awaitable<HostLookupResult> lookup(std::string host, std::uint16_t port, HostLookup lookup);

    // Lookups queued and not started (those given up included until dropped).
    std::size_t waiting() const;

private:
    struct Job;

    void work();
    // Called with m_ held: room in the queue (dropping jobs nobody waits for), and a thread to take the job.
    bool make_room();
    void add_thread_if_needed();

    const std::size_t max_threads_;
    const std::size_t max_waiting_;
    mutable std::mutex m_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// The process-wide pool (kHostLookupThreads, kHostLookupMaxWaiting). It is
// never destroyed: a lookup still stalled at exit must not hold the exit up.
HostLookupPool& host_lookup_pool();

}  // namespace velder::proxy
