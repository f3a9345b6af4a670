// The commands declared but not carried by this build (they answer
// "notAvailable" once their arguments are checked).
#pragma once

#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents {

void unbuilt_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
