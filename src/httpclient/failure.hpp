#pragma once
// An internal failure before it becomes an HttpError with its stage and URL.
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "httpclient/http_error.hpp"

namespace velder::httpclient::detail {

struct Failure {
    HttpErrorKind kind = HttpErrorKind::Io;
    std::vector<std::string> causes;  // outermost first
    boost::system::error_code ec;     // the I/O error behind it, if any
};

}  // namespace velder::httpclient::detail
