// What the agents' shells and the terminals share of this machine's tmux:
// the lock around its configuration's rewrite and the dark-theme flag the
// shells start with.
#pragma once

#include "plugin/kernel/poison.h"

namespace quorrin::agents {

struct CommandRunState {
  PoisonMutex tmux_conf_lock;
  Poisonable<bool> claude_theme;
  // The dark-theme flag; a poisoned lock reads as false.
  bool claude_theme_dark() {
    auto t = claude_theme.lock();
    return !t.poisoned() && *t;
  }
};

}  // namespace quorrin::agents
