// The page's commands that make an agent's engine events reach it:
// `gui_observe` (status events of a list of agents), `gui_subscribe` and
// `gui_unsubscribe` (one more or one less view following an agent's whole
// event stream). Every step is applied to the agent's link, its peer
// clients and the older engines retiring behind it.
#pragma once

#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents {

void follow_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
