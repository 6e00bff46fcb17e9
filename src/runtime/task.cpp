#include "runtime/task.hpp"

namespace velder::runtime {

std::string TaskError::to_string() const {
    if (kind == Kind::cancelled) return "task " + std::to_string(id) + " was cancelled";
    return "task " + std::to_string(id) + " panicked with message \"" + message + "\"";
}

namespace detail {

std::string current_exception_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace detail
}  // namespace velder::runtime
