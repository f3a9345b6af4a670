#include "engine/runtime/malloc_tune.h"

#if QUORRIN_JEMALLOC
#include <jemalloc/jemalloc.h>

// One arena and no per-thread caches. Records are allocated on the thread
// that reads a child and freed on the one that writes to a connection: the
// C library's allocator spent a fifth of the engine's time in futex calls
// around its arena locks there, while jemalloc's per-size-class locks are
// held for a few instructions. Its per-thread caches bought no measurable
// speed on that path (each cache fills and flushes through the same locks),
// yet each of the two dozen I/O and pool threads kept up to about 100 KiB in
// its cache, and an idle thread never gives it back: with them the engine
// held three times the memory per idle agent. More arenas spread the locks
// but each keeps its own partly used slabs. Freed pages go back to the
// system after jemalloc's default decay; a shorter decay purged on the hot
// path and cost a third of the throughput.
const char* malloc_conf = "narenas:1,tcache:false";
#else
#include <malloc.h>
#endif

namespace quorrin::runtime {

void malloc_tune_for_idle() {
#if !QUORRIN_JEMALLOC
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
#endif
}

}  // namespace quorrin::runtime
