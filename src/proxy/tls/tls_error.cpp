#include "proxy/tls/tls_error.hpp"

namespace velder::proxy {

BoxedError boxed_error(std::string text) { return std::make_shared<base::TextError>(std::move(text)); }

std::string error_text(const BoxedError& error) { return error ? error->display() : std::string("unknown error"); }

}  // namespace velder::proxy
