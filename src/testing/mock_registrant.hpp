#pragma once
// The double of the registration attempt, and the shared form in which it
// stands where callers on several tasks hold one registrant.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "controlplane/registrant.hpp"
#include "runtime/mutex.hpp"
#include "testing/mock.hpp"

namespace velder::testing {

using RegistrationAttemptResult = tl::expected<void, std::string>;

class MockRegistrant final : public controlplane::Registrant {
    VELDER_MOCK(MockRegistrant)
    VELDER_MOCK_ASYNC(register_velder, (std::string, controlplane::StoredToken, std::chrono::milliseconds),
                      RegistrationAttemptResult)
};

// A double behind an asynchronous lock, shared: each attempt takes the lock
// (waiting while another caller holds it), runs the double's attempt inside
// it and completes with the double's result, so attempts through one handle
// run one after another, each to its end. Set expectations through
// `locked->mock` before sharing.
class SharedMockRegistrant final : public controlplane::Registrant {
public:
    struct Locked {
        runtime::AsyncMutex mutex;
        MockRegistrant mock;
    };

    explicit SharedMockRegistrant(std::shared_ptr<Locked> locked) : locked_(std::move(locked)) {}

    boost::asio::awaitable<RegistrationAttemptResult> register_velder(std::string url, controlplane::StoredToken token,
                                                                      std::chrono::milliseconds timeout) override {
        return register_on(locked_, std::move(url), std::move(token), timeout);
    }

    const std::shared_ptr<Locked>& locked() const noexcept { return locked_; }

private:
    // The awaitable holds the handle, so the lock outlives the call.
    static boost::asio::awaitable<RegistrationAttemptResult> register_on(std::shared_ptr<Locked> locked,
                                                                         std::string url,
                                                                         controlplane::StoredToken token,
                                                                         std::chrono::milliseconds timeout) {
        auto guard = co_await locked->mutex.lock();
        co_return co_await locked->mock.register_velder(std::move(url), std::move(token), timeout);
    }

    std::shared_ptr<Locked> locked_;
};

}  // namespace velder::testing
