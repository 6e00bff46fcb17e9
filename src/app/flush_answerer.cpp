#include "app/flush_answerer.hpp"

#include <utility>

namespace velder::app {

boost::asio::awaitable<void> answer_flush_requests(FlushRequestReceiver requests,
                                                   FlushCompletionSender shutdown_completion,
                                                   FlushCompletionSender endpoint_completion) {
    while (auto requester = co_await requests.recv()) {
        auto& completion =
            *requester == FlushRequester::FromShutdownHandler ? shutdown_completion : endpoint_completion;
        // Never waits: a full channel already holds an unread answer that the
        // next waiter takes, and a closed one has nobody left to tell. Waiting
        // here could leave the shutdown handler's request unanswered behind an
        // endpoint request whose client went away.
        (void)completion.try_send(FlushCompleted{});
    }
}

runtime::TaskHandle<void> start_flush_answerer(const boost::asio::any_io_executor& ex, FlushRequestReceiver requests,
                                               FlushCompletionSender shutdown_completion,
                                               FlushCompletionSender endpoint_completion) {
    return runtime::spawn(ex, answer_flush_requests(std::move(requests), std::move(shutdown_completion),
                                                    std::move(endpoint_completion)));
}

}  // namespace velder::app
