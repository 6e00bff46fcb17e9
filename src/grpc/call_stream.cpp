// Calls on the channel: the request, the response head, the messages and the
// end of each response, on the channel's strand.
#include "grpc/channel_core.hpp"

#include <boost/asio/post.hpp>

#include "grpc/framing.hpp"

namespace velder::grpc {

namespace asio = boost::asio;

namespace detail {

namespace {

// The call fails with `status`, the head's fields before its own.
tl::unexpected<Status> fail_with_head(CallCore& call, Status status) {
    Metadata metadata = call.head;
    metadata.extend(status.metadata());
    status.metadata() = std::move(metadata);
    return tl::make_unexpected(call.fail(std::move(status)));
}

// The end of a response whose trailers arrived and whose messages were all
// taken: its trailers (OK) or its status.
tl::expected<Metadata, Status> settle_end(CallCore& call) {
    H2Stream& s = *call.stream;
    if (auto unfinished = s.decoder.finish()) return fail_with_head(call, *unfinished);
    auto status = status_from_fields(s.trailer_fields);
    if (!status) {
        return fail_with_head(call, Status(StatusCode::Internal, "the response trailers carry no grpc-status",
                                           response_metadata(s.trailer_fields)));
    }
    if (status->code() != StatusCode::Ok) return fail_with_head(call, std::move(*status));
    call.finish();
    return std::move(status->metadata());
}

// The next message when one is there, taken (its window given back), with
// the response's end when that has arrived behind it.
std::optional<NextItem> take_ready_message(CallCore& call) {
    H2Stream& s = *call.stream;
    if (!s.decoder.has_message()) return std::nullopt;
    std::string message = s.decoder.pop_message();
    call.conn->consume(s, 5 + message.size());
    NextItem item{std::move(message), {}, std::nullopt};
    // A unary answer's trailers mostly come with its message: its end is
    // settled now, sparing the caller a second trip here.
    if (!s.decoder.has_message() && !s.failure && !s.decoder.failure() && s.trailers_received) {
        item.end = settle_end(call);
    }
    return item;
}

}  // namespace

asio::awaitable<StartResult> start_op(std::shared_ptr<ChannelCore> channel, std::shared_ptr<CallCore> call,
                                      CallStart start) {
    call->waiter.rearm();
    if (channel->closed) co_return tl::make_unexpected(Status(StatusCode::Unavailable, "the channel is closed"));
    auto conn = channel->current;
    if (!conn) co_return tl::make_unexpected(Status(StatusCode::Unavailable, "the channel has no connection"));
    auto fields = channel->request_fields(start);
    if (!fields) co_return tl::make_unexpected(std::move(fields.error()));
    auto stream = conn->start_stream(*fields, std::move(start.message));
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
            // A unary answer mostly arrives whole: its message (and end) go
            // with the head, sparing the caller a trip here for them.
            if (auto first = take_ready_message(*call)) {
                co_return CallStream(call, call->head, std::move(*first->message), std::move(first->end));
            }
            co_return CallStream(call, call->head);
        }
        if (s.failure) co_return tl::make_unexpected(call->fail(*s.failure));
        if (s.closed || s.end_stream) co_return tl::make_unexpected(call->fail(call->ended_abruptly()));
        if (auto ended = co_await call->wait()) co_return tl::make_unexpected(std::move(*ended));
    }
}

asio::awaitable<NextResult> next_op(std::shared_ptr<CallCore> call) {
    call->waiter.rearm();
    for (;;) {
        H2Stream& s = *call->stream;
        if (auto item = take_ready_message(*call)) co_return std::move(*item);
        if (s.failure) co_return fail_with_head(*call, *s.failure);
        if (s.decoder.failure()) co_return fail_with_head(*call, *s.decoder.failure());
        if (s.trailers_received) {
            auto end = settle_end(*call);
            if (!end) co_return tl::make_unexpected(std::move(end.error()));
            co_return NextItem{std::nullopt, std::move(*end), std::nullopt};
        }
        if (s.closed || s.end_stream) co_return fail_with_head(*call, call->ended_abruptly());
        if (auto ended = co_await call->wait()) co_return fail_with_head(*call, std::move(*ended));
    }
}

}  // namespace detail

CallStream::CallStream(std::shared_ptr<detail::CallCore> core, Metadata head)
    : core_(std::move(core)), head_(std::move(head)), over_(core_ == nullptr) {}

CallStream::CallStream(std::shared_ptr<detail::CallCore> core, Metadata head, std::string first,
                       std::optional<tl::expected<Metadata, Status>> end)
    : core_(std::move(core)),
      head_(std::move(head)),
      first_(std::move(first)),
      end_(std::move(end)),
      over_(core_ == nullptr) {}

CallStream& CallStream::operator=(CallStream&& other) noexcept {
    if (this != &other) {
        if (core_ && !over_) {
            auto strand = core_->strand;
            asio::post(strand, [core = std::move(core_)] { core->finish(); });
        }
        core_ = std::move(other.core_);
        head_ = std::move(other.head_);
        trailers_ = std::move(other.trailers_);
        first_ = std::move(other.first_);
        end_ = std::move(other.end_);
        over_ = other.over_;
    }
    return *this;
}

CallStream::~CallStream() {
    if (core_ && !over_) {
        auto strand = core_->strand;
        asio::post(strand, [core = std::move(core_)] { core->finish(); });
    }
}

asio::awaitable<tl::expected<std::optional<std::string>, Status>> CallStream::next_message() {
    if (over_ || !core_) co_return std::optional<std::string>();
    if (first_) {
        std::string message = std::move(*first_);
        first_.reset();
        co_return std::optional<std::string>(std::move(message));
    }
    if (end_) {
        // Settled with the last message: the strand is done with the call.
        over_ = true;
        auto end = std::move(*end_);
        end_.reset();
        if (!end) co_return tl::make_unexpected(std::move(end.error()));
        trailers_ = std::move(*end);
        co_return std::optional<std::string>();
    }
    const std::uint64_t id = core_->op.fetch_add(1) + 1;
    // Arguments in named variables, not temporaries built inside the co_await call.
    std::function<void()> cancel = core_->canceller(id);
    auto op = detail::next_op(core_);
    auto item = co_await detail::on_strand(core_->strand, std::move(op), std::move(cancel));
    // The strand is done with the call until the next operation: its state
    // can be read here.
    if (!item && core_->waiter.cancelled()) {
        over_ = true;
        detail::throw_cancelled();
    }
    if (!item) {
        over_ = true;
        co_return tl::make_unexpected(std::move(item.error()));
    }
    if (!item->message) {
        over_ = true;
        trailers_ = std::move(item->trailers);
    }
    end_ = std::move(item->end);
    co_return std::move(item->message);
}

}  // namespace velder::grpc
