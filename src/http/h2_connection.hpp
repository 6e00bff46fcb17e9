#pragma once
// An HTTP/2 session driven over a byte stream: a read loop feeding the
// session and a write loop draining it, plus what the streams need to wait
// on. Everything of a connection (the session, its streams, the tasks that
// serve or send them) runs on one strand: the executor run() is awaited on.
//
//   auto conn = H2Connection::make(std::move(stream), H2Role::Server, settings);
//   conn->on_request([conn, strand](std::shared_ptr<H2Stream> s) {
//       spawn(strand, serve(conn, s));           // a task per stream (h2_stream.hpp)
//   });
//   auto ended = co_await conn->run();           // until the connection ends
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "http/h2_session.hpp"
#include "net/byte_stream.hpp"
#include "runtime/notify.hpp"

namespace velder::http {

// What waits on one stream: its reader and its writer, each on its own.
struct H2StreamSignals {
    runtime::Notify readable;
    runtime::Notify writable;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
public:
    static std::shared_ptr<H2Connection> make(net::BoxedStream stream, H2Role role, H2Settings settings);
    ~H2Connection();

    H2Session& session() noexcept { return session_; }

    // Server: called once per stream the peer opens, when its head arrived.
    void on_request(std::function<void(std::shared_ptr<H2Stream>)> handler);

    // Runs the connection until it ends: nothing when the peer or we ended
    // it in order, else why it failed. Every open stream then ends with
    // that fault.
    boost::asio::awaitable<tl::expected<void, std::string>> run();
    // Resolves once the peer's SETTINGS arrived (client: before the first
    // request goes out on a fresh connection), false when it ended first.
    boost::asio::awaitable<bool> ready();

    // The signals of a stream (made on first use, shared by every user of
    // the stream; they see every change).
    std::shared_ptr<H2StreamSignals> watch(const std::shared_ptr<H2Stream>& stream);
    // After a change to the session (data queued, consumed, a reset): sends
    // what it has.
    void flush();
    // GOAWAY, then the connection ends once that is written.
    void shutdown();
    // GOAWAY naming the last stream taken; the connection ends once those
    // have ended (H2Session::finish).
    void finish();
    void close() noexcept;
    bool ended() const noexcept { return ended_; }

    explicit H2Connection(net::BoxedStream stream, H2Role role, H2Settings settings);

private:
    boost::asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self);
    void end(const std::string& fault);

    net::BoxedStream stream_;
    H2Session session_;
    runtime::Notify wake_writer_;
    runtime::Notify progress_;
    bool ended_ = false;
    bool writer_done_ = false;
    bool writing_ = false;  // the write loop waits for the stream to take a batch
    bool writer_idle_ = false;  // the write loop waits for work (flush() wakes it)
    std::string write_fault_;  // a write failed: the connection ends once its reads have
    std::function<void(std::shared_ptr<H2Stream>)> on_request_;
    std::map<std::int32_t, std::weak_ptr<H2StreamSignals>> signals_;
};

}  // namespace velder::http
