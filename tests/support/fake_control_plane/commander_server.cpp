#include "support/fake_control_plane/commander_server.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

namespace velder::fakecp {

extern const bool kGrpcQuiesceRegistered;

namespace {

constexpr std::chrono::seconds kPushWait{30};

grpc::ByteBuffer to_buffer(const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

std::string from_buffer(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    if (!buffer.Dump(&slices).ok()) return out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

}  // namespace

struct CommandStream::State {
    GrpcCall call;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool cancelled = false;
    bool over = false;
    bool op_pending = false;
    bool op_ok = false;
    bool worker_done = false;

    struct Push {
        std::string bytes;
        std::shared_ptr<std::promise<bool>> written;
    };
    std::deque<Push> pushes;
    struct FinishRequest {
        grpc::Status status;
        Metadata trailers;
    };
    std::optional<FinishRequest> finish_request;

    void begin_op() {
        std::lock_guard lock(mu);
        op_pending = true;
    }
    void complete_op(bool ok) {
        std::lock_guard lock(mu);
        op_pending = false;
        op_ok = ok;
        cv.notify_all();
    }
    bool wait_op() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !op_pending; });
        return op_ok;
    }
    // False when the call was cancelled before the wait ran out.
    bool sleep(std::chrono::milliseconds wait) {
        std::unique_lock lock(mu);
        return !cv.wait_for(lock, wait, [&] { return cancelled; });
    }
};

CommandStream::CommandStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

const GrpcCall& CommandStream::call() const { return state_->call; }

bool CommandStream::push(const google::protobuf::MessageLite& message) { return push_raw(message.SerializeAsString()); }

bool CommandStream::push_raw(std::string bytes) {
    auto written = std::make_shared<std::promise<bool>>();
    auto result = written->get_future();
    {
        std::lock_guard lock(state_->mu);
        if (state_->over || state_->finish_request) return false;
        state_->pushes.push_back({std::move(bytes), written});
        state_->cv.notify_all();
    }
    if (result.wait_for(kPushWait) != std::future_status::ready) return false;
    return result.get();
}

void CommandStream::finish(grpc::StatusCode code, std::string message, Metadata trailers) {
    std::lock_guard lock(state_->mu);
    if (state_->over || state_->finish_request) return;
    state_->finish_request = State::FinishRequest{grpc::Status(code, std::move(message)), std::move(trailers)};
    state_->cv.notify_all();
}

bool CommandStream::over() const {
    std::lock_guard lock(state_->mu);
    return state_->over;
}

bool CommandStream::cancelled() const {
    std::lock_guard lock(state_->mu);
    return state_->cancelled;
}

bool CommandStream::wait_until_over(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->over; });
}

struct CommanderServer::Impl {
    using State = CommandStream::State;
    class Reactor;

    // grpc++ binds a generic service to one server for life, so every start
    // gets a fresh one.
    struct Service : grpc::CallbackGenericService {
        explicit Service(Impl* impl) : impl(impl) {}
        grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;
        Impl* impl;
    };

    TlsIdentity identity;
    std::string address;
    std::uint16_t port = 0;
    std::unique_ptr<Service> service;
    std::unique_ptr<grpc::Server> server;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::map<Rpc, std::deque<GrpcReply>> scripted;
    std::map<Rpc, GrpcReply> defaults;
    std::map<Rpc, GrpcResponder> responders;
    // Responders run as the request arrives (set_quick_responder), each
    // with whether its calls are recorded.
    std::map<Rpc, bool> quick;
    std::vector<GrpcCall> records;
    std::deque<std::shared_ptr<State>> unclaimed_streams;
    std::vector<std::weak_ptr<State>> streams;
    struct Worker {
        std::thread thread;
        std::shared_ptr<State> state;
    };
    std::list<Worker> workers;

    // The next one-shot reply, else the responder to ask (outside the lock),
    // else the default.
    std::variant<GrpcReply, GrpcResponder> reply_for(const std::optional<Rpc>& rpc) {
        std::lock_guard lock(mu);
        if (!rpc) return GrpcReply::status(grpc::StatusCode::UNIMPLEMENTED, "unknown method");
        auto& queue = scripted[*rpc];
        if (!queue.empty()) {
            GrpcReply r = std::move(queue.front());
            queue.pop_front();
            return r;
        }
        if (auto it = responders.find(*rpc); it != responders.end() && it->second) return it->second;
        return defaults[*rpc];
    }

    void reap_finished_workers() {
        // Caller holds mu.
        for (auto it = workers.begin(); it != workers.end();) {
            bool done;
            {
                std::lock_guard lock(it->state->mu);
                done = it->state->worker_done;
            }
            if (done) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    }

    void start_call(Reactor* reactor, grpc::GenericCallbackServerContext* ctx, std::shared_ptr<State> state,
                    std::variant<GrpcReply, GrpcResponder> reply);
    void run_call(Reactor* reactor, grpc::GenericCallbackServerContext* ctx, std::shared_ptr<State> state,
                  GrpcReply reply);
    bool write(Reactor* reactor, State& state, const std::string& bytes);
};

class CommanderServer::Impl::Reactor : public grpc::ServerGenericBidiReactor {
public:
    Reactor(Impl* server, grpc::GenericCallbackServerContext* ctx)
        : server_(server), ctx_(ctx), state_(std::make_shared<State>()) {
        StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
        GrpcCall& call = state_->call;
        call.method = ctx_->method();
        call.authority = ctx_->host();
        auto rpc = rpc_from_path(call.method);
        if (rpc) call.rpc = *rpc;
        for (const auto& [k, v] : ctx_->client_metadata())
            call.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        auto deadline = ctx_->deadline();
        if (deadline != std::chrono::system_clock::time_point::max()) {
            call.timeout =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
        }
        call.request_received = ok;
        if (ok) call.request = from_buffer(request_);
        server_->start_call(this, ctx_, state_, server_->reply_for(rpc));
    }

    void OnSendInitialMetadataDone(bool ok) override { state_->complete_op(ok); }
    void OnWriteDone(bool ok) override { state_->complete_op(ok); }

    void OnCancel() override {
        std::lock_guard lock(state_->mu);
        state_->cancelled = true;
        state_->cv.notify_all();
    }

    void OnDone() override { delete this; }

    // Head, message and status in one step, from grpc++'s own thread.
    void write_and_finish(const std::string& message, const grpc::Status& status) {
        reply_ = to_buffer(message);
        StartWriteAndFinish(&reply_, grpc::WriteOptions(), status);
    }

private:
    grpc::ByteBuffer reply_;
    Impl* server_;
    grpc::GenericCallbackServerContext* ctx_;
    std::shared_ptr<State> state_;
    grpc::ByteBuffer request_;
};

grpc::ServerGenericBidiReactor* CommanderServer::Impl::Service::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
    return new Reactor(impl, ctx);
}

void CommanderServer::Impl::start_call(Reactor* reactor, grpc::GenericCallbackServerContext* ctx,
                                       std::shared_ptr<State> state, std::variant<GrpcReply, GrpcResponder> reply) {
    bool is_quick = false;
    bool is_recorded = true;
    if (auto* responder = std::get_if<GrpcResponder>(&reply); responder != nullptr) {
        {
            std::lock_guard lock(mu);
            if (auto it = quick.find(state->call.rpc); it != quick.end()) {
                is_quick = true;
                is_recorded = it->second;
            }
        }
        if (is_quick) {
            GrpcReply r;
            try {
                r = (*responder)(state->call);
            } catch (const std::exception& e) {
                r = GrpcReply::status(grpc::StatusCode::INTERNAL, std::string("responder failed: ") + e.what());
            }
            // An immediate reply goes out at once; any other runs as usual.
            if (r.delay.count() <= 0 && !r.send_head && !r.keep_open && r.messages.size() <= 1) {
                if (is_recorded) {
                    std::lock_guard lock(mu);
                    records.push_back(state->call);
                    cv.notify_all();
                }
                {
                    std::lock_guard lock(state->mu);
                    state->over = true;
                    state->worker_done = true;
                }
                for (const auto& [k, v] : r.headers) ctx->AddInitialMetadata(k, v);
                for (const auto& [k, v] : r.trailers) ctx->AddTrailingMetadata(k, v);
                const grpc::Status status(r.code, r.status_message);
                // After this the reactor may be gone at any moment.
                if (r.messages.empty()) {
                    reactor->Finish(status);
                } else {
                    reactor->write_and_finish(r.messages.front(), status);
                }
                return;
            }
            reply = std::move(r);
        }
    }
    std::lock_guard lock(mu);
    if (is_recorded) records.push_back(state->call);
    cv.notify_all();
    reap_finished_workers();
    // Each call runs its script on a thread of its own, so that delays and
    // open streams never hold up grpc++'s callback threads.
    workers.push_back(Worker{std::thread([this, reactor, ctx, state, reply = std::move(reply)]() mutable {
                                 GrpcReply r;
                                 if (auto* responder = std::get_if<GrpcResponder>(&reply)) {
                                     try {
                                         r = (*responder)(state->call);
                                     } catch (const std::exception& e) {
                                         r = GrpcReply::status(grpc::StatusCode::INTERNAL,
                                                               std::string("responder failed: ") + e.what());
                                     }
                                 } else {
                                     r = std::move(std::get<GrpcReply>(reply));
                                 }
                                 run_call(reactor, ctx, state, std::move(r));
                             }),
                             state});
}

bool CommanderServer::Impl::write(Reactor* reactor, State& state, const std::string& bytes) {
    grpc::ByteBuffer buffer = to_buffer(bytes);
    state.begin_op();
    reactor->StartWrite(&buffer);
    return state.wait_op();
}

void CommanderServer::Impl::run_call(Reactor* reactor, grpc::GenericCallbackServerContext* ctx,
                                     std::shared_ptr<State> state, GrpcReply reply) {
    grpc::Status status(reply.code, reply.status_message);
    Metadata trailers = std::move(reply.trailers);
    bool alive = reply.delay.count() <= 0 || state->sleep(reply.delay);
    if (alive) {
        std::lock_guard lock(state->mu);
        alive = !state->cancelled;
    }
    if (alive) {
        for (const auto& [k, v] : reply.headers) ctx->AddInitialMetadata(k, v);
        if (reply.send_head) {
            state->begin_op();
            reactor->StartSendInitialMetadata();
            alive = state->wait_op();
        }
        for (const auto& message : reply.messages) {
            if (!alive) break;
            alive = write(reactor, *state, message);
        }
    }
    if (alive && reply.keep_open) {
        {
            std::lock_guard lock(mu);
            unclaimed_streams.push_back(state);
            streams.push_back(state);
            cv.notify_all();
        }
        for (;;) {
            std::unique_lock lock(state->mu);
            state->cv.wait(
                lock, [&] { return state->cancelled || !state->pushes.empty() || state->finish_request.has_value(); });
            if (state->cancelled) break;
            if (!state->pushes.empty()) {
                State::Push push = std::move(state->pushes.front());
                state->pushes.pop_front();
                lock.unlock();
                bool ok = write(reactor, *state, push.bytes);
                push.written->set_value(ok);
                if (!ok) break;
                continue;
            }
            status = state->finish_request->status;
            trailers = std::move(state->finish_request->trailers);
            break;
        }
    }
    for (const auto& [k, v] : trailers) ctx->AddTrailingMetadata(k, v);
    {
        std::lock_guard lock(state->mu);
        state->over = true;
        for (auto& push : state->pushes) push.written->set_value(false);
        state->pushes.clear();
        state->cv.notify_all();
    }
    // After Finish the reactor may be gone at any moment: touch nothing of it.
    reactor->Finish(status);
    std::lock_guard lock(state->mu);
    state->worker_done = true;
}

CommanderServer::CommanderServer(TlsIdentity identity, std::string address, std::uint16_t port)
    : impl_(std::make_shared<Impl>()) {
    impl_->identity = std::move(identity);
    impl_->address = std::move(address);
    impl_->port = port;
    for (Rpc rpc : kAllRpcs) impl_->defaults[rpc] = GrpcReply::raw("");
    impl_->defaults[Rpc::GetCommands] = GrpcReply::open_stream();
}

CommanderServer::~CommanderServer() { stop(); }

void CommanderServer::start() {
    if (impl_->server) return;
    (void)kGrpcQuiesceRegistered;
    grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    options.pem_key_cert_pairs.push_back({impl_->identity.private_key_pem, impl_->identity.certificate_chain_pem});
    grpc::ServerBuilder builder;
    int selected = 0;
    builder.AddListeningPort(target(), grpc::SslServerCredentials(options), &selected);
    auto service = std::make_unique<Impl::Service>(impl_.get());
    builder.RegisterCallbackGenericService(service.get());
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    // A port shared with another listener would hide a collision.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    auto server = builder.BuildAndStart();
    if (!server || selected == 0) throw std::runtime_error("cannot listen on " + target());
    impl_->port = static_cast<std::uint16_t>(selected);
    impl_->service = std::move(service);
    impl_->server = std::move(server);
}

void CommanderServer::stop() {
    if (!impl_->server) return;
    // An immediate deadline cancels every call in flight; each call's thread
    // then finishes it, which Shutdown waits for.
    impl_->server->Shutdown(std::chrono::system_clock::now());
    impl_->server->Wait();
    impl_->server.reset();
    impl_->service.reset();
    std::list<Impl::Worker> workers;
    {
        std::lock_guard lock(impl_->mu);
        workers.swap(impl_->workers);
        impl_->unclaimed_streams.clear();
    }
    for (auto& w : workers) w.thread.join();
}

bool CommanderServer::running() const { return impl_->server != nullptr; }
std::uint16_t CommanderServer::port() const { return impl_->port; }
const std::string& CommanderServer::address() const { return impl_->address; }

std::string CommanderServer::target() const {
    bool v6 = impl_->address.find(':') != std::string::npos;
    return (v6 ? "[" + impl_->address + "]" : impl_->address) + ":" + std::to_string(impl_->port);
}

void CommanderServer::script(Rpc rpc, GrpcReply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->scripted[rpc].push_back(std::move(reply));
}

void CommanderServer::set_default(Rpc rpc, GrpcReply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->defaults[rpc] = std::move(reply);
}

void CommanderServer::set_quick_responder(Rpc rpc, GrpcResponder responder, bool recorded) {
    std::lock_guard lock(impl_->mu);
    impl_->quick[rpc] = recorded;
    impl_->responders[rpc] = std::move(responder);
}

void CommanderServer::set_responder(Rpc rpc, GrpcResponder responder) {
    std::lock_guard lock(impl_->mu);
    impl_->quick.erase(rpc);
    impl_->responders[rpc] = std::move(responder);
}

void CommanderServer::clear_script(Rpc rpc) {
    std::lock_guard lock(impl_->mu);
    impl_->scripted[rpc].clear();
}

std::vector<GrpcCall> CommanderServer::calls() const {
    std::lock_guard lock(impl_->mu);
    return impl_->records;
}

std::vector<GrpcCall> CommanderServer::calls(Rpc rpc) const {
    std::lock_guard lock(impl_->mu);
    std::vector<GrpcCall> out;
    for (const auto& c : impl_->records)
        if (c.rpc == rpc && rpc_from_path(c.method)) out.push_back(c);
    return out;
}

bool CommanderServer::wait_for_calls(Rpc rpc, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& c : impl_->records)
            if (c.rpc == rpc && rpc_from_path(c.method)) ++n;
        return n >= count;
    });
}

void CommanderServer::clear_calls() {
    std::lock_guard lock(impl_->mu);
    impl_->records.clear();
}

std::shared_ptr<CommandStream> CommanderServer::next_stream(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->unclaimed_streams.empty(); })) return nullptr;
    auto state = std::move(impl_->unclaimed_streams.front());
    impl_->unclaimed_streams.pop_front();
    return std::make_shared<CommandStream>(std::move(state));
}

std::size_t CommanderServer::open_stream_count() const {
    std::lock_guard lock(impl_->mu);
    std::size_t n = 0;
    for (const auto& weak : impl_->streams) {
        if (auto s = weak.lock()) {
            std::lock_guard state_lock(s->mu);
            if (!s->over) ++n;
        }
    }
    return n;
}

}  // namespace velder::fakecp
