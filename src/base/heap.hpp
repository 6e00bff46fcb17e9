#pragma once
// The process heap, whichever allocator serves it: jemalloc in the agent's
// own builds, glibc's (or a sanitizer's) otherwise.
namespace velder::base {

// Gives the heap's free pages back to the system now: jemalloc's arenas are
// purged, glibc's heap trimmed. It takes a while on a large heap: call it
// off the workers.
void release_free_heap_pages() noexcept;

}  // namespace velder::base
