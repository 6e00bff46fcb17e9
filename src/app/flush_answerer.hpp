#pragma once
// Stands in for the event reporting task until the event queue exists: it
// answers every flush request at once, on the completion channel of the
// requester, so that the shutdown hand-shake and /flush-events complete.
// There are no queued events to send yet.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/agent_channels.hpp"
#include "runtime/task.hpp"

namespace velder::app {

// Ends when every flush-request sender is gone; it then releases both
// completion senders, so a waiting requester sees its channel closed.
boost::asio::awaitable<void> answer_flush_requests(FlushRequestReceiver requests,
                                                   FlushCompletionSender shutdown_completion,
                                                   FlushCompletionSender endpoint_completion);

runtime::TaskHandle<void> start_flush_answerer(const boost::asio::any_io_executor& ex, FlushRequestReceiver requests,
                                               FlushCompletionSender shutdown_completion,
                                               FlushCompletionSender endpoint_completion);

}  // namespace velder::app
