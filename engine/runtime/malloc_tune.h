// How the engine's allocator is set to hold memory. In the builds with
// jemalloc linked in, the settings are compiled into the executable (read by
// jemalloc at its first allocation, before main); with the C library's
// allocator (the sanitizer builds), they are set once, at start, before any
// thread runs.
#pragma once

namespace quorrin::runtime {

// The engine is mostly idle agents and short bursts (a spawn, a probe's
// output, a flood of records): memory a burst took is given back when it
// is freed, instead of kept for a next burst that may never come.
void malloc_tune_for_idle();

}  // namespace quorrin::runtime
