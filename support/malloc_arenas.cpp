// One heap arena for every thread when the process runs under an address-space limit.
#include "support/malloc_arenas.h"

#include <malloc.h>
#include <sys/resource.h>

void KeepOneArenaUnderAddressLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);
}
