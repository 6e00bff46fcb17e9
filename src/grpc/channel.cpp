#include "grpc/channel.hpp"

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <nghttp2/nghttp2.h>

#include "grpc/connection.hpp"
#include "grpc/framing.hpp"
#include "grpc/strand_call.hpp"
#include "grpc/timeout_header.hpp"
#include "net/url.hpp"
#include "runtime/task_executor.hpp"

namespace velder::grpc {

namespace asio = boost::asio;

namespace detail {

using ReadyResult = tl::expected<void, std::shared_ptr<const TransportError>>;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Attempt {
    bool finished = false;
    ReadyResult result;
    std::vector<std::shared_ptr<StrandWaiter>> waiters;
};

struct ChannelCore : std::enable_shared_from_this<ChannelCore> {
    ChannelCore(asio::any_io_executor ex, ChannelSettings s, ConnectSpec c, std::string a)
        : strand(std::move(ex)), settings(std::move(s)), spec(std::move(c)), authority(std::move(a)) {}

    ~ChannelCore() {
        if (current) asio::post(strand, [c = std::move(current)] { c->shutdown(); });
    }

    // Everything below is touched on the strand only (except `connections`).
    asio::any_io_executor strand;
    const ChannelSettings settings;
    const ConnectSpec spec;
    const std::string authority;
    std::shared_ptr<Connection> current;
    std::shared_ptr<Attempt> attempt;
    bool closed = false;
    std::atomic<std::uint64_t> connections{0};

    static std::shared_ptr<const TransportError> closed_error() {
        return std::make_shared<const TransportError>(TransportErrorKind::Closed, "the channel is closed");
    }

    void finish_attempt(const std::shared_ptr<Attempt>& a, ReadyResult result) {
        a->result = std::move(result);
        a->finished = true;
        if (attempt == a) attempt.reset();
        for (auto& w : a->waiters) w->notify();
        a->waiters.clear();
    }

    static asio::awaitable<void> run_attempt(std::shared_ptr<ChannelCore> self, std::shared_ptr<Attempt> a) {
        ReadyResult result;
        try {
            auto opened = co_await Connection::open(self->strand, self->spec);
            if (opened) {
                self->connections.fetch_add(1, std::memory_order_relaxed);
                if (self->closed) {
                    (*opened)->shutdown();
                    result = tl::make_unexpected(closed_error());
                } else {
                    self->current = std::move(*opened);
                }
            } else {
                result = tl::make_unexpected(std::make_shared<const TransportError>(std::move(opened.error())));
            }
        } catch (const std::exception& e) {
            result = tl::make_unexpected(std::make_shared<const TransportError>(
                TransportErrorKind::Connect, "the connection attempt failed", text_cause(e.what())));
        }
        self->finish_attempt(a, std::move(result));
    }

    static asio::awaitable<ReadyResult> ready_op(std::shared_ptr<ChannelCore> self, std::shared_ptr<StrandWaiter> w) {
        if (self->closed) co_return tl::make_unexpected(closed_error());
        if (self->current && self->current->usable()) co_return ReadyResult{};
        if (!self->attempt) {
            self->attempt = std::make_shared<Attempt>();
            asio::co_spawn(self->strand, run_attempt(self, self->attempt), [](std::exception_ptr) {});
        }
        auto a = self->attempt;
        a->waiters.push_back(w);
        while (!a->finished && !self->closed) {
            if (co_await w->wait() == StrandWaiter::Wake::cancelled) {
                co_return tl::make_unexpected(std::make_shared<const TransportError>(
                    TransportErrorKind::Cancelled, "stopped waiting for the connection"));
            }
        }
        if (self->closed) co_return tl::make_unexpected(closed_error());
        co_return a->result;
    }

    void close() {
        closed = true;
        if (current) current->shutdown();
        if (attempt) {
            for (auto& w : attempt->waiters) w->notify();
        }
    }

    tl::expected<Fields, Status> request_fields(const CallStart& start) const {
        Fields fields = {{":method", "POST"}, {":scheme", "https"}, {":path", start.path}, {":authority", authority}};
        if (start.timeout) fields.emplace_back("grpc-timeout", encode_grpc_timeout(*start.timeout));
        for (const auto& [name, value] : start.metadata.entries()) {
            if (is_reserved_request_name(name)) continue;
            if (!is_valid_metadata_name(name)) {
                return tl::make_unexpected(
                    Status(StatusCode::Internal, "invalid request metadata name \"" + name + "\""));
            }
            if (is_binary_name(name)) {
                fields.emplace_back(name, encode_binary_value(value));
            } else if (!is_valid_metadata_text(value)) {
                return tl::make_unexpected(Status(
                    StatusCode::Internal, "the request metadata \"" + name + "\" holds a value that is not printable ASCII"));
            } else {
                fields.emplace_back(name, value);
            }
        }
        fields.emplace_back("te", "trailers");
        fields.emplace_back("content-type", "application/grpc");
        if (!settings.user_agent.empty()) fields.emplace_back("user-agent", settings.user_agent);
        return fields;
    }
};

struct CallCore : std::enable_shared_from_this<CallCore> {
    explicit CallCore(asio::any_io_executor ex) : strand(ex), waiter(ex) {}

    asio::any_io_executor strand;
    std::shared_ptr<Connection> conn;
    std::shared_ptr<H2Stream> stream;
    StrandWaiter::TimePoint deadline = StrandWaiter::TimePoint::max();
    StrandWaiter waiter;
    std::atomic<std::uint64_t> op{0};
    bool finished = false;
    Metadata head;  // the caller's view of the head, for error statuses

    // Done with the stream: reset it unless it is over, stop listening.
    void finish() {
        if (finished) return;
        finished = true;
        if (stream) {
            stream->on_change = nullptr;
            if (!stream->closed && conn) conn->reset(*stream, NGHTTP2_CANCEL);
        }
    }

    Status fail(Status status) {
        finish();
        return status;
    }

    bool deadline_passed() const {
        return deadline != StrandWaiter::TimePoint::max() && std::chrono::steady_clock::now() >= deadline;
    }

    // A stream that closed without a complete response.
    Status ended_abruptly() const {
        if (deadline_passed()) return Status(StatusCode::DeadlineExceeded, "Deadline Exceeded");
        if (stream->reset_by_peer) return status_from_reset(stream->close_code);
        return Status(StatusCode::Internal, "the server ended the response without trailers");
    }

    // Waits for the stream to move; a Status when the call must end instead.
    asio::awaitable<std::optional<Status>> wait() {
        switch (co_await waiter.wait(deadline)) {
            case StrandWaiter::Wake::deadline:
                co_return fail(Status(StatusCode::DeadlineExceeded, "Deadline Exceeded"));
            case StrandWaiter::Wake::cancelled: co_return fail(Status(StatusCode::Cancelled, "the call was cancelled"));
            case StrandWaiter::Wake::changed: break;
        }
        co_return std::nullopt;
    }

    std::function<void()> canceller(std::uint64_t id) {
        return [self = shared_from_this(), id] {
            if (self->op.load() == id) self->waiter.cancel();
        };
    }
};

struct NextItem {
    std::optional<std::string> message;
    Metadata trailers;
};

using StartResult = tl::expected<CallStream, Status>;
using NextResult = tl::expected<NextItem, Status>;

asio::awaitable<StartResult> start_op(std::shared_ptr<ChannelCore> channel, std::shared_ptr<CallCore> call,
                                      CallStart start) {
    call->waiter.rearm();
    if (channel->closed) co_return tl::make_unexpected(Status(StatusCode::Unavailable, "the channel is closed"));
    auto conn = channel->current;
    if (!conn) co_return tl::make_unexpected(Status(StatusCode::Unavailable, "the channel has no connection"));
    auto fields = channel->request_fields(start);
    if (!fields) co_return tl::make_unexpected(std::move(fields.error()));
    auto stream = conn->start_stream(*fields, frame_message(start.message));
    if (!stream) co_return tl::make_unexpected(std::move(stream.error()));
    call->conn = std::move(conn);
    call->stream = std::move(*stream);
    call->stream->on_change = [weak = std::weak_ptr<CallCore>(call)] {
        if (auto c = weak.lock()) c->waiter.notify();
    };

    for (;;) {
        H2Stream& s = *call->stream;
        if (s.head_received) {
            if (s.trailers_only) {
                auto status = status_from_fields(s.head_fields);
                call->finish();
                if (!status) {
                    if (s.http_status != 200) co_return tl::make_unexpected(status_from_http(s.http_status));
                    co_return tl::make_unexpected(
                        Status(StatusCode::Internal, "the response ended without a grpc-status"));
                }
                if (status->code() != StatusCode::Ok) co_return tl::make_unexpected(std::move(*status));
                // Trailers-only with OK: a response that ends at once.
                co_return CallStream(nullptr, std::move(status->metadata()));
            }
            if (s.http_status != 200) {
                Status status = status_from_http(s.http_status);
                status.metadata() = response_metadata(s.head_fields);
                co_return tl::make_unexpected(call->fail(std::move(status)));
            }
            auto content_type = s.head_fields.get("content-type");
            if (!content_type || !content_type->starts_with("application/grpc")) {
                co_return tl::make_unexpected(call->fail(Status(
                    StatusCode::Internal, "the response content-type is \"" +
                                              std::string(content_type.value_or("")) + "\", not application/grpc")));
            }
            call->head = response_metadata(s.head_fields);
            co_return CallStream(call, call->head);
        }
        if (s.failure) co_return tl::make_unexpected(call->fail(*s.failure));
        if (s.closed || s.end_stream) co_return tl::make_unexpected(call->fail(call->ended_abruptly()));
        if (auto ended = co_await call->wait()) co_return tl::make_unexpected(std::move(*ended));
    }
}

asio::awaitable<NextResult> next_op(std::shared_ptr<CallCore> call) {
    call->waiter.rearm();
    auto with_head = [&](Status status) {
        Metadata metadata = call->head;
        metadata.extend(status.metadata());
        status.metadata() = std::move(metadata);
        return tl::make_unexpected(call->fail(std::move(status)));
    };
    for (;;) {
        H2Stream& s = *call->stream;
        if (s.decoder.has_message()) {
            std::string message = s.decoder.pop_message();
            call->conn->consume(s, 5 + message.size());
            co_return NextItem{std::move(message), {}};
        }
        if (s.failure) co_return with_head(*s.failure);
        if (s.decoder.failure()) co_return with_head(*s.decoder.failure());
        if (s.trailers_received) {
            if (auto unfinished = s.decoder.finish()) co_return with_head(*unfinished);
            auto status = status_from_fields(s.trailer_fields);
            if (!status) {
                co_return with_head(Status(StatusCode::Internal, "the response trailers carry no grpc-status",
                                           response_metadata(s.trailer_fields)));
            }
            if (status->code() != StatusCode::Ok) co_return with_head(std::move(*status));
            call->finish();
            co_return NextItem{std::nullopt, std::move(status->metadata())};
        }
        if (s.closed || s.end_stream) co_return with_head(call->ended_abruptly());
        if (auto ended = co_await call->wait()) co_return with_head(std::move(*ended));
    }
}

// A strand straight on the io_context behind `ex` (a runtime task's executor
// is itself a strand: nesting one in it would tie the channel to that task).
asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
    if (const auto* task = ex.target<runtime::TaskExecutor<asio::strand<IoExecutor>>>()) {
        return asio::make_strand(task->inner().get_inner_executor());
    }
    return asio::make_strand(ex);
}

tl::expected<std::pair<ConnectSpec, std::string>, TransportError> parse_endpoint(const ChannelSettings& settings) {
    auto invalid = [&](std::string why) {
        return tl::make_unexpected(TransportError(TransportErrorKind::InvalidEndpoint,
                                                  "invalid endpoint \"" + settings.endpoint + "\"",
                                                  text_cause(std::move(why))));
    };
    auto url = net::Url::parse(settings.endpoint);
    if (!url) return invalid(std::string(net::to_string(url.error())));
    if (url->scheme() != "https") return invalid("the scheme must be https");
    if (!url->host() || url->host()->empty() || !(url->host()->is_domain() || url->host()->is_ip())) {
        return invalid("no host");
    }
    ConnectSpec spec;
    const net::Host& host = *url->host();
    spec.host_is_ip = host.is_ip();
    spec.host = host.is_ip() ? host.text() : host.name();
    if (!spec.host_is_ip && spec.host.back() == '.') spec.host.pop_back();
    spec.port = url->port_or_known_default().value_or(443);
    spec.dial_address = settings.connect_address;
    spec.use_system_roots = settings.use_system_roots;
    spec.extra_root_pems = settings.extra_root_pems;
    spec.connect_timeout = settings.connect_timeout;
    spec.handshake_timeout = settings.handshake_timeout;
    std::string authority = host.serialize();
    if (url->port()) authority += ":" + std::to_string(*url->port());
    return std::make_pair(std::move(spec), std::move(authority));
}

}  // namespace detail

CallStream::CallStream(std::shared_ptr<detail::CallCore> core, Metadata head)
    : core_(std::move(core)), head_(std::move(head)), over_(core_ == nullptr) {}

CallStream& CallStream::operator=(CallStream&& other) noexcept {
    if (this != &other) {
        if (core_ && !over_) asio::post(core_->strand, [core = std::move(core_)] { core->finish(); });
        core_ = std::move(other.core_);
        head_ = std::move(other.head_);
        trailers_ = std::move(other.trailers_);
        over_ = other.over_;
    }
    return *this;
}

CallStream::~CallStream() {
    if (core_ && !over_) {
        asio::post(core_->strand, [core = std::move(core_)] { core->finish(); });
    }
}

asio::awaitable<tl::expected<std::optional<std::string>, Status>> CallStream::next_message() {
    if (over_ || !core_) co_return std::optional<std::string>();
    const std::uint64_t id = core_->op.fetch_add(1) + 1;
    // Arguments in named variables: g++ 12 mishandles temporaries built inside a co_await call.
    std::function<void()> cancel = core_->canceller(id);
    auto op = detail::next_op(core_);
    auto item = co_await detail::on_strand(core_->strand, std::move(op), std::move(cancel));
    if (!item) {
        over_ = true;
        co_return tl::make_unexpected(std::move(item.error()));
    }
    if (!item->message) {
        over_ = true;
        trailers_ = std::move(item->trailers);
    }
    co_return std::move(item->message);
}

asio::awaitable<tl::expected<Channel, TransportError>> Channel::connect(ChannelSettings settings) {
    auto parsed = detail::parse_endpoint(settings);
    if (!parsed) co_return tl::make_unexpected(std::move(parsed.error()));
    auto strand = detail::new_strand(co_await asio::this_coro::executor);
    auto core = std::make_shared<detail::ChannelCore>(strand, std::move(settings), std::move(parsed->first),
                                                      std::move(parsed->second));
    auto waiter = std::make_shared<detail::StrandWaiter>(strand);
    std::function<void()> cancel = [waiter] { waiter->cancel(); };
    auto op = detail::ChannelCore::ready_op(core, waiter);
    auto ready = co_await detail::on_strand(strand, std::move(op), std::move(cancel));
    if (!ready) co_return tl::make_unexpected(*ready.error());
    co_return Channel(std::move(core));
}

asio::awaitable<tl::expected<void, std::shared_ptr<const TransportError>>> Channel::ready() const {
    auto waiter = std::make_shared<detail::StrandWaiter>(core_->strand);
    std::function<void()> cancel = [waiter] { waiter->cancel(); };
    auto op = detail::ChannelCore::ready_op(core_, waiter);
    co_return co_await detail::on_strand(core_->strand, std::move(op), std::move(cancel));
}

asio::awaitable<tl::expected<CallStream, Status>> Channel::start_call(CallStart start) const {
    auto call = std::make_shared<detail::CallCore>(core_->strand);
    if (start.timeout) {
        const auto now = std::chrono::steady_clock::now();
        const auto max_wait = detail::StrandWaiter::TimePoint::max() - now - std::chrono::hours(1);
        call->deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::min<std::chrono::nanoseconds>(*start.timeout, max_wait));
    }
    const std::uint64_t id = call->op.fetch_add(1) + 1;
    std::function<void()> cancel = call->canceller(id);
    auto op = detail::start_op(core_, call, std::move(start));
    co_return co_await detail::on_strand(core_->strand, std::move(op), std::move(cancel));
}

void Channel::close() const {
    asio::post(core_->strand, [core = core_] { core->close(); });
}

asio::awaitable<bool> Channel::connected() const {
    auto check = [](std::shared_ptr<detail::ChannelCore> core) -> asio::awaitable<bool> {
        co_return !core->closed && core->current && core->current->usable();
    };
    auto op = check(core_);
    co_return co_await detail::on_strand(core_->strand, std::move(op), std::function<void()>());
}

std::uint64_t Channel::connections_made() const noexcept {
    return core_->connections.load(std::memory_order_relaxed);
}

const ChannelSettings& Channel::settings() const noexcept { return core_->settings; }

}  // namespace velder::grpc
