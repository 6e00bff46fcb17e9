#pragma once
// The fake command service: a real grpc++ server for `korvel.ZarvCommander`
// over TLS on loopback. It serves the six methods generically, so that each
// answer can be scripted to the byte (see GrpcReply). Per method: a queue of
// one-shot replies, then a responder that computes the reply from the call
// (when one is set), then a default reply. Every call is recorded.
//
// Defaults: GetCommands opens a stream (head sent, nothing more until a test
// pushes); every unary method answers OK with an empty message.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_control_plane/grpc_reply.hpp"
#include "support/fake_control_plane/test_pki.hpp"

namespace velder::fakecp {

// A call left open by a reply with keep_open (normally GetCommands).
// Thread-safe; the handle outlives the call harmlessly.
class CommandStream {
public:
    struct State;
    explicit CommandStream(std::shared_ptr<State> state);

    const GrpcCall& call() const;

    // Sends one message and waits until grpc++ has taken it. False when the
    // call is already over (cancelled, finished or the server stopped).
    bool push(const google::protobuf::MessageLite& message);
    bool push_raw(std::string bytes);

    // Ends the call with this status and trailers (no-op once over).
    void finish(::grpc::StatusCode code = ::grpc::StatusCode::OK, std::string message = {}, Metadata trailers = {});

    // True once the call is over: finished here, cancelled by the client, or the server stopped.
    bool over() const;
    bool cancelled() const;
    bool wait_until_over(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<State> state_;
};

// Computes the reply to one call from what arrived (request bytes, metadata).
// Runs on a thread of the call's own, never under the server's lock: it may
// call back into the server (script, calls, ...).
using GrpcResponder = std::function<GrpcReply(const GrpcCall&)>;

class CommanderServer {
public:
    // Port 0 picks a free port on the first start; later starts reuse it.
    explicit CommanderServer(TlsIdentity identity, std::string address = "127.0.0.1", std::uint16_t port = 0);
    ~CommanderServer();
    CommanderServer(const CommanderServer&) = delete;
    CommanderServer& operator=(const CommanderServer&) = delete;

    // Throws std::runtime_error when the port cannot be bound.
    void start();
    // Cancels every call in flight (open streams end) and closes the port.
    void stop();
    bool running() const;

    std::uint16_t port() const;
    const std::string& address() const;
    std::string target() const;  // "address:port"

    void script(Rpc rpc, GrpcReply reply);
    void set_default(Rpc rpc, GrpcReply reply);
    void clear_script(Rpc rpc);
    // Answers the method's calls once its one-shot replies are used up; an
    // empty function goes back to the default reply.
    void set_responder(Rpc rpc, GrpcResponder responder);
    // The same, but the responder runs on grpc++'s own thread as the request
    // arrives, and an immediate reply (no delay, no open stream, at most one
    // message) goes out in one step: for benchmarks, whose calls come one
    // after another faster than a thread a call allows. A slow responder
    // holds up grpc++'s threads. With `recorded` false its calls are not kept
    // for calls(): a benchmark's tens of thousands of large requests would
    // each be copied only to be cleared.
    void set_quick_responder(Rpc rpc, GrpcResponder responder, bool recorded = true);

    std::vector<GrpcCall> calls() const;
    std::vector<GrpcCall> calls(Rpc rpc) const;
    bool wait_for_calls(Rpc rpc, std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_calls();

    // The next stream opened by a keep_open reply, each handed out once, in
    // the order they were opened; null when none opens in time.
    std::shared_ptr<CommandStream> next_stream(std::chrono::milliseconds timeout);
    // Streams open now.
    std::size_t open_stream_count() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velder::fakecp
