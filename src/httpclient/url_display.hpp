#pragma once
// URLs as error texts and log lines show them: the password masked.
#include <string>

#include "net/url.hpp"

namespace velder::httpclient {

// The URL's serialization with any password replaced by "***".
std::string display_url(const net::Url& url);

}  // namespace velder::httpclient
