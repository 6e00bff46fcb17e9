// Client and server TLS streams against each other over loopback, and the
// shared configurations they are made from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/fake_control_plane/test_pki.hpp"
#include "testing/block_on.hpp"
#include "tls/context.hpp"
#include "tls/stream.hpp"

namespace velder::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The DER chain and PKCS#8 DER key a server context takes, from PEM.
struct DerIdentity {
    std::vector<std::vector<std::uint8_t>> chain;
    std::vector<std::uint8_t> key;
};

DerIdentity to_der(const fakecp::TlsIdentity& identity) {
    DerIdentity out;
    auto read = net::read_pem_certificates(identity.certificate_chain_pem);
    for (auto& cert : read->certificates) {
        unsigned char* der = nullptr;
        const int n = i2d_X509(cert.get(), &der);
        out.chain.emplace_back(der, der + n);
        OPENSSL_free(der);
    }
    BioPtr bio(BIO_new_mem_buf(identity.private_key_pem.data(), static_cast<int>(identity.private_key_pem.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key.get()));
    unsigned char* der = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    out.key.assign(der, der + n);
    OPENSSL_free(der);
    return out;
}

struct Connected {
    net::BoxedStream client;
    net::BoxedStream server;
};

asio::awaitable<Connected> connected_pair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
    co_return Connected{net::box_tcp_stream(std::move(client)), net::box_tcp_stream(std::move(server))};
}

struct Handshakes {
    std::unique_ptr<TlsStream> client;
    std::unique_ptr<TlsStream> server;
    tl::expected<void, HandshakeError> client_result;
    tl::expected<void, HandshakeError> server_result;
};

asio::awaitable<tl::expected<void, HandshakeError>> shake(TlsStream* s) {
    auto r = co_await s->handshake();
    // A refused peer gets its alert; end the transport so the other side
    // does not wait for more.
    if (!r) s->close();
    co_return r;
}

asio::awaitable<Handshakes> handshake_both(std::shared_ptr<const ClientContext> client_ctx,
                                           std::shared_ptr<const ServerContext> server_ctx, PeerName peer) {
    auto pair = co_await connected_pair();
    Handshakes out;
    out.client = std::move(*client_stream(client_ctx, std::move(pair.client), peer));
    out.server = std::move(*server_stream(server_ctx, std::move(pair.server)));
    auto ex = co_await asio::this_coro::executor;
    auto [order, e1, client_r, e2, server_r] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, shake(out.client.get()), asio::deferred),
                                                         asio::co_spawn(ex, shake(out.server.get()), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    out.client_result = std::move(client_r);
    out.server_result = std::move(server_r);
    co_return out;
}

// The two results alone: the streams end with the coroutine, before the
// io_context that made their sockets.
struct Outcome {
    tl::expected<void, HandshakeError> client;
    tl::expected<void, HandshakeError> server;
};

asio::awaitable<Outcome> handshake_outcome(std::shared_ptr<const ClientContext> client_ctx,
                                           std::shared_ptr<const ServerContext> server_ctx, PeerName peer) {
    auto h = co_await handshake_both(std::move(client_ctx), std::move(server_ctx), std::move(peer));
    co_return Outcome{std::move(h.client_result), std::move(h.server_result)};
}

class TlsStreamTest : public ::testing::Test {
protected:
    TlsStreamTest() {
        auto identity = to_der(ca_.issue_server({.dns_names = {"svc.test"}, .ip_addresses = {"127.0.0.1"}}));
        server_ctx_ = *make_server_context(identity.chain, identity.key);
        client_ctx_ = *shared_client_context({.system_roots = false, .extra_root_pems = {ca_.certificate_pem()}});
    }

    fakecp::TestCa ca_;
    std::shared_ptr<const ServerContext> server_ctx_;
    std::shared_ptr<const ClientContext> client_ctx_;
};

TEST_F(TlsStreamTest, BothSidesExchangeDataAndSeeTheEnd) {
    testing::block_on([&]() -> asio::awaitable<void> {
        auto h = co_await handshake_both(client_ctx_, server_ctx_, {"svc.test", false});
        EXPECT_TRUE(h.client_result.has_value()) << h.client_result.error().message;
        EXPECT_TRUE(h.server_result.has_value()) << h.server_result.error().message;
        if (!h.client_result || !h.server_result) co_return;

        // Larger than one record each way.
        const std::string ping(40 * 1024, 'p');
        auto w = co_await h.client->write_all(asio::buffer(ping));
        EXPECT_FALSE(w.ec);
        std::string got;
        char buf[4096];
        while (got.size() < ping.size()) {
            auto r = co_await h.server->read_some(asio::buffer(buf));
            if (r.ec) break;
            got.append(buf, r.bytes);
        }
        EXPECT_EQ(got, ping);

        // close_notify and FIN: the client reads the rest, then eof.
        co_await h.server->write_all(asio::buffer(std::string("pong")));
        auto shut = co_await h.server->shutdown_write();
        EXPECT_FALSE(shut);
        got.clear();
        net::IoResult r;
        for (;;) {
            r = co_await h.client->read_some(asio::buffer(buf));
            if (r.ec) break;
            got.append(buf, r.bytes);
        }
        EXPECT_EQ(got, "pong");
        EXPECT_EQ(r.ec, asio::error::eof);
        // The end came behind the close_notify: nothing is left to read.
        const auto end = h.client->peer_end_now();
        EXPECT_TRUE(end.has_value());
        if (end) {
            EXPECT_FALSE(end->reset);
            EXPECT_EQ(end->unread, 0u);
            EXPECT_FALSE(end->unread_is_data);
        }

        // A peer that drops the connection without close_notify: eof too.
        h.client->close();
        auto dropped = co_await h.server->read_some(asio::buffer(buf));
        EXPECT_EQ(dropped.ec, asio::error::eof);
    }());
}

TEST_F(TlsStreamTest, ThePeerNameIsChecked) {
    struct Case {
        PeerName peer;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {{"svc.test", false}, true},
        {{"other.test", false}, false},
        {{"127.0.0.1", true}, true},
        {{"127.0.0.2", true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer.name);
        auto h = testing::block_on(handshake_outcome(client_ctx_, server_ctx_, c.peer));
        EXPECT_EQ(h.client.has_value(), c.accepted);
        if (!c.accepted && !h.client) {
            EXPECT_EQ(h.client.error().verify_result, c.peer.is_ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
            EXPECT_FALSE(h.server.has_value());
        }
    }
}

TEST_F(TlsStreamTest, AnUntrustedServerIsRefused) {
    auto no_roots = *shared_client_context({.system_roots = false});
    auto h = testing::block_on(handshake_outcome(no_roots, server_ctx_, {"svc.test", false}));
    ASSERT_FALSE(h.client.has_value());
    EXPECT_EQ(h.client.error().verify_result, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
}

// close() from another coroutine ends a read waiting for a silent peer and a
// write stuck behind a peer that never reads, both with an error (a time
// limit on the stream relies on it).
TEST_F(TlsStreamTest, CloseEndsPendingReadAndWrite) {
    testing::block_on([&]() -> asio::awaitable<void> {
        auto h = co_await handshake_both(client_ctx_, server_ctx_, {"svc.test", false});
        EXPECT_TRUE(h.client_result && h.server_result);
        if (!h.client_result || !h.server_result) co_return;
        TlsStream* client = h.client.get();
        auto ex = co_await asio::this_coro::executor;
        auto reading = [client]() -> asio::awaitable<net::IoResult> {
            char buf[64];
            co_return co_await client->read_some(asio::buffer(buf));
        };
        auto writing = [client]() -> asio::awaitable<net::IoResult> {
            const std::vector<char> big(32 * 1024 * 1024, 'x');  // more than the socket buffers take
            co_return co_await client->write_all(asio::buffer(big));
        };
        // Runs after both have started and wait (one thread, in order).
        auto closing = [client, ex]() -> asio::awaitable<void> {
            for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
            client->close();
        };
        auto [order, e1, read, e2, write, e3] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, reading(), asio::deferred),
                                                             asio::co_spawn(ex, writing(), asio::deferred),
                                                             asio::co_spawn(ex, closing(), asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        EXPECT_FALSE(e1 || e2 || e3);
        EXPECT_TRUE(read.ec) << "read ended by the close";
        EXPECT_TRUE(write.ec) << "write ended by the close";
        EXPECT_EQ(write.bytes, 0u);
    }());
}

// A write the peer is not reading yet holds its records in flight; the
// same side still reads what the peer sends meanwhile (its read never waits
// behind that write), and once the peer reads, every byte of both of the
// client's writes arrives in order.
TEST_F(TlsStreamTest, AReadGoesOnWhileALargeWriteWaitsForThePeer) {
    testing::block_on([&]() -> asio::awaitable<void> {
        auto h = co_await handshake_both(client_ctx_, server_ctx_, {"svc.test", false});
        EXPECT_TRUE(h.client_result && h.server_result);
        if (!h.client_result || !h.server_result) co_return;
        TlsStream* client = h.client.get();
        TlsStream* server = h.server.get();
        auto ex = co_await asio::this_coro::executor;
        std::string big(24 * 1024 * 1024 + 5, '\0');  // more than the socket buffers take
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
        const std::string tail = "and the last words";
        bool got_hello = false;
        auto writing = [&]() -> asio::awaitable<void> {
            auto w = co_await client->write_all(asio::buffer(big));
            EXPECT_FALSE(w.ec);
            EXPECT_TRUE(got_hello) << "the write finished only once the server read, after its hello was read";
            w = co_await client->write_all(asio::buffer(tail));
            EXPECT_FALSE(w.ec);
        };
        auto reading = [&]() -> asio::awaitable<void> {
            char buf[64];
            auto r = co_await client->read_some(asio::buffer(buf));
            EXPECT_FALSE(r.ec);
            EXPECT_EQ(std::string(buf, r.bytes), "hello");
            got_hello = true;
        };
        auto serving = [&]() -> asio::awaitable<void> {
            // Not reading: the client's write fills the socket buffers first.
            for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);
            co_await server->write_all(asio::buffer(std::string("hello")));
            while (!got_hello) co_await asio::post(ex, asio::use_awaitable);
            std::string got;
            got.reserve(big.size() + tail.size());
            std::vector<char> buf(64 * 1024);
            while (got.size() < big.size() + tail.size()) {
                auto r = co_await server->read_some(asio::buffer(buf));
                if (r.ec) break;
                got.append(buf.data(), r.bytes);
            }
            EXPECT_TRUE(got == big + tail) << got.size() << " bytes of " << big.size() + tail.size();
        };
        auto [order, e1, e2, e3] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, writing(), asio::deferred),
                                                             asio::co_spawn(ex, reading(), asio::deferred),
                                                             asio::co_spawn(ex, serving(), asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        EXPECT_FALSE(e1 || e2 || e3);
    }());
}

// A TCP stream whose writes that never wait take at most `take_now` bytes:
// a socket whose send buffer is nearly full.
class StingyStream final : public net::ByteStream {
public:
    StingyStream(net::BoxedStream inner, std::shared_ptr<std::size_t> take_now)
        : inner_(std::move(inner)), take_now_(std::move(take_now)) {}

    asio::awaitable<net::IoResult> read_some(asio::mutable_buffer b) override { return inner_->read_some(b); }
    net::IoResult try_read_some(asio::mutable_buffer b) override { return inner_->try_read_some(b); }
    asio::awaitable<net::IoResult> write_all(asio::const_buffer b) override { return inner_->write_all(b); }
    net::IoResult try_write_some(asio::const_buffer b) override {
        if (*take_now_ == 0) return net::IoResult{asio::error::would_block, 0};
        return inner_->try_write_some(asio::buffer(b.data(), std::min(b.size(), *take_now_)));
    }
    asio::awaitable<boost::system::error_code> shutdown_write() override { return inner_->shutdown_write(); }
    void close() noexcept override { inner_->close(); }

private:
    net::BoxedStream inner_;
    std::shared_ptr<std::size_t> take_now_;
};

// Writes of one record go to the transport as they are made, larger ones
// through the stream's buffer: whatever part of a record the transport
// takes at once, and whatever the size of each write, the peer reads every
// write whole and in order.
TEST_F(TlsStreamTest, WritesArriveWholeInOrderWhateverTheTransportTakesAtOnce) {
    testing::block_on([&]() -> asio::awaitable<void> {
        auto pair = co_await connected_pair();
        auto take_now = std::make_shared<std::size_t>(SIZE_MAX);
        auto client = std::move(*client_stream(
            client_ctx_, std::make_unique<StingyStream>(std::move(pair.client), take_now), {"svc.test", false}));
        auto server = std::move(*server_stream(server_ctx_, std::move(pair.server)));
        auto ex = co_await asio::this_coro::executor;
        auto [order0, e0, client_r, e1, server_r] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, shake(client.get()), asio::deferred),
                                                             asio::co_spawn(ex, shake(server.get()), asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        EXPECT_TRUE(client_r && server_r);
        if (!client_r || !server_r) co_return;

        std::string sent;
        const std::size_t takes[] = {SIZE_MAX, 0, 100, 1, SIZE_MAX, 7000};
        const std::size_t sizes[] = {3000, 16 * 1024, 40 * 1024 + 3, 1, 16 * 1024 + 1, 500};
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            *take_now = takes[i];
            std::string piece(sizes[i], '\0');
            for (std::size_t j = 0; j < piece.size(); ++j) piece[j] = static_cast<char>('a' + (i * 7 + j) % 26);
            auto w = co_await client->write_all(asio::buffer(piece));
            EXPECT_FALSE(w.ec) << "write " << i;
            EXPECT_EQ(w.bytes, piece.size());
            sent += piece;
        }
        std::string got;
        std::vector<char> buf(16 * 1024);
        while (got.size() < sent.size()) {
            auto r = co_await server->read_some(asio::buffer(buf));
            if (r.ec) break;
            got.append(buf.data(), r.bytes);
        }
        EXPECT_TRUE(got == sent) << got.size() << " bytes of " << sent.size();
    }());
}

// A write in parts (a frame header, the data it frames, an empty part, ...)
// reaches the peer as their bytes one after another, after the writes
// before it and before those after it.
TEST_F(TlsStreamTest, AWriteInPartsArrivesAsItsPartsInOrder) {
    testing::block_on([&]() -> asio::awaitable<void> {
        auto h = co_await handshake_both(client_ctx_, server_ctx_, {"svc.test", false});
        EXPECT_TRUE(h.client_result && h.server_result);
        if (!h.client_result || !h.server_result) co_return;
        std::vector<std::string> texts;
        for (const std::size_t n : {std::size_t{9}, std::size_t{20000}, std::size_t{0}, std::size_t{5},
                                    std::size_t{40000}, std::size_t{16384}}) {
            std::string t(n, '\0');
            for (std::size_t j = 0; j < n; ++j) t[j] = static_cast<char>('A' + (texts.size() * 5 + j) % 26);
            texts.push_back(std::move(t));
        }
        std::vector<asio::const_buffer> parts;
        std::string expected = "before;";
        for (const auto& t : texts) {
            parts.push_back(asio::buffer(t));
            expected += t;
        }
        expected += ";after";
        EXPECT_FALSE((co_await h.client->write_all(asio::buffer(std::string("before;")))).ec);
        const auto w = co_await h.client->write_all_parts(parts);
        EXPECT_FALSE(w.ec);
        EXPECT_EQ(w.bytes, expected.size() - 13);
        EXPECT_FALSE((co_await h.client->write_all(asio::buffer(std::string(";after")))).ec);
        std::string got;
        std::vector<char> buf(16 * 1024);
        while (got.size() < expected.size()) {
            auto r = co_await h.server->read_some(asio::buffer(buf));
            if (r.ec) break;
            got.append(buf.data(), r.bytes);
        }
        EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
    }());
}

TEST(TlsContext, ClientContextsAreSharedPerOptionsAndRoots) {
    fakecp::TestCa ca;
    auto a = shared_client_context({});
    auto b = shared_client_context({});
    auto h2 = shared_client_context({.offer_h2 = true});
    auto extra = shared_client_context({.extra_root_pems = {ca.certificate_pem()}});
    auto extra_twice = shared_client_context({.extra_root_pems = {ca.certificate_pem(), ca.certificate_pem()}});
    ASSERT_TRUE(a && b && h2 && extra && extra_twice);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_NE(a->get(), h2->get());
    EXPECT_NE(a->get(), extra->get());
    EXPECT_EQ(extra->get(), extra_twice->get());
}

TEST(TlsContext, RootTextsWithoutAGoodCertificateAreRefused) {
    auto none = shared_client_context({.extra_root_pems = {"not a certificate"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ContextError::Kind::NoCertificate);
    EXPECT_EQ(none.error().reason, "no start line");
    fakecp::TestCa ca;
    auto damaged = shared_client_context(
        {.extra_root_pems = {ca.certificate_pem() + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}});
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind, ContextError::Kind::DamagedCertificate);
}

TEST(TlsContext, AServerIdentityMustHoldAChainAndItsKey) {
    fakecp::TestCa ca;
    auto one = to_der(ca.issue_server({.dns_names = {"a.test"}}));
    auto other = to_der(ca.issue_server({.dns_names = {"b.test"}}));
    EXPECT_TRUE(make_server_context(one.chain, one.key));
    auto empty = make_server_context({}, one.key);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, ContextError::Kind::InvalidIdentity);
    auto mismatched = make_server_context(one.chain, other.key);
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().kind, ContextError::Kind::InvalidIdentity);
    auto garbage = make_server_context({{1, 2, 3}}, one.key);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind, ContextError::Kind::InvalidIdentity);
}

}  // namespace
}  // namespace velder::tls
