// What the agents' shells and the terminals share of this machine's tmux:
// the lock around its configuration's rewrite, whether this launch has
// reloaded it into a running server, and the dark-theme flag the shells
// start with.
#pragma once

#include <atomic>

#include "plugin/kernel/poison.h"

namespace quorrin::agents {

struct CommandRunState {
  PoisonMutex tmux_conf_lock;
  // Set by the first write of the configuration in this launch, whichever
  // of a terminal's attach and a shell's start comes first.
  std::atomic<bool> tmux_conf_reloaded{false};
  Poisonable<bool> claude_theme;
  // The dark-theme flag; a poisoned lock reads as false.
  bool claude_theme_dark() {
    auto t = claude_theme.lock();
    return !t.poisoned() && *t;
  }
};

}  // namespace quorrin::agents
