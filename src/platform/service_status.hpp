#pragma once
// The service's status vocabulary, in the operating system's numbering so
// that status records read the same on every platform, and the three reports
// the agent makes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velder::platform {

inline constexpr std::string_view kServiceName = "korvel_velder";

// The log target of service control lines. It keeps the name it has on every
// platform, so that log readers find the stop line under one target.
inline constexpr std::string_view kServiceControlLogTarget = "korvel_velder::shutdown_handling::windows";

// An operating-system failure of service control, as display text.
struct ServiceError {
    std::string text;
};

enum class ServiceState : std::uint32_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
};
std::string_view service_state_name(ServiceState state) noexcept;

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAcceptStop = 1;

// Control codes handed to a control handler.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

// A control handler's answers.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;

struct ServiceStatus {
    std::uint32_t service_type = kServiceWin32OwnProcess;
    ServiceState current_state = ServiceState::Running;
    std::uint32_t controls_accepted = kServiceAcceptStop;
    std::uint32_t win32_exit_code = kNoError;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t checkpoint = 0;
    std::chrono::milliseconds wait_hint{0};

    bool operator==(const ServiceStatus&) const = default;
};

// Stop stays declared accepted in all three.
ServiceStatus running_status();       // checkpoint 0, no wait hint
ServiceStatus stop_pending_status();  // checkpoint 1, wait hint 30 s
ServiceStatus stopped_status();       // checkpoint 2, exit code 0

// The systemd notify datagram for a status, if the status has one:
//   Running      "READY=1"
//   StopPending  "STOPPING=1\nEXTEND_TIMEOUT_USEC=<wait hint in µs>"
//   StartPending "EXTEND_TIMEOUT_USEC=<wait hint in µs>" (when there is one)
//   Stopped      none: the process's end says it
std::optional<std::string> notify_message(const ServiceStatus& status);

}  // namespace velder::platform
