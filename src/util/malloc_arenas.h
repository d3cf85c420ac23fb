#pragma once
// The C library's allocator keeps one arena per thread that ever allocated, up to eight per core, and an
// arena keeps what it once held: with a large pool of worker threads, every large reply served on a new thread
// would leave its own high-water mark behind. A single arena bounds that best, but then every worker takes the
// same lock for each allocation, and under load they queue on it (measured in bench/status_throughput.sh: a
// third of the throughput, and a p99 near a second on a busy machine). One arena per core, at most eight, keeps
// the workers apart while memory stays bounded (bench/listing_memory.sh).

namespace tessary::util {

// At most this many arenas whatever the number of cores, unless MALLOC_ARENA_MAX in the environment says
// otherwise.
inline constexpr int MALLOC_ARENAS = 8;

// Call first thing in main, before any thread starts. Returns the limit set, or 0 when the environment's
// choice was kept or the allocator refused.
int bound_malloc_arenas();

}  // namespace tessary::util
