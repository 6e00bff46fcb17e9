#pragma once
// Noticing a workload that leaves while its request waits for the server:
// for the answer's head, or between the pieces of an answer that streams.
// What the workload's end means (a leave, or a half-close that still waits
// for its answers) is decided where its connection is served
// (H1Server::watch_peer), which tells the presence here; a wait under way
// then ends at once, the server's connection closed behind the request (a
// reset where the workload reset or cut its body), and the exchange fails
// saying that the workload left. A wait that begins after that fails at
// once.
//
//   auto presence = std::make_shared<WorkloadPresence>();
//   server.watch_peer([&](bool reset) { presence->leave(reset); });
//   ... each forwarded request: connection.begin_request(presence.get()) ...
//   ... the server's stream, around each of its reads: wait.begin() ... wait.end()
//   presence->detach();                          // the workload's connection is done
//
// A wait costs two stores: nothing is watched per wait.
#include <functional>
#include <memory>
#include <string_view>

namespace velder::proxy {

class ServerWait;

// Why an exchange whose workload left ended: the request's error text (as
// a request body that broke off, it is answered 400 for its access event).
inline constexpr std::string_view kWorkloadLeftText = "the peer left before its answer was written";

// One workload connection, as far as its requests' waits for their servers
// go. Lives on the connection's worker; shared with the server connections
// that serve its requests, which may outlive it.
class WorkloadPresence : public std::enable_shared_from_this<WorkloadPresence> {
public:
    WorkloadPresence() = default;
    ~WorkloadPresence();
    WorkloadPresence(const WorkloadPresence&) = delete;
    WorkloadPresence& operator=(const WorkloadPresence&) = delete;

    // The workload left while one of its requests was under way; `reset`:
    // its server connection is reset, not closed behind the request.
    void leave(bool reset) noexcept;
    // The workload left while one of its requests was under way.
    bool left() const noexcept { return left_; }
    // The connection is done with: no wait is ended from now on.
    void detach() noexcept;

private:
    friend class ServerWait;
    ServerWait* waiting_ = nullptr;  // the wait under way, if any
    bool left_ = false;
    bool reset_ = false;
};

// The waits of one server connection, on behalf of the workload whose
// request it serves; a member of the server's stream, whose reads call
// begin() and end(). Every call on the worker that runs the connection.
class ServerWait {
public:
    // `end_server(reset)` ends the server's connection (its pending read
    // fails): reset, or closed behind what was sent.
    explicit ServerWait(std::function<void(bool reset)> end_server) noexcept : end_server_(std::move(end_server)) {}
    ~ServerWait();
    ServerWait(const ServerWait&) = delete;
    ServerWait& operator=(const ServerWait&) = delete;

    // The workload the connection's reads serve from now on (none: no one
    // is watched).
    void serve(WorkloadPresence* presence);
    // A read of the server starts.
    void begin() noexcept;
    // That read ended, however it did.
    void end() noexcept {
        if (presence_ && presence_->waiting_ == this) presence_->waiting_ = nullptr;
    }

private:
    friend class WorkloadPresence;
    void workload_left() noexcept;

    std::function<void(bool)> end_server_;
    std::shared_ptr<WorkloadPresence> presence_;
};

// Reads of the server's connection that the workload's leaving would end
// (a timed stream implements it; see timed_stream.hpp).
class WaitWatching {
public:
    virtual ~WaitWatching() = default;
    virtual void serve_workload(WorkloadPresence* presence) = 0;
};

}  // namespace velder::proxy
