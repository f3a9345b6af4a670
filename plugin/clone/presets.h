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

// A copy of a large tree takes its time; the bound only keeps a cp stuck on
// a dead mount from holding its caller for ever. The tail of what cp said is
// its failure text.
inline constexpr kit::SubprocessOptions kCpRun{
    .timeout = std::chrono::seconds(3600),
    .grace = std::chrono::seconds(2),
    .stdout_cap = 64u << 10,
    .stderr_cap = 64u << 10,
    .stderr_keep_tail = true,
    .stop_on_stdout_overflow = false,
};

}  // namespace quorrin::clone
