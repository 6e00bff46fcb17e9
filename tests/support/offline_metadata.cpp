// Linked into the test programs whose code gathers assessments the
// production way (directive resolution, certificate chains, the command
// queue): before any test runs, the process-wide gatherer is one whose
// metadata hosts are a loopback port nothing listens on. Its probes are
// refused at once, the platform stays unknown, and no test sends anything
// to the link-local metadata addresses, whether or not it runs inside a
// network namespace.
#include <memory>

#include "assessment/gatherer.hpp"

namespace {

constexpr const char* kRefusingHost = "127.0.0.1:1";

[[maybe_unused]] const bool installed = [] {
    auto state = std::make_shared<velder::assessment::PlatformState>(kRefusingHost, kRefusingHost, std::nullopt);
    return velder::assessment::set_shared_assessment_gatherer(
        velder::assessment::new_assessment_gatherer(kRefusingHost, kRefusingHost, std::move(state)));
}();

}  // namespace
