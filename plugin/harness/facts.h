// What a new agent record takes from its harness: the descriptor's models,
// default model, efforts and standard mode, and whether the feature matrix
// lets the harness run bare. The plugin core's `agent_add` and
// `history_reopen` make records through it.
//
// `feature_matrix.json` is the built-in feature matrix (51 rows, notes and
// evidence per cell); CMake compiles it in as one text
// (`feature_matrix_doc.cpp.in`), parsed once into `MatrixFeature`s for
// `harness_feature_supported` (a row's `appDisabled` is an optional text).
// `facts` turns a descriptor and the matrix's "bare" into the
// `agents::HarnessFacts` a new record is made from.
#pragma once

#include <optional>

#include "plugin/agents/agent_new.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::harness {

// Always an answer; the unknown kind gets Claude Code's facts.
std::optional<agents::HarnessFacts> harness_facts(vuvudazid::HarnessKind kind);

}  // namespace quorrin::harness
