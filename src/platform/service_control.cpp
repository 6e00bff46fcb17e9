#include "platform/service_control.hpp"

#include <memory>

#include "logging/log.hpp"

namespace velder::platform {

std::uint32_t service_stop_handler(std::uint32_t control, std::uint32_t /*event_type*/,
                                   void* /*event_data*/, ServiceStopContext& context) {
    switch (control) {
        case kServiceControlStop: {
            VELDER_LOG_INFO(kServiceControlLogTarget,
                            "Received a stop command from the Service Control Manager.");
            std::optional<ServiceStopSender> sender;
            {
                std::lock_guard lock(context.mutex_);
                sender.swap(context.sender_);
            }
            if (!sender) return kErrorServiceCannotAcceptCtrl;  // a stop is already under way
            auto sent = sender->send();
            sender.reset();  // once the message is taken, the channel reads as closed
            if (!sent) {
                VELDER_LOG_WARN(kServiceControlLogTarget, "{}", sent.error().text);
                return kErrorServiceCannotAcceptCtrl;
            }
            return kNoError;
        }
        case kServiceControlInterrogate:
            return kNoError;
        default:
            return kErrorCallNotImplemented;
    }
}

tl::expected<ServiceControlRegistration, ServiceError> register_service_control(ServiceControlManager& scm) {
    auto [sender, receiver] = make_service_stop_channel();
    auto context = std::make_shared<ServiceStopContext>(std::move(sender));
    auto handle = scm.register_service_ctrl_handler(
        kServiceName, [context](std::uint32_t control, std::uint32_t event_type, void* event_data) {
            return service_stop_handler(control, event_type, event_data, *context);
        });
    if (!handle) return tl::unexpected(std::move(handle.error()));
    if (auto running = scm.set_service_status(*handle, running_status()); !running)
        return tl::unexpected(std::move(running.error()));
    return ServiceControlRegistration{std::move(receiver), *handle};
}

}  // namespace velder::platform
