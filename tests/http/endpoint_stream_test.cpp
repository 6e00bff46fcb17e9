// The time limits of an endpoint's connection, under the HTTP/1.1 server as
// the endpoints use it: a connection may wait its idle limit for a request,
// and a request, once its first byte has come, has the request limit to
// arrive, however slowly its bytes trickle in.
#include "http/endpoint_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>

#include "h1_test_support.hpp"
#include "http/h1_codec.hpp"

namespace velder::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::Pair;
using Clock = std::chrono::steady_clock;

EndpointLimits short_limits(Clock::duration idle, Clock::duration request) {
    EndpointLimits limits;
    limits.idle = idle;
    limits.request = request;
    return limits;
}

// What the server made of each request it tried to read: "ok" or the error.
struct Outcome {
    std::vector<std::string> reads;
    Clock::duration last_read{};
};

// The server lives in the coroutine: once it ends, so do the stream and its
// limits' timer, and the test's io_context runs out of work.
asio::awaitable<Outcome> serve(net::BoxedStream stream, EndpointLimits limits, int requests) {
    H1Server server(endpoint_stream(std::move(stream), limits), endpoint_h1_limits(limits));
    Outcome out;
    for (int i = 0; i < requests; ++i) {
        const auto start = Clock::now();
        auto read = co_await server.read_request();
        out.last_read = Clock::now() - start;
        if (!read) {
            out.reads.push_back(read.error().ec == asio::error::timed_out ? "timed out" : read.error().text);
            break;
        }
        if (!*read) {
            out.reads.push_back("ended");
            break;
        }
        out.reads.push_back("ok");
        Response res;
        res.head.status = 200;
        res.body = Body::from(std::string("ok"));
        if (!co_await server.write_response(std::move(res))) break;
    }
    co_return out;
}

TEST(EndpointStream, ASilentConnectionEndsAtTheIdleLimit) {
    Pair pair;
    const auto limits = short_limits(300ms, 10s);
    const auto out = pair.run(serve(std::move(pair.stream), limits, 1));
    ASSERT_EQ(out.reads, std::vector<std::string>{"timed out"});
    EXPECT_GE(out.last_read, 300ms);
    EXPECT_EQ(pair.received(), "");  // closed, nothing said
}

// A request may come late (within the idle limit) and still be served; one
// that trickles in slower than the request limit from its first byte is not.
TEST(EndpointStream, TheRequestLimitRunsFromEachRequestsFirstByte) {
    Pair pair;
    const auto limits = short_limits(10s, 400ms);
    std::thread peer([&] {
        std::this_thread::sleep_for(600ms);  // longer than the request limit: only idle time
        pair.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
        std::this_thread::sleep_for(600ms);  // idle again after the response
        const std::string slow = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
        boost::system::error_code ec;
        for (char c : slow) {
            asio::write(pair.peer, asio::buffer(&c, 1), ec);
            if (ec) break;
            std::this_thread::sleep_for(100ms);
        }
    });
    const auto out = pair.run(serve(std::move(pair.stream), limits, 2));
    peer.join();
    ASSERT_EQ(out.reads, (std::vector<std::string>{"ok", "timed out"}));
    EXPECT_LT(out.last_read, 10s);
}

TEST(EndpointStream, HeadsOverTheLimitAreRefused) {
    Pair pair;
    EndpointLimits limits;
    limits.max_head_bytes = 1024;
    pair.send("GET / HTTP/1.1\r\nX-Big: " + std::string(2048, 'b') + "\r\n\r\n");
    const auto out = pair.run(serve(std::move(pair.stream), limits, 1));
    EXPECT_EQ(out.reads, std::vector<std::string>{"header fields are too large"});
}

}  // namespace
}  // namespace velder::http
