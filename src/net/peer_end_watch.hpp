#pragma once
// Watches for sockets' peers ending their sending, resetting the connection
// or failing, whatever bytes wait unread meanwhile: one epoll instance per
// I/O context, holding each watched socket for EPOLLRDHUP alone
// (edge-triggered: bytes arriving or waiting unread never report), itself
// watched through the context's reactor. A watched socket costs one
// registration when its watch starts and nothing while its peer sends; a
// watch takes no descriptor of its own. The reactor's own registration of a
// socket could not serve: it reports bytes left unread again at every wait.
//
//   auto id = PeerEndWatches::of(socket.get_executor())->add(socket.native_handle(), ex, [] { look(); });
//   ...
//   watches->remove(id);   // before the socket closes
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace velder::net::detail {

class PeerEndWatches final : public boost::asio::execution_context::service {
public:
    using key_type = PeerEndWatches;
    static inline boost::asio::execution_context::id id;

    explicit PeerEndWatches(boost::asio::io_context& io);
    ~PeerEndWatches() override;

    // The set of the context that runs `ex` (made on first use); null where
    // the context is no I/O context.
    static PeerEndWatches* of(const boost::asio::any_io_executor& ex);

    // Makes the set's epoll instance now (a descriptor for the context's
    // life), rather than with the first watch. False where it cannot.
    bool open();
    // Watches `socket`: `on_change` runs on `ex` each time its peer may have
    // ended its sending or reset the connection, and once soon where either
    // has happened already; never after remove(). An id, or 0 where the
    // socket cannot be watched (no epoll instance, a registration refused).
    std::uint64_t add(int socket, const boost::asio::any_io_executor& ex, std::function<void()> on_change);
    // Stops a watch (idempotent); its socket's registration goes when the
    // socket closes, and reports nothing meanwhile.
    void remove(std::uint64_t id) noexcept;

private:
    struct Slot {
        boost::asio::any_io_executor ex;
        std::function<void()> on_change;
        std::atomic<bool> live{true};
    };

    void shutdown() override;
    bool open_locked();
    void arm(std::unique_lock<std::mutex>& lock);
    void drain(std::unique_lock<std::mutex>& lock);

    boost::asio::io_context& io_;
    std::mutex m_;
    int epoll_ = -1;
    std::optional<boost::asio::posix::stream_descriptor> ready_;  // epoll_ as the reactor sees it
    bool waiting_ = false;
    bool shut_ = false;
    std::uint64_t next_id_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> slots_;
};

}  // namespace velder::net::detail
