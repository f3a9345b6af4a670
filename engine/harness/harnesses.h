// The registration of the harness adapters: which factory makes the adapter
// of a child of each wire kind. The engine's own adapters are registered
// here and nowhere else; a kind without a factory cannot be spawned.
// Tests (and later adapters) register theirs with harness_register.
#pragma once

#include "engine/child/harness.h"

namespace quorrin::harness {

// The factory for the kind; empty when no adapter serves it.
child::HarnessFactory harness_factory(child::WireKind kind);

// Puts `factory` in place for the kind (an empty one removes it); the
// previous factory is returned.
child::HarnessFactory harness_register(child::WireKind kind, child::HarnessFactory factory);

}  // namespace quorrin::harness
