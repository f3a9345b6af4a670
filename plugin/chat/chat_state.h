// The chat room's state: permission relaunches and model choices under way,
// the settle signals the page may wait on, Codex's sandbox verdicts, the CLI
// restarts' targets and the Muse settings this app last wrote on each machine.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "plugin/kernel/poison.h"

namespace quorrin::agents {

struct ChatState {
  // The agents whose permission relaunch is under way; those whose model
  // the user chose in this run (the spawn then adopts nothing from a
  // transcript).
  Poisonable<std::unordered_set<std::string>> permission_relaunching;
  Poisonable<std::unordered_set<std::string>> model_choices;
  // The mode each Claude Code agent was in when it was switched into bypass
  // in this run: where it goes back when the CLI refuses bypass.
  Poisonable<std::unordered_map<std::string, std::string>> bypass_from;
  // Background work of an agent that the page may wait for: its signal is
  // registered when the work starts and completed when it ends.
  struct SettleSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  struct SettleRegistry {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<SettleSignal>> signals;
  };
  std::shared_ptr<SettleRegistry> settle_registry = std::make_shared<SettleRegistry>();
  Poisonable<bool> local_claude_setup;
  // Codex's sandbox verdicts by (host id, Codex version): true works.
  Poisonable<std::map<std::pair<std::string, std::string>, bool>> codex_sandbox_verdicts;
  // The CLI version each (device, harness) pair's agents are to be brought
  // onto ("local" or the host id); an entry lives while its restart worker
  // runs.
  Poisonable<std::map<std::pair<std::string, std::string>, std::string>> cli_restart_targets;
  // What this app last wrote into each machine's Muse settings, by the road
  // to the machine: while the file still holds it (the write checks, on the
  // machine and under its lock), the next write needs no read first.
  struct MuseWritten {
    std::string path, text;
  };
  Poisonable<std::map<std::string, MuseWritten, std::less<>>> muse_written;
};

}  // namespace quorrin::agents
