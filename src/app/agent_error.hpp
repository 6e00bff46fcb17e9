#pragma once
// The agent body's result: success, or one error with a display text that the
// service entry writes to the log.
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "runtime/task.hpp"

namespace velder::app {

struct AgentError {
    std::string text;

    const std::string& display() const noexcept { return text; }
    bool operator==(const AgentError&) const = default;
};

using AgentResult = tl::expected<void, AgentError>;

inline tl::unexpected<AgentError> agent_error(std::string text) {
    return tl::unexpected(AgentError{std::move(text)});
}

// A task that panicked or was cancelled, as the body's error.
inline AgentError agent_error_from(const runtime::TaskError& error) { return AgentError{error.to_string()}; }

}  // namespace velder::app
