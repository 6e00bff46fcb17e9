#include "grpc/connection.hpp"

#include <array>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/x509.h>

#include "net/byte_stream.hpp"
#include "tls/context.hpp"
#include "tls/stream.hpp"

namespace velder::grpc::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteBatchBytes = 256 * 1024;

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

std::string roots_error_text(const tls::ContextError& e) {
    using Kind = tls::ContextError::Kind;
    switch (e.kind) {
        case Kind::NoCertificate:
            return "no PEM certificate found";
        case Kind::DamagedCertificate:
            return e.reason.empty() ? "damaged PEM certificate" : e.reason;
        case Kind::SystemRoots:
            return "cannot load the system root certificates: " + e.reason;
        case Kind::Setup:
        case Kind::AddRoot:
        case Kind::InvalidIdentity:
            break;
    }
    return e.reason;
}

std::string authority_of(const ConnectSpec& spec) {
    const bool v6 = spec.host.find(':') != std::string::npos;
    return (v6 ? "[" + spec.host + "]" : spec.host) + ":" + std::to_string(spec.port);
}

}  // namespace

struct Connection::Impl {
    Impl(asio::any_io_executor ex, ConnectSpec s)
        : strand(ex), spec(std::move(s)), tcp_socket(ex), resolver(ex), progress(ex), watchdog(ex) {}

    asio::any_io_executor strand;
    ConnectSpec spec;
    tcp::socket tcp_socket;
    std::unique_ptr<tls::TlsStream> tls;
    tcp::resolver resolver;
    asio::steady_timer progress;  // cancelled when the read loop made progress (opening)
    asio::steady_timer watchdog;  // bounds the opening phases
    bool watchdog_fired = false;
    // Counts arms and disarms: a completion already queued when its phase
    // ended (cancel() cannot take it back) finds another number and does
    // nothing.
    std::uint64_t watchdog_phase = 0;

    H2Session session;
    std::function<void()> on_unusable;
    std::string out;
    std::vector<http::H2OutputPiece> pieces;  // of `out`, written in their places
    std::vector<asio::const_buffer> parts;    // `out` and its pieces in order
    bool writing = false;
    bool dead = false;
    bool closing = false;
    std::shared_ptr<const TransportError> failure;

    void close_socket() {
        boost::system::error_code ignored;
        resolver.cancel();
        if (tls) {
            tls->close();
        } else {
            tcp_socket.close(ignored);
        }
    }

    void unusable() {
        if (auto f = std::move(on_unusable)) f();
        on_unusable = nullptr;
    }

    void fail(TransportError error) {
        if (dead) return;
        dead = true;
        unusable();
        failure = std::make_shared<const TransportError>(std::move(error));
        Status status(StatusCode::Unavailable, "connection lost: " + base::format_error_chain(*failure));
        status.with_source(failure);
        session.fail_all(status);
        close_socket();
        progress.cancel();
    }

    // `owner` is the connection that holds this Impl: the completion may run
    // after a failed opening has let it go.
    void arm_watchdog(const std::shared_ptr<Connection>& owner, std::chrono::milliseconds limit) {
        watchdog_fired = false;
        const std::uint64_t phase = ++watchdog_phase;
        watchdog.expires_after(limit);
        watchdog.async_wait([weak = std::weak_ptr<Connection>(owner), this, phase](boost::system::error_code ec) {
            const auto alive = weak.lock();
            if (ec || !alive || phase != watchdog_phase) return;
            // The server's SETTINGS arrived before the time ran out; the
            // opening coroutine has yet to see them.
            if (session.settings_received()) return;
            watchdog_fired = true;
            close_socket();
            progress.cancel();
        });
    }

    void disarm_watchdog() {
        ++watchdog_phase;
        watchdog.cancel();
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

namespace {

// `im` is `self`'s own state: the loops hold `self`, so it lives as long as they do.
asio::awaitable<void> read_loop(std::shared_ptr<Connection> self, Connection::Impl& im);
asio::awaitable<void> write_loop(std::shared_ptr<Connection> self, Connection::Impl& im);
void finish_closing_if_idle(const std::shared_ptr<Connection>& self, Connection::Impl& im);

// A loop only for output there is: most reads (a response's HEADERS and
// DATA, trailers) leave nothing to answer, and each loop is a coroutine.
void start_writing(const std::shared_ptr<Connection>& self, Connection::Impl& im) {
    if (im.writing || im.dead || !im.tls || !im.session.wants_write()) return;
    im.writing = true;
    asio::co_spawn(im.strand, write_loop(self, im), [](std::exception_ptr) {});
}

asio::awaitable<void> read_loop(std::shared_ptr<Connection> self, Connection::Impl& im) {
    std::array<char, 16 * 1024> buf;
    try {
        while (!im.dead) {
            const net::IoResult r = co_await im.tls->read_some(asio::buffer(buf));
            const auto& ec = r.ec;
            const std::size_t n = r.bytes;
            if (im.dead) break;
            if (ec) {
                if (ec == asio::error::eof) {
                    im.fail(TransportError(TransportErrorKind::Closed, "the server closed the connection"));
                } else {
                    im.fail(TransportError(TransportErrorKind::Closed, "the connection failed", text_cause(ec.message())));
                }
                break;
            }
            if (auto r = im.session.receive(std::string_view(buf.data(), n)); !r) {
                im.fail(TransportError(TransportErrorKind::Http2, "HTTP/2 protocol error", text_cause(r.error())));
                break;
            }
            im.progress.cancel();
            if (!im.session.can_open_stream()) im.unusable();  // GOAWAY
            start_writing(self, im);
            finish_closing_if_idle(self, im);
            if (!im.session.wants_read() && !im.session.wants_write()) {
                im.fail(TransportError(TransportErrorKind::Closed, "the HTTP/2 session has ended"));
                break;
            }
        }
    } catch (const std::exception& e) {
        im.fail(TransportError(TransportErrorKind::Closed, "the connection failed", text_cause(e.what())));
    }
}

asio::awaitable<void> write_loop(std::shared_ptr<Connection> self, Connection::Impl& im) {
    try {
        while (!im.dead) {
            im.out.clear();
            im.pieces.clear();  // written: their bytes are let go of
            if (auto r = im.session.take_output(im.out, kWriteBatchBytes, im.pieces); !r) {
                im.fail(TransportError(TransportErrorKind::Http2, "HTTP/2 protocol error", text_cause(r.error())));
                break;
            }
            if (im.out.empty() && im.pieces.empty()) break;
            net::IoResult w;
            if (im.pieces.empty()) {
                w = co_await im.tls->write_all(asio::buffer(im.out));
            } else {
                im.parts.clear();
                std::size_t at = 0;
                for (const http::H2OutputPiece& p : im.pieces) {
                    if (p.at > at) im.parts.push_back(asio::buffer(im.out.data() + at, p.at - at));
                    im.parts.push_back(asio::buffer(p.bytes.data(), p.bytes.size()));
                    at = p.at;
                }
                if (im.out.size() > at) im.parts.push_back(asio::buffer(im.out.data() + at, im.out.size() - at));
                w = co_await im.tls->write_all_parts(im.parts);
            }
            if (w.ec) {
                im.fail(TransportError(TransportErrorKind::Closed, "the connection failed", text_cause(w.ec.message())));
                break;
            }
        }
    } catch (const std::exception& e) {
        im.fail(TransportError(TransportErrorKind::Closed, "the connection failed", text_cause(e.what())));
    }
    im.pieces.clear();
    im.parts.clear();
    im.writing = false;
    if (im.closing && !im.dead) {
        if (im.session.terminated() && !im.session.wants_write()) {
            im.fail(TransportError(TransportErrorKind::Closed, "the channel was closed"));
        } else {
            finish_closing_if_idle(self, im);
        }
    }
}

// A closing connection lets its open calls finish, then says GOAWAY and
// closes the socket once that is written.
void finish_closing_if_idle(const std::shared_ptr<Connection>& self, Connection::Impl& im) {
    if (!im.closing || im.dead || im.session.terminated() || im.session.open_streams() != 0) return;
    im.session.terminate();
    start_writing(self, im);
}

}  // namespace

asio::awaitable<tl::expected<std::shared_ptr<Connection>, TransportError>> Connection::open(
    asio::any_io_executor strand, ConnectSpec spec) {
    using Result = tl::expected<std::shared_ptr<Connection>, TransportError>;
    const std::string authority = authority_of(spec);
    auto conn = std::make_shared<Connection>(std::make_unique<Impl>(strand, std::move(spec)));
    Impl& im = *conn->impl_;
    struct Disarm {
        Impl& im;
        ~Disarm() { im.disarm_watchdog(); }
    } disarm{im};
    auto error = [&](TransportErrorKind kind, std::string text, std::string cause) {
        return Result(tl::make_unexpected(TransportError(kind, std::move(text), text_cause(std::move(cause)))));
    };

    auto ctx = tls::shared_client_context(
        {.system_roots = im.spec.use_system_roots, .offer_h2 = true, .extra_root_pems = im.spec.extra_root_pems});
    if (!ctx) {
        co_return error(TransportErrorKind::TrustedRoots, "cannot set up the trusted root certificates",
                        roots_error_text(ctx.error()));
    }

    // Name resolution and TCP, within the connect time-out.
    im.arm_watchdog(conn, im.spec.connect_timeout);
    std::vector<tcp::endpoint> endpoints;
    const std::string& dial = im.spec.dial_address ? *im.spec.dial_address : im.spec.host;
    if (im.spec.dial_address || im.spec.host_is_ip) {
        boost::system::error_code ec;
        auto address = asio::ip::make_address(dial, ec);
        if (ec) co_return error(TransportErrorKind::InvalidEndpoint, "invalid address \"" + dial + "\"", ec.message());
        endpoints.emplace_back(address, im.spec.port);
    } else {
        const std::string service = std::to_string(im.spec.port);
        auto [ec, results] = co_await im.resolver.async_resolve(dial, service, use_tuple);
        if (im.watchdog_fired) {
            co_return error(TransportErrorKind::Timeout, "cannot resolve the host name \"" + dial + "\"",
                            "timed out after " + duration_text(im.spec.connect_timeout));
        }
        if (ec) co_return error(TransportErrorKind::Resolve, "cannot resolve the host name \"" + dial + "\"", ec.message());
        for (const auto& r : results) endpoints.push_back(r.endpoint());
        if (endpoints.empty()) {
            co_return error(TransportErrorKind::Resolve, "cannot resolve the host name \"" + dial + "\"",
                            "no address found");
        }
    }
    boost::system::error_code last;
    bool connected = false;
    for (const auto& ep : endpoints) {
        if (im.watchdog_fired) break;
        boost::system::error_code ignored;
        im.tcp_socket.close(ignored);
        auto [ec] = co_await im.tcp_socket.async_connect(ep, use_tuple);
        if (!ec && !im.watchdog_fired) {
            connected = true;
            break;
        }
        last = ec;
    }
    if (!connected) {
        if (im.watchdog_fired) {
            co_return error(TransportErrorKind::Timeout, "cannot connect to " + authority,
                            "timed out after " + duration_text(im.spec.connect_timeout));
        }
        co_return error(TransportErrorKind::Connect, "cannot connect to " + authority, last.message());
    }
    im.tcp_socket.set_option(tcp::no_delay(true), last);

    // TLS with ALPN h2, then the HTTP/2 preface, within the handshake time-out.
    im.arm_watchdog(conn, im.spec.handshake_timeout);
    auto made = tls::client_stream(*ctx, net::box_tcp_stream(std::move(im.tcp_socket)),
                                   tls::PeerName{im.spec.host, im.spec.host_is_ip});
    if (!made) {
        co_return error(TransportErrorKind::Tls, "TLS handshake with " + authority + " failed",
                        made.error().bad_name ? "cannot check the server name \"" + im.spec.host + "\""
                                              : made.error().reason);
    }
    im.tls = std::move(*made);
    {
        auto shaken = co_await im.tls->handshake();
        if (im.watchdog_fired) {
            co_return error(TransportErrorKind::Timeout, "TLS handshake with " + authority + " failed",
                            "timed out after " + duration_text(im.spec.handshake_timeout));
        }
        if (!shaken) {
            const auto& e = shaken.error();
            std::string cause = e.verify_result != X509_V_OK
                                    ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(e.verify_result)
                                : e.closed ? std::string("the server closed the connection during the handshake")
                                : e.ec     ? e.ec.message()
                                           : e.message;
            co_return error(TransportErrorKind::Tls, "TLS handshake with " + authority + " failed", std::move(cause));
        }
    }
    if (im.tls->alpn_protocol() != "h2") {
        co_return error(TransportErrorKind::Http2, "HTTP/2 with " + authority + " failed",
                        "the server did not select the application protocol h2 (ALPN)");
    }

    if (auto started = im.session.start(); !started) {
        co_return error(TransportErrorKind::Http2, "HTTP/2 with " + authority + " failed", started.error());
    }
    asio::co_spawn(strand, read_loop(conn, im), [](std::exception_ptr) {});
    start_writing(conn, im);
    while (!im.session.settings_received() && !im.dead && !im.watchdog_fired) {
        im.progress.expires_at(asio::steady_timer::time_point::max());
        co_await im.progress.async_wait(use_tuple);
    }
    if (im.watchdog_fired && !im.session.settings_received()) {
        im.fail(TransportError(TransportErrorKind::Timeout, "HTTP/2 handshake timed out"));
        co_return error(TransportErrorKind::Timeout, "HTTP/2 with " + authority + " failed",
                        "no SETTINGS from the server within " + duration_text(im.spec.handshake_timeout));
    }
    if (im.dead) {
        co_return tl::make_unexpected(
            TransportError(TransportErrorKind::Http2, "HTTP/2 with " + authority + " failed", im.failure));
    }
    co_return conn;
}

bool Connection::usable() const { return !impl_->dead && !impl_->closing && impl_->session.can_open_stream(); }

std::shared_ptr<const TransportError> Connection::failure() const {
    if (impl_->failure) return impl_->failure;
    if (impl_->closing) return std::make_shared<const TransportError>(TransportErrorKind::Closed, "the channel was closed");
    if (!impl_->session.can_open_stream()) {
        return std::make_shared<const TransportError>(TransportErrorKind::Closed,
                                                      "the server no longer accepts calls on this connection (GOAWAY)");
    }
    return nullptr;
}

tl::expected<std::shared_ptr<H2Stream>, Status> Connection::start_stream(const http::HeaderList& fields,
                                                                         std::shared_ptr<const std::string> body) {
    if (!usable()) {
        auto why = failure();
        Status status(StatusCode::Unavailable,
                      "connection lost: " + (why ? base::format_error_chain(*why) : std::string("closed")));
        status.with_source(why);
        return tl::make_unexpected(std::move(status));
    }
    auto stream = std::make_shared<H2Stream>();
    stream->request_body = std::move(body);
    if (auto id = impl_->session.submit(stream, fields); !id) {
        return tl::make_unexpected(Status(StatusCode::Internal, "cannot open an HTTP/2 stream: " + id.error()));
    }
    start_writing(shared_from_this(), *impl_);
    return stream;
}

void Connection::reset(H2Stream& stream, std::uint32_t error_code) {
    if (impl_->dead) return;
    impl_->session.reset(stream, error_code);
    start_writing(shared_from_this(), *impl_);
}

void Connection::consume(const H2Stream& stream, std::size_t bytes) {
    if (impl_->dead) return;
    impl_->session.consume(stream, bytes);
    start_writing(shared_from_this(), *impl_);
}

void Connection::set_on_unusable(std::function<void()> f) { impl_->on_unusable = std::move(f); }

void Connection::shutdown() {
    if (impl_->dead || impl_->closing) return;
    impl_->closing = true;
    impl_->unusable();
    finish_closing_if_idle(shared_from_this(), *impl_);
}

}  // namespace velder::grpc::detail
