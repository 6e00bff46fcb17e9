#include "proxy/protocols/http/filters/credential_injection_metrics.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> CredentialInjectionMetrics::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    co_return;
}

}  // namespace velder::proxy
