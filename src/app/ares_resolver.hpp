#pragma once
// HostResolver on c-ares: the system's resolver configuration
// (/etc/resolv.conf, /etc/hosts), A and AAAA asked together, the answer's
// smallest record TTL as its validity, and the sockets driven by Asio.
//
//   auto resolver = make_ares_resolver();   // or the reason it cannot be built
//   auto answer = co_await (*resolver)->lookup("example.test");
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "app/host_resolver.hpp"

namespace velder::app {

inline constexpr std::chrono::seconds kIpLiteralValidity{86400};

// Fails when c-ares cannot be initialised or the resolver configuration
// cannot be read, with c-ares's text of the cause.
tl::expected<std::shared_ptr<HostResolver>, std::string> make_ares_resolver();

}  // namespace velder::app
