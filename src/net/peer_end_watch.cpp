#include "net/peer_end_watch.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <utility>
#include <vector>

namespace velder::net::detail {

namespace asio = boost::asio;

PeerEndWatches::PeerEndWatches(asio::io_context& io) : asio::execution_context::service(io), io_(io) {}

PeerEndWatches::~PeerEndWatches() = default;  // ready_ owns the epoll instance

PeerEndWatches* PeerEndWatches::of(const asio::any_io_executor& ex) {
    asio::io_context* io = nullptr;
    if (const auto* e = ex.target<asio::io_context::executor_type>()) {
        io = &e->context();
    } else if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
        io = &s->get_inner_executor().context();
    }
    return io != nullptr ? &asio::use_service<PeerEndWatches>(*io) : nullptr;
}

std::uint64_t PeerEndWatches::add(int socket, const asio::any_io_executor& ex, std::function<void()> on_change) {
    std::unique_lock lock(m_);
    if (shut_ || socket < 0 || !open_locked()) return 0;
    const std::uint64_t id = next_id_++;
    // Edge-triggered on the end alone: a peer that sends, or bytes left
    // unread, never wake the set. Errors and hang-ups always report.
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    // A socket watched before (a tunnel's inner connection after its
    // CONNECT) is still in the set: its registration takes the new id.
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &ev) != 0 &&
        (errno != EEXIST || ::epoll_ctl(epoll_, EPOLL_CTL_MOD, socket, &ev) != 0)) {
        return 0;
    }
    auto slot = std::make_shared<Slot>();
    slot->ex = ex;
    slot->on_change = std::move(on_change);
    slots_.emplace(id, std::move(slot));
    if (!waiting_) arm(lock);
    return id;
}

bool PeerEndWatches::open() {
    std::lock_guard lock(m_);
    return !shut_ && open_locked();
}

bool PeerEndWatches::open_locked() {
    if (ready_) return true;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return false;
    boost::system::error_code ec;
    ready_.emplace(io_.get_executor());
    ready_->assign(ep, ec);
    if (ec) {
        ready_.reset();
        ::close(ep);
        return false;
    }
    epoll_ = ep;
    return true;
}

void PeerEndWatches::remove(std::uint64_t id) noexcept {
    if (id == 0) return;
    std::lock_guard lock(m_);
    const auto it = slots_.find(id);
    if (it == slots_.end()) return;
    it->second->live = false;
    slots_.erase(it);
    // Nothing watched, nothing waited for: a context with no other work
    // may run out of it.
    if (slots_.empty() && waiting_) {
        boost::system::error_code ignored;
        ready_->cancel(ignored);
    }
}

// The wait is queued before the set is looked at: an end that comes
// between the look and the wait still wakes it.
void PeerEndWatches::arm(std::unique_lock<std::mutex>& lock) {
    waiting_ = true;
    ready_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
        std::unique_lock relock(m_);
        waiting_ = false;
        if (shut_ || (ec && ec != asio::error::operation_aborted)) return;
        // Cancelled with nothing left to watch, unless a watch came since.
        if (!slots_.empty()) arm(relock);
    });
    drain(lock);
}

void PeerEndWatches::drain(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<Slot>> woken;
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(epoll_, events, 64, 0);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            // Copied out first: the kernel's structure is packed.
            const std::uint64_t id = events[i].data.u64;
            const auto it = slots_.find(id);
            // Gone: a socket whose watch stopped before it closed.
            if (it != slots_.end()) woken.push_back(it->second);
        }
        if (n < 64) break;
    }
    if (woken.empty()) return;
    lock.unlock();
    for (auto& slot : woken) {
        asio::post(slot->ex, [slot] {
            if (slot->live) slot->on_change();
        });
    }
    lock.lock();
}

void PeerEndWatches::shutdown() {
    std::lock_guard lock(m_);
    shut_ = true;
    slots_.clear();
    ready_.reset();  // closes the epoll instance
    epoll_ = -1;
}

}  // namespace velder::net::detail
