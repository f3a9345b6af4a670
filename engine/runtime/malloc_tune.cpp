#include "engine/runtime/malloc_tune.h"

#include <malloc.h>

namespace quorrin::runtime {

void malloc_tune_for_idle() {
  // By default every thread that allocates gets its own arena (up to eight
  // per core), and each arena keeps up to 128 KiB of freed memory at its
  // top plus a 128 KiB pad. Short-lived threads (one per probe, reading a
  // machine-wide process listing) and the I/O threads each left about
  // 100 KiB of touched, free memory behind, most of the engine's resident
  // growth at its first agents. Two arenas keep lock contention low, since
  // most small blocks come and go through each thread's own cache anyway;
  // a free top of more than 32 KiB goes back to the system.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_TOP_PAD, 0);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024);
}

}  // namespace quorrin::runtime
