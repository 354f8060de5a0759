/*
 * Looks at the environment before calling mallopt, because a limit set from code would override
 * the number chosen there.
 */
#include "foundation/runtime/malloc_arenas.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace qel::runtime {

void LimitMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr) {
    return;
  }
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace qel::runtime
