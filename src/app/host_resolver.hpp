#pragma once
// The DNS look-up that steering watches host names with: the addresses of a
// name (both families, in answer order) and until when the answer is valid.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "net/ip.hpp"
#include "runtime/time.hpp"

namespace velder::app {

struct HostAnswer {
    std::vector<net::IpAddress> addresses;
    runtime::Clock::time_point valid_until;
};

struct ResolveError {
    bool no_records = false;  // the name has no records (NXDOMAIN or no data)
    std::string text;
};

class HostResolver {
public:
    virtual ~HostResolver() = default;
    // A name that is itself an IP address is answered without a query,
    // valid for 86400 s.
    virtual boost::asio::awaitable<tl::expected<HostAnswer, ResolveError>> lookup(std::string host) = 0;
};

}  // namespace velder::app
