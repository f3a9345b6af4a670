// The page's commands on clone folders: orphan clones (listed, assessed,
// removed only inside the app's projects folder and only while no agent
// owns them), an agent's build caches, and an agent's baseline settled
// before the agent goes. The clones themselves (creation, seeding, sync,
// promote, the guarded remove) are plugin/clone's, below the kernel; their
// collection after an agent goes is plugin/lifecycle's `clone_gc`.
#pragma once

#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents {

void clone_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
