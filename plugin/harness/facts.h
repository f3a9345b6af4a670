// What a new agent record takes from its harness: the descriptor's models,
// default model, efforts and standard mode, and whether the feature matrix
// lets the harness run bare. The plugin core's `agent_add` and
// `history_reopen` make records through it.
#pragma once

#include <optional>

#include "plugin/agents/agent_new.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::harness {

// Always an answer; the unknown kind gets Claude Code's facts.
std::optional<agents::HarnessFacts> harness_facts(vuvudazid::HarnessKind kind);

}  // namespace quorrin::harness
