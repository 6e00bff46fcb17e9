#include "proxy/protocols/http/filter_chain.hpp"

#include <utility>

#include "caching/credentials_cache.hpp"
#include "logging/log.hpp"
#include "metrics/proxy_metrics.hpp"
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
#include "proxy/resolution/server_dns_forward_lookup.hpp"
#include "runtime/time.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kLogTarget = "korvel_proxy::filter_chain";

template <class F, class... Args>
void add(FilterChain& chain, Args&&... args) {
    chain.push_back(std::make_unique<F>(std::forward<Args>(args)...));
}

// By reference, as process_request and process_response: their caller owns all three.
boost::asio::awaitable<void> run_chain(const FilterChain& chain, HttpFilterContext& context, WorkloadMessage& message,
                                       ChainRun::Kind kind) {
    ChainRun run(chain, context, message, kind);
    while (HttpFilter* f = run.next()) co_await f->filter(context, message);
    run.finish();
}

void add_http_filters(FilterChain& rq, FilterChain& rs, std::shared_ptr<EventQueuing> event_queue,
                      std::shared_ptr<UnregisteredAgentHandling> unregistered_agent_handling,
                      caching::DirectiveCacheHandle directive_cache) {
    // Looked up once for the five filters that share each.
    const auto credentials = caching::credentials_cache();
    const auto shared_metrics = metrics::proxy_metrics();

    rq.reserve(19);
    add<HttpResetMessageState>(rq);
    add<ContextSetter>(rq);
    add<HostHeaderChecker>(rq);
    add<UnregisterAgentDelay>(rq, std::move(unregistered_agent_handling));
    add<DirectiveFetcher>(rq, std::move(directive_cache));
    add<DestinationSetter>(rq);
    add<ExplicitSteeringMetricsHandler>(rq, shared_metrics);
    add<LoopBlocker>(rq, new_dns_forward_lookup());
    add<HttpDataCollector>(rq);
    add<HopFieldsRemover>(rq);
    add<ZarvFunctionExecutor>(rq, credentials);
    add<HeadersInjector>(rq, credentials);
    add<QueryParametersInjector>(rq, credentials);
    add<BodyInjector>(rq, credentials);
    add<Signatory>(rq, credentials);
    add<CredentialInjectionMetrics>(rq, shared_metrics);
    add<EventBuilder>(rq, event_queue);
    add<EventSender>(rq, event_queue);
    add<ConnectToServer>(rq);

    rs.reserve(6);
    add<HttpResetMessageState>(rs);
    add<ServerWorkloadAddrSettr>(rs);
    add<ErrorBuilderForErrorResponse>(rs);
    add<ErrorBuilderAuthErrorResponse>(rs);
    add<EventBuilder>(rs, event_queue);
    add<EventSender>(rs, std::move(event_queue));
}

}  // namespace

std::shared_ptr<const HttpFilterChainSet> build_http_filter_chain_set(
    std::shared_ptr<EventQueuing> event_queue, std::shared_ptr<UnregisteredAgentHandling> unregistered_agent_handling,
    caching::DirectiveCacheHandle directive_cache) {
    auto set = std::make_shared<HttpFilterChainSet>();
    add_http_filters(set->request_chain, set->response_chain, std::move(event_queue),
                     std::move(unregistered_agent_handling), std::move(directive_cache));
    return set;
}

HttpFilterContext new_http_filter_context(std::uint16_t local_port, net::SocketAddress client_addr,
                                          std::optional<std::string> target_authority,
                                          std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
                                          ConnectionProtocol protocol, std::string_view connection_id,
                                          std::optional<directive::DirectiveRequest> directive_request,
                                          ProxyMode proxy_mode) {
    HttpFilterContext c;
    c.connection_id = connection_id;
    c.target_authority = std::move(target_authority);
    c.directive_request = std::move(directive_request);
    c.client_addr = client_addr;
    c.control_plane_client = std::move(control_plane_client);
    c.proxy_port = local_port;
    c.protocol = protocol;
    c.proxy_mode = proxy_mode;
    return c;
}

HttpFilterChains build_http_filter_chains(std::uint16_t local_port, net::SocketAddress client_addr,
                                          std::optional<std::string> target_authority,
                                          std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
                                          std::shared_ptr<EventQueuing> event_queue, ConnectionProtocol protocol,
                                          std::shared_ptr<UnregisteredAgentHandling> unregistered_agent_handling,
                                          std::string connection_id,
                                          std::optional<directive::DirectiveRequest> directive_request,
                                          caching::DirectiveCacheHandle directive_cache, ProxyMode proxy_mode) {
    HttpFilterChains chains{new_http_filter_context(local_port, client_addr, std::move(target_authority),
                                                    std::move(control_plane_client), protocol,
                                                    std::move(connection_id), std::move(directive_request), proxy_mode),
                            {},
                            {}};
    add_http_filters(chains.request_chain, chains.response_chain, std::move(event_queue),
                     std::move(unregistered_agent_handling), std::move(directive_cache));
    return chains;
}

ChainRun::ChainRun(const FilterChain& chain, HttpFilterContext& context, WorkloadMessage& message, Kind kind)
    : chain_(chain), context_(context), message_(message), kind_(kind) {
    if (logging::enabled(logging::Level::debug)) start_ = runtime::Clock::now();
}

HttpFilter* ChainRun::next() {
    while (position_ < chain_.size()) {
        HttpFilter* f = chain_[position_++].get();
        if (f->filter_now(context_, message_) == HttpFilter::Now::must_wait) return f;
    }
    return nullptr;
}

void ChainRun::finish() const {
    // No start: debug logging was off when the run began (the level is set
    // at start-up).
    if (!start_) return;
    if (kind_ == Kind::request) {
        VELDER_LOG_DEBUG(kLogTarget, "Processed request in: {}", elapsed_text(runtime::Clock::now() - *start_));
    } else {
        VELDER_LOG_DEBUG(kLogTarget, "Processed response in: {}", elapsed_text(runtime::Clock::now() - *start_));
    }
}

boost::asio::awaitable<void> process_request(HttpFilterChains& chains, WorkloadMessage& message) {
    return run_chain(chains.request_chain, chains.context, message, ChainRun::Kind::request);
}

boost::asio::awaitable<void> process_response(HttpFilterChains& chains, WorkloadMessage& message) {
    return run_chain(chains.response_chain, chains.context, message, ChainRun::Kind::response);
}

boost::asio::awaitable<void> process_request(const HttpFilterChainSet& chains, HttpFilterContext& context,
                                             WorkloadMessage& message) {
    return run_chain(chains.request_chain, context, message, ChainRun::Kind::request);
}

boost::asio::awaitable<void> process_response(const HttpFilterChainSet& chains, HttpFilterContext& context,
                                              WorkloadMessage& message) {
    return run_chain(chains.response_chain, context, message, ChainRun::Kind::response);
}

void build_http_response(std::uint16_t status, std::string body, HttpFilterContext& context,
                         WorkloadMessage& message) {
    context.response_ready = true;
    http::Response response;
    response.head.status = status;
    response.body = http::Body::from(std::move(body));
    message.request.reset();
    message.response = std::move(response);
    message.response_peer.reset();
}

std::string elapsed_text(std::chrono::nanoseconds elapsed) {
    auto ns = static_cast<unsigned long long>(elapsed.count() < 0 ? 0 : elapsed.count());
    struct Unit {
        unsigned long long size;
        std::size_t digits;
        const char* name;
    };
    static constexpr Unit units[] = {
        {1'000'000'000ULL, 9, "s"}, {1'000'000ULL, 6, "ms"}, {1'000ULL, 3, "\u00b5s"}, {1ULL, 0, "ns"}};
    for (const Unit& unit : units) {
        if (ns < unit.size && unit.size != 1) continue;
        std::string out = std::to_string(ns / unit.size);
        if (unit.digits > 0) {
            std::string fraction = std::to_string(ns % unit.size);
            fraction.insert(0, unit.digits - fraction.size(), '0');
            while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
            if (!fraction.empty()) out += '.' + fraction;
        }
        return out + unit.name;
    }
    return "0ns";
}

}  // namespace velder::proxy
