// The commands the plugin core answers itself: the short vuvudazid edits
// (agent order, a project's default browser profile) and the document and
// UI state reads and patches the page starts with.
#pragma once

#include "plugin/core/dispatcher.h"

namespace quorrin::agents {

void inline_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
