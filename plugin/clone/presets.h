// The limits the clones' programs run under: one preset for each kind of run,
// shared by the clone's creation, its background work and the remote seed.
#pragma once

#include <chrono>

#include "kit/subprocess.h"

namespace quorrin::clone {

// A network git command (a fetch may reach an unreachable host): ended after
// ten seconds, 8 MiB of each output.
inline constexpr kit::SubprocessOptions kGitFetchRun{
    .timeout = std::chrono::seconds(10),
    .grace = std::chrono::seconds(1),
    .stdout_cap = 8u << 20,
    .stderr_cap = 8u << 20,
    .stderr_keep_tail = false,
    .stop_on_stdout_overflow = false,
};


}  // namespace quorrin::clone
