#pragma once
// The C library's allocator keeps one arena per thread that ever allocated, up to eight per core, and an
// arena keeps what it once held. With a large pool of worker threads, every large reply served on a new thread
// would leave its own high-water mark behind; a few arenas shared by all threads keep the node's memory bounded.

namespace tessary::util {

// At most this many arenas, unless MALLOC_ARENA_MAX in the environment says otherwise.
inline constexpr int MALLOC_ARENAS = 2;

// Call first thing in main, before any thread starts. Returns the limit set, or 0 when the environment's
// choice was kept or the allocator refused.
int bound_malloc_arenas();

}  // namespace tessary::util
