#include "proxy/protocols/http/http_service.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "controlplane/pause_detection.hpp"
#include "logging/log.hpp"
#include "net/url.hpp"
#include "proxy/protocols/http/filter_chain.hpp"
#include "proxy/protocols/http/request_checks.hpp"
#include "types/options_store.hpp"

namespace velder::proxy {
namespace {

// "scheme://authority/..." gives the authority.
std::optional<std::string> absolute_form_authority(std::string_view target) {
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || target.front() == '/') return std::nullopt;
    auto rest = target.substr(scheme_end + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
    return std::string(authority);
}

boost::asio::awaitable<void> lambda_pause() {
    auto args = types::global_args();
    if (args->velder_deployment_model != types::VelderDeploymentModel::LambdaContainer) co_return;
    if (!controlplane::pause_detected()) co_return;
    VELDER_LOG_DEBUG(kHttpServingLogTarget,
                     "Connection to the control plane not currently established or was broken. Pausing for {} "
                     "seconds to allow the connection to establish.",
                     args->lambda_wake_up_secs);
    co_await runtime::sleep_for(std::chrono::seconds(args->lambda_wake_up_secs));
    controlplane::take_pause_flag();
}

}  // namespace

std::optional<std::string> request_target_authority(const ServiceEnvironment& env, const http::RequestHead& head) {
    if (env.tunnel_authority) return env.tunnel_authority;
    if (head.authority && !head.authority->empty()) return head.authority;
    if (head.method == "CONNECT") {
        if (head.target.empty() || head.target.front() == '/') return std::nullopt;
        return head.target;
    }
    return absolute_form_authority(head.target);
}

boost::asio::awaitable<http::Response> proxy_request(std::shared_ptr<ServiceEnvironment> env, http::Request request,
                                                     std::shared_ptr<PendingUpgrade> upgrade) {
    env->last_activity->set(runtime::Clock::now());
    auto target_authority = request_target_authority(*env, request.head);
    co_await lambda_pause();

    if (!env->tunnel_authority && request.head.method == "CONNECT") {
        VELDER_LOG_INFO(kHttpServingLogTarget, "Received an HTTP CONNECT request. Proxying.");
        auto ex = co_await boost::asio::this_coro::executor;
        TunnelSpawner spawner = [env, upgrade, ex](http::RequestHead head, TunnelRequest tunnel, ProxyMode mode) {
            if (!env->upgrading_for || !upgrade) return;
            if (auto upgrading = env->upgrading_for(ex, upgrade, env)) {
                upgrading->upgrade_on(std::move(head), std::move(tunnel), mode);
            }
        };
        auto handling = env->connect_handling ? env->connect_handling : new_connect_method_handling();
        auto response = co_await handling->handle_connect_method(std::move(request), std::move(spawner),
                                                                 env->client_addr, std::move(target_authority),
                                                                 env->proxy_mode);
        co_return response;
    }

    auto chains = build_http_filter_chains(env->proxy_port, env->client_addr, std::move(target_authority),
                                           env->control_plane_client, env->event_queue, env->protocol,
                                           new_unregistered_agent_handler(), env->connection_id,
                                           env->tunnel_directive_request, env->directive_cache, env->proxy_mode);
    if (env->tunnel_directive) chains.context.directive = *env->tunnel_directive;
    // The filters that keep a decrypted tunnel's requests on its host and on
    // TLS (the Host check's 421, the destination's https) go by this flag.
    chains.context.decrypted_tunnel = env->tunnel_authority.has_value();
    WorkloadMessage message;
    message.request = std::move(request);
    co_await process_request(chains, message);
    co_await process_response(chains, message);
    // The response chain read the server's response as it came; its fields
    // meant for the agent's hop do not travel on to the workload.
    if (message.response) remove_hop_by_hop_fields(message.response->head.headers);
    if (!message.response) {
        // Every path through the chains leaves a response; should one not,
        // the workload still gets an answer rather than a dropped connection.
        http::Response bad_gateway;
        bad_gateway.head.status = 502;
        bad_gateway.body = http::Body::from(std::string());
        co_return bad_gateway;
    }
    co_return std::move(*message.response);
}

}  // namespace velder::proxy
