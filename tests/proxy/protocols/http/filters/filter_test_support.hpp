#pragma once
// Small builders for the filter tests: a request message and a context as
// the chain builder makes it.
#include <initializer_list>
#include <string>
#include <utility>

#include "http/message.hpp"
#include "net/ip.hpp"
#include "proxy/protocols/http/http_filter.hpp"
#include "testing/block_on.hpp"

namespace velder::proxy::test {

inline WorkloadMessage request_message(std::string method, std::string target,
                                       std::initializer_list<http::Header> headers) {
    http::Request r;
    r.head.method = std::move(method);
    r.head.target = std::move(target);
    r.head.headers = http::HeaderList(headers);
    return WorkloadMessage{std::move(r), std::nullopt};
}

inline HttpFilterContext new_context() {
    HttpFilterContext c;
    c.client_addr = *net::parse_socket_address("10.1.2.3:40000");
    c.proxy_port = 8000;
    c.protocol = ConnectionProtocol::Http;
    c.connection_id = "conn-1";
    return c;
}

inline void run(HttpFilter& f, HttpFilterContext& c, WorkloadMessage& m) {
    velder::testing::block_on(f.filter(c, m));
}

}  // namespace velder::proxy::test
