#pragma once
// Records the address of the server workload that answered.
#include <memory>
#include <optional>
#include <utility>

#include "net/ip.hpp"
#include "proxy/protocols/http/http_filter.hpp"

namespace velder::proxy {

// Where the message's response came from.
class GetServerWorkloadAddr {
public:
    virtual ~GetServerWorkloadAddr() = default;
    // The remote address of the connection the response came over; none for
    // a filter's own answer.
    virtual std::optional<net::SocketAddress> get_server_workload_addr(const WorkloadMessage& message) = 0;
};

// The production form: the address the forwarding kept with the response.
std::shared_ptr<GetServerWorkloadAddr> new_get_server_workload_addr();

class ServerWorkloadAddrSettr final : public ImmediateHttpFilter {
public:
    ServerWorkloadAddrSettr() : source_(new_get_server_workload_addr()) {}
    explicit ServerWorkloadAddrSettr(std::shared_ptr<GetServerWorkloadAddr> source) : source_(std::move(source)) {}
    void apply(HttpFilterContext& context, WorkloadMessage& message) override;

private:
    std::shared_ptr<GetServerWorkloadAddr> source_;
};

}  // namespace velder::proxy
