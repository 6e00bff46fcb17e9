// The metrics endpoint over loopback, asked by curl.
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "metrics/metrics_server.hpp"
#include "runtime/runtime.hpp"
#include "support/command.hpp"

namespace velder::metrics {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class MetricsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_ = std::make_shared<SharedRegistry>();
        registry_->registry = registry_of(metrics_);
        auto listener = bind_metrics_listener(rt_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ASSERT_TRUE(listener.has_value()) << listener.error();
        port_ = listener->local_endpoint().port();
        server_ = rt_.spawn(serve(std::move(*listener), registry_));
    }
    void TearDown() override {
        server_.abort();
        auto ended = runtime::block_on(rt_, server_.join());
        (void)ended;
    }

    static asio::awaitable<tl::expected<void, std::string>> serve(tcp::acceptor listener,
                                                                  std::shared_ptr<SharedRegistry> registry) {
        co_return co_await serve_metrics_listener(listener, std::move(registry));
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // "<status> <content type>\n" then the body, as curl reports them.
    support::CommandResult curl(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"curl", "-sS", "-w", "%{http_code} %{content_type}\\n"};
        args.insert(args.end(), extra.begin(), extra.end());
        return support::run_command(args);
    }

    runtime::Runtime rt_{runtime::RuntimeOptions{2, 1}};
    ProxyMetrics metrics_ = new_proxy_metrics();
    std::shared_ptr<SharedRegistry> registry_;
    std::uint16_t port_ = 0;
    runtime::TaskHandle<tl::expected<void, std::string>> server_;
};

TEST_F(MetricsServerTest, GetAndHeadAnswerTheExpositionOtherPathsAndMethodsDoNot) {
    increment_active_connections(metrics_, 8000);
    const auto got = curl({url("/metrics?x=1")});
    ASSERT_EQ(got.status, 0);
    EXPECT_NE(got.out.find("korvel_velder_active_incoming_connections{proxy_port=\"8000\"} 1\n"), std::string::npos);
    EXPECT_TRUE(got.out.ends_with("# EOF\n200 text/plain; charset=utf-8\n")) << got.out;

    // HEAD: the same head, no body.
    const auto head = curl({"-I", url("/metrics")});
    EXPECT_NE(head.out.find("HTTP/1.1 200 OK"), std::string::npos) << head.out;
    EXPECT_NE(head.out.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << head.out;
    EXPECT_EQ(head.out.find("# EOF"), std::string::npos);

    EXPECT_EQ(curl({"-o", "/dev/null", url("/health")}).out, "404 \n");
    EXPECT_EQ(curl({"-o", "/dev/null", "-X", "POST", url("/metrics")}).out, "405 \n");

    // Two requests on one connection, each with every family in order.
    const auto twice = curl({url("/metrics"), url("/metrics")});
    const auto first = twice.out.find("# HELP korvel_velder_incoming_connections ");
    const auto second = twice.out.find("# HELP korvel_velder_incoming_connections ", first + 1);
    ASSERT_NE(second, std::string::npos) << twice.out;
    EXPECT_EQ(twice.out.substr(0, second), twice.out.substr(second));
}

TEST(MetricsServer, APortInUseEndsTheServerWithTheBindErrorUnlogged) {
    runtime::Runtime rt{runtime::RuntimeOptions{2, 1}};
    auto taken = bind_metrics_listener(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(taken.has_value());
    logging::CapturedLines log;
    const auto result = runtime::block_on(rt, run_metrics_server(taken->local_endpoint()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Address already in use");
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace velder::metrics
