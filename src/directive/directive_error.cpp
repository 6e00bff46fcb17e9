#include "directive/directive_error.hpp"

namespace velder::directive {

std::string DirectiveError::text() const {
    if (const auto* e = json_error()) return e->text();
    return std::get<std::string>(error_);
}

}  // namespace velder::directive
