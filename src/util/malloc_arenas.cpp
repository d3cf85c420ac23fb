#include "util/malloc_arenas.h"

#include <malloc.h>

#include <cstdlib>

namespace tessary::util {

int bound_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return 0;
  return ::mallopt(M_ARENA_MAX, MALLOC_ARENAS) == 1 ? MALLOC_ARENAS : 0;
}

}  // namespace tessary::util
