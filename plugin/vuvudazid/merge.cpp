/*
 * Works out a merge without changing either project: it refuses when an agent id occurs in both,
 * then settles each source agent's label, port slot and session names against what the target
 * already uses. Labels and slots given out along the way count as used for the agents after them.
 */
#include "plugin/vuvudazid/merge.h"

#include <algorithm>
#include <set>

#include "plugin/vuvudazid/record_ops.h"

namespace quorrin::vuvudazid {

std::vector<std::string> project_merge_missing_globs(const std::vector<std::string>& target,
                                                     const std::vector<std::string>& source) {
  std::set<std::string> seen(target.begin(), target.end());
  std::vector<std::string> out;
  // `seen` starts with the target's globs, so target [a] and source [b, a, b] give [b].
  for (const auto& g : source) {
    if (seen.insert(g).second) out.push_back(g);
  }
  return out;
}

std::expected<ProjectMergePlan, std::string> project_merge_plan(const Project& source, const Project& target) {
  for (const auto& s : source.agents) {
    for (const auto& t : target.agents) {
      if (s.id == t.id) return std::unexpected("projectMergeIdCollision:" + s.id);
    }
  }
  std::set<std::string> labels;
  std::vector<uint32_t> slots;
  for (const auto& t : target.agents) {
    labels.insert(t.label);
    if (t.port_slot) slots.push_back(*t.port_slot);
  }
  ProjectMergePlan plan;
  plan.source_id = source.id;
  plan.target_id = target.id;
  for (const auto& a : source.agents) {
    AgentMergeEntry e;
    e.agent_id = a.id;
    e.label = a.label;
    for (uint32_t n = 2; labels.contains(e.label); ++n) e.label = a.label + " (" + std::to_string(n) + ")";
    labels.insert(e.label);
    if (a.port_slot) {
      if (std::find(slots.begin(), slots.end(), *a.port_slot) != slots.end()) {
        // With slot 0 used in the target and source slots 0 and 1, the first agent gets 1, which
        // makes the second collide and get 2. `new_port_slot` stays empty for an agent that keeps
        // its slot or has none.
        e.new_port_slot = label_first_free_number(slots);
        slots.push_back(*e.new_port_slot);
      } else {
        slots.push_back(*a.port_slot);
      }
    }
    std::string from = agent_session_name(source.id, a.id);
    std::string to = agent_session_name(target.id, a.id);
    e.session_renames = {{from, to}, {from + "-shell", to + "-shell"}};
    e.host_id = a.host_id;
    plan.agents.push_back(std::move(e));
  }
  plan.baseline_globs_to_add = project_merge_missing_globs(target.baseline_globs, source.baseline_globs);
  plan.promote_ignore_globs_to_add = project_merge_missing_globs(target.promote_ignore_globs, source.promote_ignore_globs);
  return plan;
}

}  // namespace quorrin::vuvudazid
