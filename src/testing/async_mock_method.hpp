#pragma once
// An operation whose result is pending (an awaitable). The call only makes
// the awaitable, which holds the double and the arguments; selecting,
// counting, checking and answering all happen at its first resume, so an
// awaitable dropped unawaited leaves no trace on the double.
#include <boost/asio/awaitable.hpp>

#include "testing/mock_method.hpp"

namespace velder::testing {

template <class Sig>
class AsyncMockMethod;

template <class R, class... Args>
class AsyncMockMethod<R(Args...)> : public MockMethod<R(Args...)> {
public:
    using call_result = boost::asio::awaitable<R>;
    using MockMethod<R(Args...)>::MockMethod;

    // Arguments taken by value live in the coroutine frame until the first
    // resume; reference arguments stay borrowed for as long as the awaitable.
    boost::asio::awaitable<R> call(Args... args) const {
        co_return MockMethod<R(Args...)>::call(std::forward<Args>(args)...);
    }
};

}  // namespace velder::testing
