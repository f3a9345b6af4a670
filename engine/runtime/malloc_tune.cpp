#include "engine/runtime/malloc_tune.h"

#if QUORRIN_JEMALLOC
#include <jemalloc/jemalloc.h>

// One arena, and per-thread caches only for the I/O threads
// (runtime::IoThreads turns on each one's own), holding blocks of at most
// 4 KiB, 8 of each size at most.
//
// Records are allocated on the thread that reads a child and freed on the
// one that writes to a connection: the C library's allocator spent a fifth
// of the engine's time in futex calls around its arena locks there, while
// jemalloc's per-size-class locks are held for a few instructions, and a
// cache on each of the (few) I/O threads takes most records past them: a
// quarter more events per second from one busy child.
//
// The caches are kept small because an idle thread never gives its cache
// back. jemalloc's default caches on every thread held about three times
// the memory per idle agent (each of the I/O and pool threads kept up to
// about 100 KiB; the pool threads are mostly idle), and with blocks up to
// 8 KiB and 16 of each, one thread's cache of line buffers and other 2 to
// 8 KiB blocks from spawning agents once held about 650 KiB; a full cache
// is now under 200 KiB.
//
// More arenas spread the locks but each keeps its own partly used slabs.
// Freed pages go back to the system after jemalloc's default decay; a
// shorter decay purged on the hot path and cost a third of the throughput.
const char* malloc_conf = "narenas:1,tcache:false,tcache_max:4096,tcache_nslots_small_max:8,tcache_nslots_large:4";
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
