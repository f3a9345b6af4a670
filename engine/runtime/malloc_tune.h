// How the engine asks glibc's allocator to hold memory; set once, at start,
// before any thread runs.
#pragma once

namespace quorrin::runtime {

// The engine is mostly idle agents and short bursts (a spawn, a probe's
// output, a flood of records): memory a burst took is given back when it
// is freed, instead of kept for a next burst that may never come.
void malloc_tune_for_idle();

}  // namespace quorrin::runtime
