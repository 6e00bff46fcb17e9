// The filter chains: their order, the context they start with, the
// runners and a filter's own answer.
#include "proxy/protocols/http/filter_chain.hpp"

#include <gtest/gtest.h>

#include <typeindex>
#include <vector>

#include "logging/capture.hpp"
#include "proxy/protocols/http/filters/body_injector.hpp"
#include "proxy/protocols/http/filters/connect_to_server.hpp"
#include "proxy/protocols/http/filters/context_setter.hpp"
#include "proxy/protocols/http/filters/credential_injection_metrics.hpp"
#include "proxy/protocols/http/filters/destination_setter.hpp"
#include "proxy/protocols/http/filters/directive_fetcher.hpp"
#include "proxy/protocols/http/filters/error_builder_auth_error_response.hpp"
#include "proxy/protocols/http/filters/error_builder_for_error_response.hpp"
#include "proxy/protocols/http/filters/event_builder.hpp"
#include "proxy/protocols/http/filters/event_sender.hpp"
#include "proxy/protocols/http/filters/explicit_steering_metrics_handler.hpp"
#include "proxy/protocols/http/filters/headers_injector.hpp"
#include "proxy/protocols/http/filters/hop_fields_remover.hpp"
#include "proxy/protocols/http/filters/host_header_checker.hpp"
#include "proxy/protocols/http/filters/http_data_collector.hpp"
#include "proxy/protocols/http/filters/http_reset_message_state.hpp"
#include "proxy/protocols/http/filters/loop_blocker.hpp"
#include "proxy/protocols/http/filters/query_parameters_injector.hpp"
#include "proxy/protocols/http/filters/server_workload_addr_settr.hpp"
#include "proxy/protocols/http/filters/signatory.hpp"
#include "proxy/protocols/http/filters/unregister_agent_delay.hpp"
#include "proxy/protocols/http/filters/zarv_function_executor.hpp"
#include "runtime/runtime.hpp"
#include "testing/mock_event_queuing.hpp"
#include "testing/mock_unregistered_agent_handling.hpp"

namespace velder::proxy {
namespace {

std::vector<std::type_index> kinds(const FilterChain& chain) {
    std::vector<std::type_index> out;
    for (const auto& f : chain) {
        const HttpFilter& filter = *f;
        out.emplace_back(typeid(filter));
    }
    return out;
}

TEST(HttpFilterChains, BuildsBothChainsInOrderAndTheStartingContext) {
    runtime::Runtime rt{{.worker_threads = 1}};
    directive::DirectiveRequest tunnel_request;
    tunnel_request.connection_info.target_host = "db.internal";
    auto client = *net::parse_socket_address("10.1.2.3:40000");

    auto chains = build_http_filter_chains(
        8000, client, std::string("api.example:443"), nullptr, std::make_shared<testing::MockEventQueuing>(),
        ConnectionProtocol::Http, std::make_shared<testing::MockUnregisteredAgentHandling>(), "conn-1",
        tunnel_request, caching::directive_cache(true), ProxyMode::Explicit);

    const std::vector<std::type_index> request_order = {
        typeid(HttpResetMessageState), typeid(ContextSetter),        typeid(HostHeaderChecker),
        typeid(UnregisterAgentDelay),  typeid(DirectiveFetcher),     typeid(DestinationSetter),
        typeid(ExplicitSteeringMetricsHandler), typeid(LoopBlocker), typeid(HttpDataCollector),
        typeid(HopFieldsRemover),      typeid(ZarvFunctionExecutor),  typeid(HeadersInjector),      typeid(QueryParametersInjector),
        typeid(BodyInjector),          typeid(Signatory),            typeid(CredentialInjectionMetrics),
        typeid(EventBuilder),          typeid(EventSender),          typeid(ConnectToServer)};
    const std::vector<std::type_index> response_order = {
        typeid(HttpResetMessageState),        typeid(ServerWorkloadAddrSettr), typeid(ErrorBuilderForErrorResponse),
        typeid(ErrorBuilderAuthErrorResponse), typeid(EventBuilder),           typeid(EventSender)};
    EXPECT_EQ(kinds(chains.request_chain), request_order);
    EXPECT_EQ(kinds(chains.response_chain), response_order);
    // The set a connection's requests share holds the same chains.
    const auto set = build_http_filter_chain_set(std::make_shared<testing::MockEventQueuing>(),
                                                 std::make_shared<testing::MockUnregisteredAgentHandling>(),
                                                 caching::directive_cache(true));
    EXPECT_EQ(kinds(set->request_chain), request_order);
    EXPECT_EQ(kinds(set->response_chain), response_order);

    const HttpFilterContext& c = chains.context;
    EXPECT_EQ(c.proxy_port, 8000);
    EXPECT_EQ(c.client_addr, client);
    EXPECT_EQ(c.target_authority, "api.example:443");
    EXPECT_EQ(c.connection_id, "conn-1");
    ASSERT_TRUE(c.directive_request.has_value());
    EXPECT_EQ(c.directive_request->connection_info.target_host, "db.internal");
    EXPECT_EQ(c.protocol, ConnectionProtocol::Http);
    EXPECT_EQ(c.proxy_mode, ProxyMode::Explicit);
    EXPECT_EQ(c.directive, nullptr);
    EXPECT_FALSE(c.event.has_value());
    EXPECT_EQ(c.severity, directive::EventSeverity::Info);
    EXPECT_EQ(c.result, controlplane::OutcomeResult::Passthrough);
    EXPECT_EQ(c.uri, "/");
    EXPECT_TRUE(c.headers.empty());
    EXPECT_FALSE(c.response_ready);
    EXPECT_FALSE(c.server_workload_tls);
}

// Records its place in a shared journal; optionally answers the workload.
class Recording final : public HttpFilter {
public:
    Recording(std::vector<std::string>* journal, std::string name, std::optional<std::uint16_t> answer = {})
        : journal_(journal), name_(std::move(name)), answer_(answer) {}
    boost::asio::awaitable<void> filter(HttpFilterContext& context, WorkloadMessage& message) override {
        journal_->push_back(name_ + (message.request ? "+request" : "") + (message.response ? "+response" : ""));
        if (answer_) build_http_response(*answer_, "", context, message);
        co_return;
    }

private:
    std::vector<std::string>* journal_;
    std::string name_;
    std::optional<std::uint16_t> answer_;
};

TEST(HttpFilterChains, RunnersNeverStopEarlyAndLogOnceEach) {
    logging::CapturedLines log;
    std::vector<std::string> journal;
    HttpFilterChains chains;
    chains.request_chain.push_back(std::make_unique<Recording>(&journal, "a"));
    chains.request_chain.push_back(std::make_unique<Recording>(&journal, "b", 400));
    chains.request_chain.push_back(std::make_unique<Recording>(&journal, "c"));
    chains.response_chain.push_back(std::make_unique<Recording>(&journal, "r"));
    WorkloadMessage message;
    message.request.emplace();

    runtime::Runtime rt{{.worker_threads = 1}};
    runtime::block_on(rt, process_request(chains, message));
    runtime::block_on(rt, process_response(chains, message));

    EXPECT_EQ(journal, (std::vector<std::string>{"a+request", "b+request", "c+response", "r+response"}));
    int request_lines = 0, response_lines = 0;
    for (const auto& m : log.messages()) {
        if (m.starts_with("Processed request in: ")) ++request_lines;
        if (m.starts_with("Processed response in: ")) ++response_lines;
    }
    EXPECT_EQ(request_lines, 1);
    EXPECT_EQ(response_lines, 1);
    EXPECT_TRUE(log.contains("korvel_proxy::filter_chain"));
}

// Finishes at once when `now` says so, else waits; records which entry ran.
class Deciding final : public HttpFilter {
public:
    Deciding(std::vector<std::string>* journal, std::string name, bool now)
        : journal_(journal), name_(std::move(name)), now_(now) {}
    Now filter_now(HttpFilterContext&, WorkloadMessage&) override {
        if (!now_) return Now::must_wait;
        journal_->push_back(name_ + " now");
        return Now::done;
    }
    boost::asio::awaitable<void> filter(HttpFilterContext&, WorkloadMessage&) override {
        journal_->push_back(name_ + " awaited");
        co_return;
    }

private:
    std::vector<std::string>* journal_;
    std::string name_;
    bool now_;
};

class Counting final : public ImmediateHttpFilter {
public:
    explicit Counting(int* calls) : calls_(calls) {}
    void apply(HttpFilterContext&, WorkloadMessage&) override { ++*calls_; }

private:
    int* calls_;
};

TEST(HttpFilterChains, FiltersThatFinishAtOnceAreNotAwaitedAndOrderHolds) {
    std::vector<std::string> journal;
    int immediate_calls = 0;
    HttpFilterChains chains;
    chains.request_chain.push_back(std::make_unique<Deciding>(&journal, "a", true));
    chains.request_chain.push_back(std::make_unique<Deciding>(&journal, "b", false));
    chains.request_chain.push_back(std::make_unique<Counting>(&immediate_calls));
    chains.request_chain.push_back(std::make_unique<Deciding>(&journal, "c", true));
    chains.request_chain.push_back(std::make_unique<Recording>(&journal, "d"));
    WorkloadMessage message;
    message.request.emplace();

    runtime::Runtime rt{{.worker_threads = 1}};
    runtime::block_on(rt, process_request(chains, message));

    EXPECT_EQ(journal, (std::vector<std::string>{"a now", "b awaited", "c now", "d+request"}));
    EXPECT_EQ(immediate_calls, 1);
    // Awaited directly, an immediate filter does its work once as well.
    Counting direct(&immediate_calls);
    runtime::block_on(rt, direct.filter(chains.context, message));
    EXPECT_EQ(immediate_calls, 2);
}

TEST(HttpFilterChains, BuildHttpResponseReplacesRequestAndAnyResponse) {
    HttpFilterContext context;
    http::Response earlier;
    earlier.head.status = 200;
    WorkloadMessage message;
    message.request.emplace();
    message.response = std::move(earlier);

    build_http_response(403, "Velder not allowed to connect to itself.", context, message);

    EXPECT_TRUE(context.response_ready);
    EXPECT_FALSE(message.request.has_value());
    ASSERT_TRUE(message.response.has_value());
    EXPECT_EQ(message.response->head.status, 403);
    EXPECT_TRUE(message.response->head.headers.empty());
    EXPECT_EQ(message.response->body.buffered(), "Velder not allowed to connect to itself.");
    EXPECT_EQ(debug_form(message), "WorkloadMessage { request: None, response: Some(HTTP/1.1 403) }");
}

TEST(HttpFilterChains, SmallTexts) {
    EXPECT_EQ(proxy_mode_text(ProxyMode::Explicit), "Explicit");
    EXPECT_EQ(proxy_mode_text(ProxyMode::Transparent), "Transparent");
    EXPECT_EQ(debug_form(ConnectionTimeout{30}), "ConnectionTimeout { secs: 30 }");
    EXPECT_EQ(elapsed_text(std::chrono::nanoseconds(0)), "0ns");
    EXPECT_EQ(elapsed_text(std::chrono::nanoseconds(12'030)), "12.03\u00b5s");
    EXPECT_EQ(elapsed_text(std::chrono::milliseconds(250)), "250ms");
    EXPECT_EQ(elapsed_text(std::chrono::milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace velder::proxy
