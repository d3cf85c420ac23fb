#pragma once
// The C library's allocator keeps one arena per thread that ever allocated, up to eight per core, and an
// arena keeps what it once held. With a large pool of worker threads, every large reply served on a new thread
// would leave its own high-water mark behind. One arena shared by all threads keeps the node's memory bounded
// (measured in bench/listing_memory.sh against more arenas and jemalloc); small blocks still come from each
// thread's own cache without the arena's lock.

namespace tessary::util {

// At most this many arenas, unless MALLOC_ARENA_MAX in the environment says otherwise.
inline constexpr int MALLOC_ARENAS = 1;

// Call first thing in main, before any thread starts. Returns the limit set, or 0 when the environment's
// choice was kept or the allocator refused.
int bound_malloc_arenas();

}  // namespace tessary::util
