// The restart of a device's chat agents onto the CLI version a sync left
// there: passes over the agents an engine serves, each idle one still on an
// older CLI released and spawned again once per target, busy ones waited
// for (a pause between passes) until a deadline. One worker per (device,
// harness); its services come from the app.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plugin/cli_converge/versions.h"

namespace quorrin::cli_converge {

struct RestartTimings {
  std::chrono::milliseconds deadline{18000 * 1000};
  std::chrono::milliseconds pause{60 * 1000};
  // QUORRIN_TEST_CLI_RESTART_DEADLINE_MS and QUORRIN_TEST_CLI_RESTART_PAUSE_MS.
  static RestartTimings from_env();
};

struct RestartAgent {
  std::string project_id, agent_id;
  // The agent's harness id ("claude", "codex", "muse").
  std::string harness;
};

struct RestartChild {
  bool busy = true;
  std::optional<std::string> cli_version;
};

struct RestartServices {
  // The pending target of this worker's key; none: the entry is gone.
  std::function<std::optional<CliVersion>()> target;
  // Under the pending map's lock: removes the entry and answers true when it
  // still holds exactly `target` or `force` is set; false leaves it.
  std::function<bool(const CliVersion& target, bool force)> finish;
  // The device's agents that an engine serves, in document order, of
  // every harness.
  std::function<std::vector<RestartAgent>()> served;
  // The engine's children, asked of the first served agent's link; none
  // when they cannot be read.
  std::function<std::optional<std::map<std::string, RestartChild>>(const RestartAgent& first)> children;
  // What keeps an agent busy by the link's own view: "turn", "workflow",
  // "task", "shell", or none.
  std::function<std::optional<std::string>(const RestartAgent&)> blocking;
  // "not-running", "released" or "timeout".
  std::function<std::string(const RestartAgent&)> release;
  std::function<void(const RestartAgent&, const std::string& release_outcome)> respawn;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// `harness` is "claude" (its lines are claude_cli.*, keyed by device) or
// "codex" / "muse" (cli_converge.* with harness=). Runs on the caller's
// thread until the worker finishes.
void cli_restart_worker(const std::string& harness, const std::string& device, const RestartServices& svc,
                        const RestartTimings& timings);

}  // namespace quorrin::cli_converge
