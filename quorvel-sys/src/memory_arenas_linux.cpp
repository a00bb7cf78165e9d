#include "quorvel/sys/memory_arenas.h"

#include <malloc.h>

#include <cstdlib>

namespace quorvel::sys {

void limit_memory_arenas(int arenas) {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
    (void)mallopt(M_ARENA_MAX, arenas);
  }
}

} // namespace quorvel::sys
