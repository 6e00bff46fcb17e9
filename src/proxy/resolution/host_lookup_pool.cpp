#include "proxy/resolution/host_lookup_pool.hpp"

#include <netdb.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/notify.hpp"

namespace velder::proxy {

namespace {

ServerWorkloadError lookup_failure(std::string reason) {
    return ServerWorkloadError{"failed to lookup address information: " + std::move(reason), {}};
}

}  // namespace

struct HostLookupPool::Job {
    std::string host;
    std::uint16_t port = 0;
    HostLookup lookup;
    // Guarded by the pool's lock.
    bool abandoned = false;
    std::optional<HostLookupResult> result;
    runtime::Notify done;
};

namespace {

// Marks the job abandoned when the waiting coroutine ends without its result.
template <class Job>
class AbandonOnExit {
public:
    AbandonOnExit(std::mutex& m, Job& job) : m_(m), job_(job) {}
    AbandonOnExit(const AbandonOnExit&) = delete;
    AbandonOnExit& operator=(const AbandonOnExit&) = delete;
    ~AbandonOnExit() {
        std::lock_guard lock(m_);
        job_.abandoned = true;
    }

private:
    std::mutex& m_;
    Job& job_;
};

}  // namespace

HostLookupPool::~HostLookupPool() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

boost::asio::awaitable<HostLookupResult> HostLookupPool::lookup(std::string host, std::uint16_t port,
                                                                HostLookup lookup) {
    auto job = std::make_shared<Job>();
    job->host = std::move(host);
    job->port = port;
    job->lookup = std::move(lookup);
    {
        std::lock_guard lock(m_);
        if (!make_room()) co_return tl::unexpected(lookup_failure(::gai_strerror(EAI_AGAIN)));
        try {
            add_thread_if_needed();
        } catch (const std::system_error& e) {
            if (threads_.empty()) co_return tl::unexpected(lookup_failure(e.what()));
        }
        queue_.push_back(job);
    }
    wake_.notify_one();
    AbandonOnExit abandon(m_, *job);
    co_await job->done.notified();
    std::lock_guard lock(m_);
    co_return std::move(*job->result);
}

std::size_t HostLookupPool::waiting() const {
    std::lock_guard lock(m_);
    return queue_.size();
}

bool HostLookupPool::make_room() {
    if (queue_.size() < max_waiting_) return true;
    std::erase_if(queue_, [](const std::shared_ptr<Job>& job) { return job->abandoned; });
    return queue_.size() < max_waiting_;
}

void HostLookupPool::add_thread_if_needed() {
    if (idle_ > queue_.size() || threads_.size() >= max_threads_) return;
    threads_.emplace_back([this] { work(); });
}

void HostLookupPool::work() {
    std::unique_lock lock(m_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping
        std::shared_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        if (job->abandoned) continue;
        lock.unlock();
        HostLookupResult result = tl::unexpected(lookup_failure("unknown error"));
        try {
            result = job->lookup(job->host, job->port);
        } catch (const std::exception& e) {
            result = tl::unexpected(lookup_failure(e.what()));
        } catch (...) {
            // The "unknown error" above stands.
        }
        lock.lock();
        job->result = std::move(result);
        job->done.notify_one();
    }
}

HostLookupPool& host_lookup_pool() {
    static HostLookupPool* const pool = new HostLookupPool(kHostLookupThreads, kHostLookupMaxWaiting);
    return *pool;
}

}  // namespace velder::proxy
