#pragma once
// One access event with every field set to a fixed value, for tests of the
// event queue and its reporting.
#include "controlplane/access_event.hpp"

namespace velder::testing {

// Event type "test.request" at "2000-01-01T00:00:00.123", client
// 127.0.0.1:123 ("1", "client"), server 50.1.2.3:123 ("2", "server") on
// kSampleEventServerHost, proxy port 8080, Info, Passthrough.
controlplane::AccessEvent sample_event();

inline constexpr const char* kSampleEventServerHost = "backend.velder.test";

}  // namespace velder::testing
