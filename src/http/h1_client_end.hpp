#pragma once
// What a client's end of sending means for the exchange under way on its
// connection, decided in this one place, once, from what the client had
// when it ended:
//
// - A reset is always a leave.
// - An end with bytes of its requests still unread (the rest of a body, a
//   request behind, here or in the TLS layer's buffers) is a half-close,
//   unless it cut the body short (fewer bytes than the body still needs: a
//   leave that resets).
// - An end after the answer began is a leave.
// - An end before the answer, within kWithTheRequest of the request's last
//   bytes, is a half-close: the client sent its request whole and waits for
//   the answer however it streams and pauses (socat, nc -N). Later, it is a
//   leave.
//
// A half-close stays one for the rest of the connection, until a reset;
// acknowledgements of what is written to the client never change it. The
// end is seen as it comes, by the context's set of watched sockets (no
// descriptor of its own, no CPU while the client sends or waits), or at the
// latest as an answer that streams begins. The judge never reads: the
// connection's one reader keeps its bytes.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "net/byte_stream.hpp"
#include "runtime/notify.hpp"

namespace velder::http::detail {

class Wire;

class ClientEnd : public std::enable_shared_from_this<ClientEnd> {
public:
    // How long after the request's last bytes an end still came with them.
    static constexpr std::chrono::milliseconds kWithTheRequest{500};

    explicit ClientEnd(std::shared_ptr<Wire> wire) noexcept : wire_(std::move(wire)) {}

    // Watches the client's connection from now on. `on_leave(reset)` runs
    // once, on the connection's executor, when the client leaves while an
    // exchange is under way (`reset`: the server's connection is reset,
    // as the request or its body did not go out whole).
    void watch(std::function<void(bool reset)> on_leave);
    // Done with the connection (closed, or taken for a tunnel).
    void stop() noexcept;

    // A request was read: its exchange is under way.
    void exchange_begins() noexcept {
        in_exchange_ = true;
        answer_begun_ = false;
    }
    // Its answer's first bytes are about to be written; `look`: the answer
    // streams, so the client's end, if it came already, is judged first.
    void answer_begins(bool look);
    void exchange_ends() noexcept { in_exchange_ = false; }

    bool left() const noexcept { return verdict_ == Verdict::left; }
    bool half_closed() const noexcept { return verdict_ == Verdict::half_close; }
    // Ends once the client has left (at once where it has).
    boost::asio::awaitable<void> wait_left();

private:
    enum class Verdict { none, half_close, left };
    void look();
    void judge(const net::PeerEnd& end);
    void leave(bool reset);

    std::shared_ptr<Wire> wire_;
    std::function<void(bool)> on_leave_;
    bool watching_ = false;
    bool in_exchange_ = false;
    bool answer_begun_ = false;
    Verdict verdict_ = Verdict::none;
    runtime::Notify left_signal_;
};

}  // namespace velder::http::detail
