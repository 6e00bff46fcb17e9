#pragma once
// A small router for the service endpoint: exact method and path pairs,
// telling an unknown path (404) from a known path asked with another method
// (405). Handlers ignore the request's headers, query and body.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velder::app {

struct ServiceReply {
    unsigned status = 200;
    std::string body;
    std::optional<std::string> content_type;  // no Content-Type header when empty
};

// Called concurrently from several connections: a handler must be safe to
// run more than once at the same time.
using ServiceHandler = std::function<boost::asio::awaitable<ServiceReply>()>;

class ServiceRouter {
public:
    void add(std::string method, std::string path, ServiceHandler handler);

    struct Match {
        const ServiceHandler* handler = nullptr;  // null: `status` says why
        unsigned status = 200;                    // 404 or 405 without a handler
        std::string allow;                        // for 405: the path's methods, ", "-separated
    };
    // `path` without its query.
    Match match(std::string_view method, std::string_view path) const;

private:
    struct Route {
        std::string method;
        std::string path;
        ServiceHandler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace velder::app
