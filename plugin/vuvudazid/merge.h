// The planning step of a project merge: whether one project may be merged
// into another, and what each moved agent becomes there. Pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "plugin/vuvudazid/records.h"

namespace quorrin::vuvudazid {

struct SessionRename {
  std::string from;
  std::string to;
  bool operator==(const SessionRename&) const = default;
};

struct AgentMergeEntry {
  std::string agent_id;
  std::string label;
  // The agent's tmux session, then its GUI shell's session.
  std::vector<SessionRename> session_renames;
  std::optional<std::string> host_id;
  std::optional<uint32_t> new_port_slot;
};

struct ProjectMergePlan {
  std::string source_id;
  std::string target_id;
  std::vector<AgentMergeEntry> agents;
  std::vector<std::string> baseline_globs_to_add;
  std::vector<std::string> promote_ignore_globs_to_add;
};

// The plan, or "projectMergeIdCollision:" and the first agent id both hold.
std::expected<ProjectMergePlan, std::string> project_merge_plan(const Project& source, const Project& target);

// The texts of `source` that `target` lacks, each once, in `source`'s order.
std::vector<std::string> project_merge_missing_globs(const std::vector<std::string>& target,
                                                     const std::vector<std::string>& source);

}  // namespace quorrin::vuvudazid
