// The command runs of agents' shell sessions: each run's status as the page
// sees it and where a launched run lives. The composition root owns the
// registry and hands it to each command's call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/json/fields.h"
#include "plugin/kernel/poison.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents {

// A run of a command in an agent's shell session: its status as the UI sees
// it (serialised in this order), and the registry entry around it.
struct CommandRun {
  std::string run_id;
  std::string anchor;
  std::string script;
  std::string state;  // starting, running, needsInput, finished, startFailed
  std::optional<int32_t> exit_code;
  bool cancelled = false;
  std::optional<std::string> output;
  std::optional<uint64_t> duration_ms;
  std::optional<std::string> note;
  bool truncated = false;
  uint64_t total_bytes = 0;
};
constexpr auto json_record(std::type_identity<CommandRun>) {
  using json::field;
  return json::record<CommandRun>(
      "command run", field("runId", &CommandRun::run_id), field("anchor", &CommandRun::anchor),
      field("script", &CommandRun::script), field("state", &CommandRun::state),
      field("exitCode", &CommandRun::exit_code, json::optional), field("cancelled", &CommandRun::cancelled),
      field("output", &CommandRun::output, json::optional), field("durationMs", &CommandRun::duration_ms, json::optional),
      field("note", &CommandRun::note, json::optional), field("truncated", &CommandRun::truncated),
      field("totalBytes", &CommandRun::total_bytes));
}

// Where a launched run lives: its pane and run directory on its host.
struct CommandRunPane {
  std::string run_dir;
  std::string pane_id;
  transport::HostTransport transport;
  bool login = false;  // reached through the distribution or ssh
  bool remote = false;
  std::optional<std::string> host_label;
};

struct CommandRunEntry {
  CommandRun status;
  std::string agent_id;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<CommandRunPane> pane;  // none while starting
};

struct CommandRuns {
  Poisonable<std::unordered_map<std::string, CommandRunEntry>> runs;
};

}  // namespace quorrin::agents
