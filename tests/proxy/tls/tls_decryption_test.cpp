// The tunnel's TLS server against real clients (curl, openssl s_client) over
// loopback, with a chain issued for the agent's own signing request.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/tls/cert_test_signer.hpp"
#include "proxy/tls/cert_chain_fetching.hpp"
#include "proxy/tls/tls_decryption.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/fake_control_plane/process.hpp"
#include "support/fake_control_plane/temp_folder.hpp"
#include "testing/mock_control_plane_client.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using velder::testing::CertificateOutcome;

struct Served {
    std::optional<TlsIoError> error;
    std::string request;  // what the client sent, decrypted
};

// Reads one HTTP request (headers and a Content-Length body) and answers it.
asio::awaitable<std::string> answer_http(net::ByteStream& s) {
    std::string in;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
        net::IoResult r = co_await s.read_some(asio::buffer(buf));
        if (r.ec) break;
        in.append(buf, r.bytes);
        const auto end = in.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
            const auto cl = in.find("Content-Length: ");
            want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16)));
        }
    }
    const std::string body = "got " + std::to_string(in.size() - (in.find("\r\n\r\n") + 4));
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    co_await s.write_all(asio::buffer(reply));
    co_await s.shutdown_write();
    co_return in;
}

class TlsDecryptionTest : public ::testing::Test {
protected:
    TlsDecryptionTest() {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        ca_file_ = folder_.write("ca.pem", ca_.ca_pem());
    }

    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

    // A pair for `host`, issued through the command layer seam for its CSR.
    TlsDecryptionKeyPair issue(const std::string& host) {
        auto cp = std::make_shared<velder::testing::MockControlPlaneClient>();
        cp->expect_get_certificate().once().will(
            [&](std::string, std::string, std::string, std::string csr) -> CertificateOutcome { return ca_.sign_for(csr); });
        auto request = directive::new_directive_request(net::SocketAddress{net::Ipv4Address{127, 0, 0, 1}, 1}, host,
                                                        443, "TCP", 8000);
        auto pair = runtime::block_on(rt_, create_key_pair_and_cert_chain(host, cp, request));
        EXPECT_TRUE(pair);
        return *pair;
    }

    // Accepts one connection, runs the handshake, and serves one request.
    Served serve(const TlsDecryptionKeyPair& pair, std::vector<std::string> client_argv) {
        auto client = std::async(std::launch::async, [argv = std::move(client_argv)] {
            return fakecp::run_process(argv, std::chrono::seconds(20));
        });
        Served served = runtime::block_on(rt_, [&]() -> asio::awaitable<Served> {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            Served out;
            if (ec) co_return out;
            TlsDecryptor tls;
            auto plain = co_await tls.try_decrypt_stream(net::box_tcp_stream(std::move(socket)), pair.cert_chain,
                                                         pair.private_key);
            if (!plain) {
                out.error = plain.error();
                co_return out;
            }
            out.request = co_await answer_http(**plain);
            co_return out;
        }());
        client_ = client.get();
        return served;
    }

    runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2}};
    tcp::acceptor acceptor_{rt_.executor()};
    test::CsrSigningCa ca_;
    fakecp::TempFolder folder_{"velder-tls-test"};
    std::filesystem::path ca_file_;
    fakecp::ProcessResult client_;
};

TEST_F(TlsDecryptionTest, CurlTrustingTheIssuerTalksHttpThroughTheDecryptedStream) {
    auto pair = issue("api.example.com");
    const std::string body(100 * 1024, 'x');  // many TLS records each way
    const auto body_file = folder_.write("body", body);
    auto served = serve(pair, {"curl", "-sS", "--max-time", "15", "--cacert", ca_file_.string(), "--resolve",
                               "api.example.com:" + port() + ":127.0.0.1", "--data-binary", "@" + body_file.string(),
                               "https://api.example.com:" + port() + "/upload"});
    ASSERT_FALSE(served.error) << served.error->display();
    EXPECT_EQ(client_.exit_code, 0) << client_.err;
    EXPECT_EQ(client_.out, "got " + std::to_string(body.size()));
    // No ALPN offered back: curl falls back to HTTP/1.1.
    EXPECT_TRUE(served.request.starts_with("POST /upload HTTP/1.1\r\n")) << served.request.substr(0, 80);
}

TEST_F(TlsDecryptionTest, SameCertificateWhateverServerNameIsAskedOnTls12And13) {
    auto pair = issue("api.example.com");
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        auto served = serve(pair, {"openssl", "s_client", version, "-connect", "127.0.0.1:" + port(), "-servername",
                                   "other.example", "-CAfile", ca_file_.string()});
        ASSERT_FALSE(served.error) << version << ": " << served.error->display();
        EXPECT_NE(client_.out.find("subject=CN = api.example.com"), std::string::npos) << client_.out;
        EXPECT_NE(client_.out.find("Verify return code: 0 (ok)"), std::string::npos) << client_.out;
        EXPECT_NE(client_.out.find(std::string("New, TLSv1.") + version[6] + ", Cipher is"),
                  std::string::npos)
            << client_.out;
    }
}

TEST_F(TlsDecryptionTest, ClientThatRejectsTheCertificateFailsTheHandshake) {
    auto pair = issue("api.example.com");
    // The system roots do not know the test CA.
    auto served = serve(pair, {"curl", "-sS", "--max-time", "15", "--resolve", "api.example.com:" + port() + ":127.0.0.1",
                               "https://api.example.com:" + port() + "/"});
    ASSERT_TRUE(served.error);
    EXPECT_EQ(served.error->kind(), TlsIoError::Kind::Handshake);
    EXPECT_NE(served.error->display().find("unknown ca"), std::string::npos) << served.error->display();
    EXPECT_NE(client_.exit_code, 0);
}

// A client that never sends its ClientHello: the handshake waits until its
// caller's time limit stops it, and the limit reports that as its own (an
// empty result), not as a failed handshake.
TEST_F(TlsDecryptionTest, AHandshakeStoppedByItsCallersTimeLimitIsNoFailureOfItsOwn) {
    auto pair = issue("api.example.com");
    tcp::socket silent(rt_.executor());
    silent.connect(acceptor_.local_endpoint());
    auto result = runtime::block_on(rt_, [&]() -> asio::awaitable<std::optional<DecryptResult>> {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        TlsDecryptor tls;
        auto decrypting =
            tls.try_decrypt_stream(net::box_tcp_stream(std::move(socket)), pair.cert_chain, pair.private_key);
        co_return co_await runtime::with_timeout(std::chrono::milliseconds(50), std::move(decrypting));
    }());
    EXPECT_FALSE(result.has_value()) << (*result ? std::string("decrypted") : result->error().display());
}

TEST_F(TlsDecryptionTest, ChainOrKeyRefusedIsInvalidInput) {
    auto pair = issue("api.example.com");
    auto other = issue("api.example.com");
    struct Case {
        const char* name;
        std::vector<DerBytes> chain;
        std::shared_ptr<const Pkcs8Key> key;
    } cases[] = {
        {"empty chain", {}, pair.private_key},
        {"key of another pair", pair.cert_chain, other.private_key},
        {"garbage certificate", {DerBytes{1, 2, 3}}, pair.private_key},
        {"garbage key", pair.cert_chain, std::make_shared<const Pkcs8Key>(DerBytes{4, 5})},
    };
    for (auto& c : cases) {
        TlsDecryptor tls;
        // Told before any byte as the handshake would tell it.
        auto checked = tls.check_identity(c.chain, c.key);
        auto r = runtime::block_on(rt_, tls.try_decrypt_stream(net::box_tcp_stream(tcp::socket(rt_.executor())),
                                                                c.chain, c.key));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), TlsIoError::Kind::InvalidInput) << c.name;
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().kind(), TlsIoError::Kind::InvalidInput) << c.name;
        EXPECT_EQ(checked.error().display(), r.error().display()) << c.name;
    }
    EXPECT_TRUE(TlsDecryptor().check_identity(pair.cert_chain, pair.private_key));
}

TEST_F(TlsDecryptionTest, TheTunnelsOfAKeyPairShareOneServerContext) {
    auto pair = issue("api.example.com");
    auto other = issue("api.example.com");
    TlsDecryptionKeyPair copy = pair;  // as the key-pair cache hands it out
    auto first = pair.private_key->server_context(pair.cert_chain);
    auto again = copy.private_key->server_context(copy.cert_chain);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->get(), again->get());
    // Asked with another chain it is made anew, not reused: that chain
    // belongs to another key, so the new one is refused.
    auto elsewhere = pair.private_key->server_context(other.cert_chain);
    EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace velder::proxy
