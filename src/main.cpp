/*
 * Bounds the malloc arenas before run_application starts any threads.
 */
#include "lib/startup.h"
#include "util/malloc_arenas.h"

int main(int argc, char** argv) {
  tessary::util::bound_malloc_arenas();
  return tessary::lib::run_application(argc, argv);
}
