#include "httpclient/exchange.hpp"

#include <boost/asio/bind_executor.hpp>

#include "httpclient/response_reader.hpp"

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
            self->expired_ = true;
            if (self->abort_) self->abort_();
        }));
}

void Exchange::attach(std::unique_ptr<net::ByteStream> stream) {
    stream_ = std::move(stream);
    reader_.reset();
    abort_ = [this] {
        if (stream_) stream_->close();
    };
}

void Exchange::drop_connection() noexcept {
    abort_ = nullptr;
    reader_.reset();
    if (stream_) stream_->close();
    stream_.reset();
}

void Exchange::finish() noexcept {
    ++generation_;
    timer_.cancel();
    drop_connection();
}

}  // namespace velder::httpclient::detail
