#include "app/service_routes.hpp"

#include <utility>

namespace velder::app {

void ServiceRouter::add(std::string method, std::string path, ServiceHandler handler) {
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

ServiceRouter::Match ServiceRouter::match(std::string_view method, std::string_view path) const {
    Match m;
    m.status = 404;
    for (const Route& r : routes_) {
        if (r.path != path) continue;
        if (r.method == method) return Match{&r.handler, 200, {}};
        m.status = 405;
        if (!m.allow.empty()) m.allow += ", ";
        m.allow += r.method;
    }
    return m;
}

}  // namespace velder::app
