// An agent's clone given and taken away around a change of its target:
// `provision_clone` stores the clone's path first, then claims the
// project's ready spare for it and builds or finishes the clone in the
// background; `teardown_target_clone` closes the old host's port forward
// and removes the clone the agent left behind (on this PC directly, on a
// host through its coordinated cleanup). A teardown never fails: what a
// cleanup refuses is marked orphaned on its host for the sweep.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/kernel/app_state.h"
#include "plugin/lifecycle/cleanup_exec.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents::chat {

// "project not found", "agent not found", or the text of the failed save.
std::expected<void, std::string> provision_clone(AppState& st, std::string_view project_id, std::string_view agent_id);

// Where the agent's clone was before the move.
struct OldTargetTeardown {
  std::optional<std::filesystem::path> clone_path;
  std::optional<std::string> host_id;
  std::optional<uint32_t> port_slot;
  std::optional<transport::HostTarget> host_target;  // with the host's base root
  std::filesystem::path project_folder;
  bool from_this_pc = false;
};

// The cleanup request of a clone on an SSH host: the clone and its staging
// and trash families; none without a base root or for a folder outside the
// host's clones tree.
std::optional<Footprint> cleanup_target_for_clone(const OldTargetTeardown& old);

// The agent's GUI shell session on its old target ended: on the host's tmux
// server over ssh, or on this PC's. Failures are only logged.
void kill_shell(std::string_view project_id, std::string_view agent_id, const std::optional<transport::HostTarget>& host);

void teardown_target_clone(AppState& st, std::string_view agent_id, const OldTargetTeardown& old,
                           std::shared_ptr<PreparedCleanup> cleanup);

}  // namespace quorrin::agents::chat
