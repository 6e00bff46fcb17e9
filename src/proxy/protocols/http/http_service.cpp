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

// "scheme://authority/..." gives the authority. Plain loops: every
// request's target comes through here, and the library's searches call out
// per byte (find_first_of) or twice (find).
std::optional<std::string> absolute_form_authority(std::string_view target) {
    if (target.empty() || target.front() == '/') return std::nullopt;
    const char* const first = target.data();
    const char* const last = first + target.size();
    // The first "://".
    const char* p = first;
    for (;; ++p) {
        if (last - p < 3) return std::nullopt;
        if (p[0] == ':' && p[1] == '/' && p[2] == '/') break;
    }
    p += 3;
    // To the first '/', '?' or '#'; past the last '@' (user info).
    const char* authority = p;
    for (; p != last; ++p) {
        const char c = *p;
        if (c == '/' || c == '?' || c == '#') break;
        if (c == '@') authority = p + 1;
    }
    if (authority == p) return std::nullopt;
    return std::string(authority, p);
}

// Whether a request waits for the control plane first (a Lambda container
// whose connection broke): a check, so that the usual request costs no
// coroutine for it.
bool lambda_pause_due() {
    return types::global_args_ref().velder_deployment_model == types::VelderDeploymentModel::LambdaContainer &&
           controlplane::pause_detected();
}

boost::asio::awaitable<void> lambda_pause() {
    auto args = types::global_args();
    VELDER_LOG_DEBUG(kHttpServingLogTarget,
                     "Connection to the control plane not currently established or was broken. Pausing for {} "
                     "seconds to allow the connection to establish.",
                     args->lambda_wake_up_secs);
    co_await runtime::sleep_for(std::chrono::seconds(args->lambda_wake_up_secs));
    controlplane::take_pause_flag();
}

// Every path through the chains leaves a response; should one not, the
// workload still gets an answer rather than a dropped connection.
http::Response bad_gateway() {
    http::Response response;
    response.head.status = 502;
    response.body = http::Body::from(std::string());
    return response;
}

// The thread's last set, with what it was built from (which it keeps
// alive, so no later queue or cache can take the same address).
struct ThreadChains {
    const void* queue = nullptr;
    const void* cache = nullptr;
    std::shared_ptr<const HttpFilterChainSet> set;
};

// Out of line, as every thread_local of this code base: the chains are found
// from coroutines (proxy_request), which may resume on another thread.
[[gnu::noinline]] ThreadChains& thread_chains() {
    thread_local ThreadChains mine;
    return mine;
}

// The connection's chains, found on first use. Their filters hold the
// connection's event queue and directive cache and the process-wide
// credentials cache and metrics, none of which a connection changes, and
// they serve requests interleaved at their waits (an HTTP/2 connection's
// streams). So the connections of a thread whose environments would build
// them alike share them: one set a thread instead of one a connection,
// whose filters are then in the thread's cache as a request walks them,
// and a new connection allocates none. The environment keeps them for its
// life, and the request's frame keeps the environment: a reference does,
// and only their finding takes the lock.
const HttpFilterChainSet& connection_filter_chains(ServiceEnvironment& env) {
    if (const HttpFilterChainSet* made = env.filter_chains_made.load(std::memory_order_acquire)) return *made;
    std::lock_guard lock(env.filter_chains_mutex);
    if (!env.filter_chains) {
        ThreadChains& mine = thread_chains();
        if (!mine.set || mine.queue != env.event_queue.get() || mine.cache != env.directive_cache.get()) {
            mine.set = build_http_filter_chain_set(env.event_queue, new_unregistered_agent_handler(), env.directive_cache);
            mine.queue = env.event_queue.get();
            mine.cache = env.directive_cache.get();
        }
        env.filter_chains = mine.set;
        env.filter_chains_made.store(env.filter_chains.get(), std::memory_order_release);
    }
    return *env.filter_chains;
}

}  // namespace

std::optional<std::string> request_target_authority(const ServiceEnvironment& env, const http::RequestHead& head) {
    if (env.tunnel_authority) return env.tunnel_authority;
    if (head.authority && !head.authority->empty()) return head.authority;
    if (std::string_view(head.method) == "CONNECT") {
        if (head.target.empty() || head.target.front() == '/') return std::nullopt;
        return head.target;
    }
    return absolute_form_authority(head.target);
}

boost::asio::awaitable<http::Response> proxy_request(std::shared_ptr<ServiceEnvironment> env, http::Request request,
                                                     std::shared_ptr<PendingUpgrade> upgrade) {
    env->last_activity->set(runtime::Clock::now());
    auto target_authority = request_target_authority(*env, request.head);
    if (lambda_pause_due()) co_await lambda_pause();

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
        auto response = co_await handling->handle_connect_method(
            std::move(request), std::move(spawner), env->client_addr, std::move(target_authority), env->proxy_mode);
        co_return response;
    }

    FilteredRequest filtered(*env, std::move(request), std::move(target_authority));
    // The chains run in this frame: only the filters that must wait cost a
    // coroutine of their own.
    while (HttpFilter* f = filtered.next()) co_await f->filter(filtered.context, filtered.message);
    co_return filtered.take_response();
}

bool FilteredRequest::fits(const ServiceEnvironment& env, const http::RequestHead& head) {
    return !(!env.tunnel_authority && head.method == "CONNECT") && !lambda_pause_due();
}

FilteredRequest::FilteredRequest(ServiceEnvironment& env, http::Request&& request)
    : FilteredRequest(env, std::move(request), [&]() {
          // As proxy_request does first.
          env.last_activity->set(runtime::Clock::now());
          return request_target_authority(env, request.head);
      }()) {}

FilteredRequest::FilteredRequest(ServiceEnvironment& env, http::Request&& request,
                                 std::optional<std::string> target_authority)
    : chains(connection_filter_chains(env)),
      context(new_http_filter_context(env.proxy_port, env.client_addr, std::move(target_authority),
                                      env.control_plane_client, env.protocol, env.connection_id,
                                      env.tunnel_directive_request, env.proxy_mode)) {
    if (env.tunnel_directive) context.directive = env.tunnel_directive;
    // The filters that keep a decrypted tunnel's requests on its host and on
    // TLS (the Host check's 421, the destination's https) go by this flag.
    context.decrypted_tunnel = env.tunnel_authority.has_value();
    message.request = std::move(request);
    run_.emplace(chains.request_chain, context, message, ChainRun::Kind::request);
}

HttpFilter* FilteredRequest::next() {
    while (run_) {
        if (HttpFilter* f = run_->next()) return f;
        run_->finish();
        if (run_->kind() == ChainRun::Kind::response) {
            run_.reset();
        } else {
            run_.emplace(chains.response_chain, context, message, ChainRun::Kind::response);
        }
    }
    return nullptr;
}

http::Response FilteredRequest::take_response() {
    http::Response response;
    take_response(response);
    return response;
}

void FilteredRequest::take_response(http::Response& out) {
    if (!message.response) {
        out = bad_gateway();
        return;
    }
    out = std::move(finish_response());
}

http::Response& FilteredRequest::finish_response() {
    if (!message.response) return message.response.emplace(bad_gateway());
    // The response chain read the server's response as it came; its fields
    // meant for the agent's hop do not travel on to the workload.
    remove_hop_by_hop_fields(message.response->head.headers);
    return *message.response;
}

}  // namespace velder::proxy
