#include "httpclient/exchange.hpp"

#include <boost/asio/bind_executor.hpp>


namespace velder::httpclient::detail {

Exchange::Exchange(const boost::asio::any_io_executor& ex, std::optional<Clock::time_point> deadline)
    : strand_(boost::asio::make_strand(ex)), timer_(strand_), deadline_(deadline) {}

Exchange::~Exchange() = default;

void Exchange::arm(std::optional<Clock::time_point> limit) {
    auto until = deadline_;
    if (limit && (!until || *limit < *until)) until = limit;
    ++generation_;
    if (!until) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(*until);
    // The handler holds the exchange only weakly: a dropped exchange needs no time-out.
    timer_.async_wait(boost::asio::bind_executor(
        strand_, [weak = weak_from_this(), generation = generation_](const boost::system::error_code& ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self || self->generation_ != generation) return;
            self->expire();
        }));
}

void Exchange::attach(net::BoxedStream stream, http::H1Limits limits) {
    body_.reset();
    codec_ = std::make_unique<http::H1Client>(std::move(stream), limits);
    abort_ = [this] {
        if (codec_) codec_->close();
    };
}

void Exchange::drop_connection() noexcept {
    abort_ = nullptr;
    // The body reads through the codec's connection: it goes first.
    body_.reset();
    if (codec_) codec_->close();
    codec_.reset();
}

void Exchange::cancel() {
    ++generation_;
    timer_.cancel();
    expire();
}

void Exchange::expire() {
    expired_ = true;
    if (abort_) abort_();
}

void Exchange::finish() noexcept {
    ++generation_;
    timer_.cancel();
    drop_connection();
}

}  // namespace velder::httpclient::detail
