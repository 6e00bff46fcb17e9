#include "proxy/resolution/unregistered_agent_delay.hpp"

#include <algorithm>
#include <utility>

#include "controlplane/registration_state.hpp"
#include "logging/log.hpp"
#include "types/options_store.hpp"

namespace velder::proxy {
namespace {

constexpr const char* kTarget = "korvel_proxy::protocols::unregistered_agent_delay";

class ProductionUnregisteredAgentOperations final : public UnregisteredAgentOperations {
public:
    boost::asio::awaitable<bool> is_registered() override {
        auto checker = controlplane::new_registration_checker();
        co_return co_await checker->velder_is_registered();
    }

    // The slots, once all filled, stay so: only then is the answer at hand.
    std::optional<bool> is_registered_now() override {
        if (controlplane::control_plane_state().all_filled()) return true;
        return std::nullopt;
    }

    boost::asio::awaitable<void> delay() override {
        const std::uint64_t millis = types::global_args()->registration_buffer;
        co_await delay_unregistered_request(millis);
    }

    bool is_within_delay_window() override {
        const std::uint64_t window = types::global_args()->unregistered_delay_window;
        return unregistered_delay_window_start().is_within(runtime::Clock::now(), window);
    }
};

}  // namespace

boost::asio::awaitable<void> UnregisteredAgentHandler::delay_if_unregistered() {
    // Awaited into a named value: GCC 12 miscompiles a co_await inside an if condition here.
    const bool registered = co_await operations_->is_registered();
    if (registered) co_return;
    if (operations_->is_within_delay_window()) co_await operations_->delay();
}

bool UnregisteredAgentHandler::may_go_now() { return operations_->is_registered_now() == true; }

std::unique_ptr<UnregisteredAgentOperations> new_unregistered_agent_operations() {
    return std::make_unique<ProductionUnregisteredAgentOperations>();
}

std::shared_ptr<UnregisteredAgentHandling> new_unregistered_agent_handler() {
    return std::make_shared<UnregisteredAgentHandler>(new_unregistered_agent_operations());
}

bool DelayWindowStart::is_within(runtime::Clock::time_point now, std::uint64_t window_secs) {
    runtime::Clock::time_point start;
    {
        std::lock_guard lock(m_);
        if (!start_) start_ = now;
        start = *start_;
    }
    const auto elapsed = now > start ? std::chrono::duration_cast<std::chrono::seconds>(now - start).count() : 0;
    return static_cast<std::uint64_t>(elapsed) < window_secs;
}

std::optional<runtime::Clock::time_point> DelayWindowStart::start() const {
    std::lock_guard lock(m_);
    return start_;
}

DelayWindowStart& unregistered_delay_window_start() {
    static DelayWindowStart start;
    return start;
}

boost::asio::awaitable<void> delay_unregistered_request(std::uint64_t millis) {
    VELDER_LOG_INFO(kTarget,
                    "A request was received, but the Velder is currently unregistered. Waiting {} milliseconds "
                    "before handling the request.",
                    millis);
    if (millis == 0) co_return;
    // Beyond what the monotonic clock can add; such a wait is for ever in practice.
    constexpr std::uint64_t kLongest = std::uint64_t{1} << 42;
    co_await runtime::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(millis, kLongest))));
}

}  // namespace velder::proxy
