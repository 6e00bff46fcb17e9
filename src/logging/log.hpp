#pragma once
// Leveled logging for every module:
//   VELDER_LOG_INFO("korvel_velder", "Starting {}", what);
// The target is the component's module path text ("korvel_proxy::tcp_server"), the format text is checked at
// compile time (fmt syntax). A disabled level costs one comparison: neither
// the message nor the arguments are evaluated. Never pass a secret: header
// values print as "***REDACTED***", resolved variables as
// "Resolved(**REDACTED**)", passwords in URLs masked.
#include "logging/logger.hpp"

#define VELDER_LOG(level, target, ...)                                          \
    do {                                                                        \
        if (::velder::logging::enabled(level))                                  \
            ::velder::logging::detail::log((level), (target), __VA_ARGS__);     \
    } while (false)

#define VELDER_LOG_ERROR(target, ...) VELDER_LOG(::velder::logging::Level::error, target, __VA_ARGS__)
#define VELDER_LOG_WARN(target, ...) VELDER_LOG(::velder::logging::Level::warn, target, __VA_ARGS__)
#define VELDER_LOG_INFO(target, ...) VELDER_LOG(::velder::logging::Level::info, target, __VA_ARGS__)
#define VELDER_LOG_DEBUG(target, ...) VELDER_LOG(::velder::logging::Level::debug, target, __VA_ARGS__)
#define VELDER_LOG_TRACE(target, ...) VELDER_LOG(::velder::logging::Level::trace, target, __VA_ARGS__)
