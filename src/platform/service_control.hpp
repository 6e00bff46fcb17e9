#pragma once
// The agent's conversation with the service manager after start: register a
// control handler under the service name and report Running; the handler
// turns a Stop into one message on the service-stop channel.
//
// The state that waits for that message and makes the StopPending and
// Stopped reports belongs to the shutdown handling; it needs only:
//   co_await registration.stop_receiver.receive();
//   scm.set_service_status(registration.status_handle, stop_pending_status());
//   ...
//   scm.set_service_status(registration.status_handle, stopped_status());
#include <cstdint>
#include <mutex>
#include <optional>

#include <tl/expected.hpp>

#include "platform/service_control_manager.hpp"
#include "platform/service_status.hpp"
#include "platform/service_stop_channel.hpp"

namespace velder::platform {

struct ServiceControlRegistration {
    ServiceStopReceiver stop_receiver;
    ServiceStatusHandle status_handle;
};

// Creates the service-stop channel, registers service_stop_handler for
// `korvel_velder` and reports Running. Fails with the manager's error when
// registering or the Running report fails (the handler then stays
// registered, as the operating system leaves it).
tl::expected<ServiceControlRegistration, ServiceError> register_service_control(
    ServiceControlManager& scm = default_service_control_manager());

// The registration context: owns the channel's sending end until the first
// Stop has been handled.
class ServiceStopContext {
public:
    explicit ServiceStopContext(ServiceStopSender sender) : sender_(std::move(sender)) {}

private:
    friend std::uint32_t service_stop_handler(std::uint32_t, std::uint32_t, void*, ServiceStopContext&);
    std::mutex mutex_;
    std::optional<ServiceStopSender> sender_;
};

// Answers a control:
//   Stop         logs "Received a stop command from the Service Control
//                Manager.", sends the one stop message and releases the
//                sending end: kNoError. When the message cannot be sent (the
//                receiver is gone) a warning with kStopSendFailure and
//                kErrorServiceCannotAcceptCtrl; a later Stop, with a stop
//                already under way, gets kErrorServiceCannotAcceptCtrl too.
//   Interrogate  kNoError, nothing else.
//   any other    kErrorCallNotImplemented.
// Never blocks and never ends the process.
std::uint32_t service_stop_handler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                   ServiceStopContext& context);

}  // namespace velder::platform
