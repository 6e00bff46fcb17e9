// Linked into the benchmark's agent only: VELDER_BENCH_UPSTREAM_POOL=0 makes
// it open a server connection per forwarded request, as it did before the
// pool, so that one build measures both.
#include <cstdlib>
#include <cstring>

#include "proxy/protocols/http/upstream_pool.hpp"

namespace {

[[maybe_unused]] const bool applied = [] {
    const char* v = std::getenv("VELDER_BENCH_UPSTREAM_POOL");
    if (v != nullptr && std::strcmp(v, "0") == 0) velder::proxy::set_upstream_pooling_enabled(false);
    return true;
}();

}  // namespace
