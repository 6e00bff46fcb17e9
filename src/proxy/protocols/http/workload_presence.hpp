#pragma once
// Noticing a workload that leaves while its request waits for the server:
// for the answer's head, or between the pieces of an answer that streams.
// Its reset, or its end of sending (FIN) with nothing of what it sent left
// unread, abandons the request: the server's connection is reset at once,
// and the exchange fails saying that the workload left. What the workload
// is (H1Server::wait_peer_gone tells) is the PeerEndWait's to decide: an end
// with bytes unread (the rest of a body, a request behind) is a half-close.
//
//   auto presence = std::make_shared<WorkloadPresence>([&server] { return server.wait_peer_gone(); });
//   ... each forwarded request: connection.begin_request(presence.get()) ...
//   ... the server's stream, around each of its reads: wait.begin(ex) ... wait.end()
//   presence->detach();                          // the workload's connection is done
//
// Nothing is watched while the server answers promptly: a read of the
// server's connection only puts itself on its worker's list of waits (a few
// stores, no system call, no allocation, no coroutine). A tick of the worker,
// running only while the list holds a wait, starts watching the workload's
// connection for a wait that has lasted a tick (a quarter to half a second):
// one coroutine that looks at the connection's state and then waits for its
// next change. The watch never reads the workload's connection: a request
// body still being relayed, or a next request the workload already sent,
// stays whole for its reader.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/byte_stream.hpp"

namespace velder::proxy {

class ServerWait;
struct WaitList;

// Why an exchange whose workload left ended: the request's error text (as
// a request body that broke off, it is answered 400 for its access event).
inline constexpr std::string_view kWorkloadLeftText = "the peer left before its answer was written";

// One workload connection, as far as its requests' waits for their servers
// go. Lives on the connection's worker; shared with the server connections
// that serve its requests, which may outlive it.
class WorkloadPresence : public std::enable_shared_from_this<WorkloadPresence> {
public:
    // How the workload's connection is watched: an operation that ends once
    // the workload has left (reset the connection, or ended its sending as
    // one that leaves), taking no byte, and that keeps the connection it
    // watches alive meanwhile.
    using PeerEndWait = std::function<boost::asio::awaitable<net::PeerEnd>()>;

    explicit WorkloadPresence(PeerEndWait peer_end);
    ~WorkloadPresence();
    WorkloadPresence(const WorkloadPresence&) = delete;
    WorkloadPresence& operator=(const WorkloadPresence&) = delete;

    // The workload left while one of its requests waited for its server.
    bool left() const noexcept { return left_; }
    // The connection is done with: nothing is watched from now on.
    void detach() noexcept;

private:
    friend class ServerWait;
    friend struct WaitList;
    struct Watch;
    void arm(const boost::asio::any_io_executor& ex);
    void disarm() noexcept;
    static boost::asio::awaitable<void> watch(std::shared_ptr<WorkloadPresence> self, std::shared_ptr<Watch> watch,
                                              boost::asio::awaitable<net::PeerEnd> peer_end);

    PeerEndWait peer_end_;
    ServerWait* waiting_ = nullptr;  // the wait under way, if any
    std::shared_ptr<Watch> watch_;   // the watch armed for it, if any
    bool left_ = false;
};

// The waits of one server connection, on behalf of the workload whose
// request it serves; a member of the server's stream, whose reads call
// begin() and end(). Every call on the worker that runs the connection.
class ServerWait {
public:
    // `end_server` closes the server's connection (its pending read fails).
    explicit ServerWait(std::function<void()> end_server) noexcept : end_server_(std::move(end_server)) {}
    ~ServerWait();
    ServerWait(const ServerWait&) = delete;
    ServerWait& operator=(const ServerWait&) = delete;

    // The workload the connection's reads serve from now on (none: no one
    // is watched).
    void serve(WorkloadPresence* presence);
    // A read of the server starts, awaited on `ex`.
    void begin(const boost::asio::any_io_executor& ex) noexcept {
        if (presence_) enlist(ex);
    }
    // That read ended, however it did.
    void end() noexcept {
        if (listed_ || armed_) delist();
    }

private:
    friend class WorkloadPresence;
    friend struct WaitList;
    void enlist(const boost::asio::any_io_executor& ex) noexcept;
    void delist() noexcept;
    void workload_left() noexcept;

    std::function<void()> end_server_;
    std::shared_ptr<WorkloadPresence> presence_;
    // On a worker's list of waits (this one's).
    WaitList* list_ = nullptr;
    ServerWait* prev_ = nullptr;
    ServerWait* next_ = nullptr;
    std::uint64_t since_tick_ = 0;
    bool listed_ = false;
    bool armed_ = false;
};

// Reads of the server's connection that the workload's leaving would end
// (a timed stream implements it; see timed_stream.hpp).
class WaitWatching {
public:
    virtual ~WaitWatching() = default;
    virtual void serve_workload(WorkloadPresence* presence) = 0;
};

}  // namespace velder::proxy
