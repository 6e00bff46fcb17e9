#include "base/heap.hpp"

#include <malloc.h>

#include <cstddef>

// jemalloc's control interface, present only where jemalloc is linked in.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace velder::base {

void release_free_heap_pages() noexcept {
    if (mallctl != nullptr) {
        // "arena.<MALLCTL_ARENAS_ALL>.purge": every arena's unused dirty pages.
        (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        return;
    }
    ::malloc_trim(0);
}

}  // namespace velder::base
