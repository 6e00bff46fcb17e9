#include "proxy/protocols/http/filters/error_builder_auth_error_response.hpp"

namespace velder::proxy {

boost::asio::awaitable<void> ErrorBuilderAuthErrorResponse::filter(HttpFilterContext&, WorkloadMessage&) {
    // Nothing to do yet.
    co_return;
}

}  // namespace velder::proxy
