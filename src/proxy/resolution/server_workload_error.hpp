#pragma once
// Why a server workload could not be reached: a host lookup or a connect
// that failed. Callers log and report the display text.
#include <boost/system/error_code.hpp>
#include <string>
#include <utility>

namespace velder::proxy {

struct ServerWorkloadError {
    std::string text;
    // The system's error where there is one (refused, unreachable, ...);
    // empty for a time-out or an empty lookup result.
    boost::system::error_code code;

    const std::string& display() const noexcept { return text; }
};

}  // namespace velder::proxy
