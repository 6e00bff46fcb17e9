#include "grpc/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "grpc/channel_core.hpp"
#include "grpc/timeout_header.hpp"
#include "net/url.hpp"
#include "runtime/task_executor.hpp"

namespace velder::grpc {

namespace asio = boost::asio;

namespace detail {

ChannelCore::~ChannelCore() {
    if (current) asio::post(strand, [c = std::move(current)] { c->shutdown(); });
}

std::shared_ptr<const TransportError> ChannelCore::closed_error() {
    return std::make_shared<const TransportError>(TransportErrorKind::Closed, "the channel is closed");
}

void ChannelCore::finish_attempt(const std::shared_ptr<Attempt>& a, ReadyResult result) {
    a->result = std::move(result);
    a->finished = true;
    if (attempt == a) attempt.reset();
    for (auto& w : a->waiters) w->notify();
    a->waiters.clear();
}

asio::awaitable<void> ChannelCore::run_attempt(std::shared_ptr<ChannelCore> self, std::shared_ptr<Attempt> a) {
    ReadyResult result;
    try {
        auto opened = co_await Connection::open(self->strand, self->spec);
        if (opened) {
            self->connections.fetch_add(1, std::memory_order_relaxed);
            if (self->closed) {
                (*opened)->shutdown();
                result = tl::make_unexpected(closed_error());
            } else {
                self->use(std::move(*opened));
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

void ChannelCore::use(std::shared_ptr<Connection> conn) {
    current = std::move(conn);
    current->set_on_unusable([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->ready_hint.store(false, std::memory_order_release);
    });
    ready_hint.store(current->usable(), std::memory_order_release);
}

asio::awaitable<ReadyResult> ChannelCore::ready_op(std::shared_ptr<ChannelCore> self, std::shared_ptr<StrandWaiter> w) {
    if (self->closed) co_return tl::make_unexpected(closed_error());
    if (self->current && self->current->usable()) co_return ReadyResult{};
    std::shared_ptr<Attempt> a = self->attempt;
    if (!a) {
        a = self->attempt = std::make_shared<Attempt>();
        // May run inline up to its first suspension, or finish outright.
        asio::co_spawn(self->strand, run_attempt(self, a), [](std::exception_ptr) {});
    }
    if (!a->finished) a->waiters.push_back(w);
    while (!a->finished && !self->closed) {
        if (co_await w->wait(StrandWaiter::TimePoint::max()) == StrandWaiter::Wake::cancelled) {
            co_return tl::make_unexpected(std::make_shared<const TransportError>(
                TransportErrorKind::Cancelled, "stopped waiting for the connection"));
        }
    }
    if (self->closed) co_return tl::make_unexpected(closed_error());
    co_return a->result;
}

void ChannelCore::close() {
    closed = true;
    ready_hint.store(false, std::memory_order_release);
    if (current) current->shutdown();
    if (attempt) {
        for (auto& w : attempt->waiters) w->notify();
    }
}

tl::expected<Fields, Status> ChannelCore::request_fields(CallStart& start) const {
    Fields fields;
    fields.reserve(8 + start.metadata.entries().size());
    fields.append(":method", "POST");
    fields.append(":scheme", "https");
    fields.append(":path", std::move(start.path));
    fields.append(":authority", authority);
    if (start.timeout) fields.append("grpc-timeout", encode_grpc_timeout(*start.timeout));
    for (const auto& [name, value] : start.metadata.entries()) {
        if (is_reserved_request_name(name)) continue;
        if (!is_valid_metadata_name(name)) {
            return tl::make_unexpected(
                Status(StatusCode::Internal, "invalid request metadata name \"" + name + "\""));
        }
        if (is_binary_name(name)) {
            fields.append(name, encode_binary_value(value));
        } else if (!is_valid_metadata_text(value)) {
            return tl::make_unexpected(Status(
                StatusCode::Internal, "the request metadata \"" + name + "\" holds a value that is not printable ASCII"));
        } else {
            fields.append(name, value);
        }
    }
    fields.append("te", "trailers");
    fields.append("content-type", "application/grpc");
    if (!settings.user_agent.empty()) fields.append("user-agent", settings.user_agent);
    return fields;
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

asio::awaitable<tl::expected<Channel, TransportError>> Channel::connect(ChannelSettings settings) {
    auto parsed = detail::parse_endpoint(settings);
    if (!parsed) co_return tl::make_unexpected(std::move(parsed.error()));
    auto strand = runtime::fresh_strand(co_await asio::this_coro::executor);
    auto core = std::make_shared<detail::ChannelCore>(strand, std::move(settings), std::move(parsed->first),
                                                      std::move(parsed->second));
    auto waiter = std::make_shared<detail::StrandWaiter>(strand);
    std::function<void()> cancel = [waiter] { waiter->cancel(); };
    auto op = detail::ChannelCore::ready_op(core, waiter);
    auto ready = co_await detail::on_strand(strand, std::move(op), std::move(cancel));
    if (!ready && waiter->cancelled()) detail::throw_cancelled();
    if (!ready) co_return tl::make_unexpected(*ready.error());
    co_return Channel(std::move(core));
}

asio::awaitable<tl::expected<void, std::shared_ptr<const TransportError>>> Channel::ready() const {
    if (core_->ready_hint.load(std::memory_order_acquire)) co_return detail::ReadyResult{};
    auto waiter = std::make_shared<detail::StrandWaiter>(core_->strand);
    std::function<void()> cancel = [waiter] { waiter->cancel(); };
    auto op = detail::ChannelCore::ready_op(core_, waiter);
    auto ready = co_await detail::on_strand(core_->strand, std::move(op), std::move(cancel));
    if (!ready && waiter->cancelled()) detail::throw_cancelled();
    co_return ready;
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
    auto started = co_await detail::on_strand(core_->strand, std::move(op), std::move(cancel));
    if (!started && call->waiter.cancelled()) detail::throw_cancelled();
    co_return started;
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
