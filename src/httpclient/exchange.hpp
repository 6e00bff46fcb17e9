#pragma once
// One request's run, from the first connection to the end of the final
// response body: its strand, its deadline and its current connection.
//
// Everything of an exchange runs on its strand, the deadline timer's handler
// too. When the time runs out the handler marks the exchange expired and
// calls the abort action of the phase in progress (abandon a resolution,
// close the socket), so every pending operation ends at once; the phase then
// sees expired() and reports a time-out.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/body.hpp"
#include "http/h1_codec.hpp"
#include "net/byte_stream.hpp"

namespace velder::httpclient::detail {

class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    using Clock = std::chrono::steady_clock;
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    Exchange(const boost::asio::any_io_executor& ex, std::optional<Clock::time_point> deadline);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    const Strand& strand() const noexcept { return strand_; }

    // The rest only on the strand.

    // Runs the timer until the total deadline or `limit`, whichever comes first.
    void arm(std::optional<Clock::time_point> limit = std::nullopt);
    bool expired() const noexcept { return expired_; }
    // What to abort when the time runs out; cleared with an empty function.
    void on_expiry(std::function<void()> abort) { abort_ = std::move(abort); }

    // The current connection, spoken to through the HTTP/1.1 codec.
    void attach(net::BoxedStream stream, http::H1Limits limits);
    http::H1Client* codec() const noexcept { return codec_.get(); }
    // The final response's body, still on the connection.
    std::optional<http::Body>& body() noexcept { return body_; }
    // Closes and drops the connection (before a redirect hop).
    void drop_connection() noexcept;

    // Done: stops the timer and closes the connection.
    void finish() noexcept;

    // The caller gave up: whatever is in progress ends as on expiry.
    void cancel();

private:
    // Marks the exchange out of time and aborts what is in progress.
    void expire();

    Strand strand_;
    boost::asio::steady_timer timer_;
    std::optional<Clock::time_point> deadline_;
    bool expired_ = false;
    unsigned generation_ = 0;
    std::function<void()> abort_;
    std::optional<http::Body> body_;
    std::unique_ptr<http::H1Client> codec_;
};

}  // namespace velder::httpclient::detail
