#include "proxy/protocols/http/filters/zarv_function_executor.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> ZarvFunctionExecutor::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    (void)credentials_cache_;
    co_return;
}

}  // namespace velder::proxy
