#pragma once
// The four queues that start-up creates between the service endpoint, the
// shutdown handler and the event reporting task.
//
//   termination        capacity 1  the endpoint's /quit   -> the shutdown handler
//   flush request      capacity 2  the endpoint and the shutdown handler -> event reporting
//   shutdown completion capacity 1 event reporting -> the shutdown handler
//   endpoint completion capacity 1 event reporting -> the endpoint's /flush-events
#include "app/flush_requester.hpp"
#include "app/service_server.hpp"  // FlushCompleted and the endpoint's channel ends
#include "runtime/queue.hpp"
#include "types/enums.hpp"

namespace velder::app {

// TerminationSender, FlushRequestSender and FlushCompletionReceiver come
// with the service endpoint.
using TerminationReceiver = runtime::QueueReceiver<types::TerminationStrategy>;
using FlushRequestReceiver = runtime::QueueReceiver<FlushRequester>;
using FlushCompletionSender = runtime::QueueSender<FlushCompleted>;

inline constexpr std::size_t kTerminationCapacity = 1;
inline constexpr std::size_t kFlushRequestCapacity = 2;
inline constexpr std::size_t kFlushCompletionCapacity = 1;

struct AgentChannels {
    TerminationSender termination_tx;
    TerminationReceiver termination_rx;
    FlushRequestSender flush_request_tx;
    FlushRequestReceiver flush_request_rx;
    FlushCompletionSender shutdown_completion_tx;
    FlushCompletionReceiver shutdown_completion_rx;
    FlushCompletionSender endpoint_completion_tx;
    FlushCompletionReceiver endpoint_completion_rx;
};

inline AgentChannels make_agent_channels() {
    auto [termination_tx, termination_rx] = runtime::make_queue<types::TerminationStrategy>(kTerminationCapacity);
    auto [flush_tx, flush_rx] = runtime::make_queue<FlushRequester>(kFlushRequestCapacity);
    auto [shutdown_tx, shutdown_rx] = runtime::make_queue<FlushCompleted>(kFlushCompletionCapacity);
    auto [endpoint_tx, endpoint_rx] = runtime::make_queue<FlushCompleted>(kFlushCompletionCapacity);
    return AgentChannels{std::move(termination_tx), std::move(termination_rx), std::move(flush_tx),
                         std::move(flush_rx),       std::move(shutdown_tx),    std::move(shutdown_rx),
                         std::move(endpoint_tx),    std::move(endpoint_rx)};
}

}  // namespace velder::app
