#include "util/malloc_arenas.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>

namespace tessary::util {

int bound_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return 0;
  // The cores this process may run on, which a confined start (taskset, a container) makes fewer.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : MALLOC_ARENAS;
  const int arenas = std::clamp(cores, 2, MALLOC_ARENAS);
  return ::mallopt(M_ARENA_MAX, arenas) == 1 ? arenas : 0;
}

}  // namespace tessary::util
