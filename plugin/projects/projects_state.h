// The projects room's state: the default effort per Claude model, which the
// effort-defaults task replaces and new agents' defaults read.
#pragma once

#include "plugin/harness/effort_defaults.h"

namespace quorrin::agents {

struct ProjectsState {
  harness::EffortDefaultsCache effort_defaults;
};

}  // namespace quorrin::agents
