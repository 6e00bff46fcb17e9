#include "http/h1_client_end.hpp"

#include "http/h1_wire.hpp"

namespace velder::http::detail {

namespace asio = boost::asio;

void ClientEnd::watch(std::function<void(bool reset)> on_leave) {
    on_leave_ = std::move(on_leave);
    // The watch holds the judge weakly: a connection gone takes it along.
    std::weak_ptr<ClientEnd> weak = weak_from_this();
    if (!wire_->has_stream()) return;
    watching_ = wire_->stream().watch_peer_end([weak] {
        if (auto self = weak.lock()) self->look();
    });
}

void ClientEnd::stop() noexcept {
    if (watching_ && wire_->has_stream()) wire_->stream().unwatch_peer_end();
    watching_ = false;
    on_leave_ = nullptr;
}

void ClientEnd::answer_begins(bool look_first) {
    // Only for a connection whose end matters to someone (see watch()).
    if (look_first && on_leave_ && verdict_ == Verdict::none && in_exchange_) look();
    answer_begun_ = true;
}

asio::awaitable<void> ClientEnd::wait_left() {
    // Held by the waiter: the server may go while it waits.
    auto self = shared_from_this();
    while (!left()) co_await left_signal_.notified();
}

void ClientEnd::look() {
    if (verdict_ == Verdict::left || !wire_->has_stream()) return;
    const auto end = wire_->stream().peer_end_now();
    if (!end) return;
    if (end->reset) {
        leave(true);
        return;
    }
    if (verdict_ == Verdict::none) judge(*end);
}

void ClientEnd::judge(const net::PeerEnd& end) {
    const Wire& wire = *wire_;
    if (in_exchange_ && !wire.complete() && !wire.failed()) {
        // The request's body still comes: all of it must be there.
        const auto to_come = wire.body_to_come(wire.message());
        const bool cut = to_come ? end.unread < *to_come : !end.unread_is_data && wire.buffered() == 0;
        if (cut) {
            leave(true);
        } else {
            verdict_ = Verdict::half_close;
        }
        return;
    }
    if (end.unread_is_data || wire.buffered() > 0) {
        // Requests behind (or the rest of one): sent before the end.
        verdict_ = Verdict::half_close;
    } else if (in_exchange_ && !answer_begun_ && coarse_now() - wire.last_bytes_at() <= kWithTheRequest.count()) {
        verdict_ = Verdict::half_close;
    } else {
        leave(false);
    }
}

void ClientEnd::leave(bool reset) {
    verdict_ = Verdict::left;
    left_signal_.notify_one();
    if (in_exchange_ && on_leave_) {
        // Called once: the callback may end the connection, and this with it.
        auto call = std::move(on_leave_);
        on_leave_ = nullptr;
        call(reset);
    }
}

}  // namespace velder::http::detail
