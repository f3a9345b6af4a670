/*
 * Maps a close outcome to the UI record and to its log form, and supplies small helpers that
 * split, shrink or extend the lists and maps used by promotion and agent removal. Both mappings
 * visit the same variant and let NoWork fall to the last branch, so an alternative added later
 * would pass as no work until each gets its own branch. No state is kept between calls: results
 * are returned or written into the caller's containers.
 */
#include "plugin/agents/close_assessment.h"

#include "base/json/write.h"

namespace quorrin::agents {

// Fills only the case, branch and three flags; the file lists and `could_not_verify` keep their
// defaults for the caller to set.
CloseAssessment close_assessment_from_outcome(CloseAssessmentOutcome o) {
  CloseAssessment a;
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, outcome::Landed>) {
          a.close_case = CloseCase::landed;
          a.has_remote = true;
        } else if constexpr (std::is_same_v<V, outcome::PushedNoPr>) {
          a.close_case = CloseCase::pushed_no_pr;
          a.branch = std::move(v.branch);
          a.has_remote = true;
        } else if constexpr (std::is_same_v<V, outcome::OnlyLocal>) {
          a.close_case = CloseCase::only_local;
          a.has_remote = v.has_remote;
          a.dirty = v.dirty;
          a.ahead = v.ahead;
        } else {
          a.close_case = CloseCase::no_work;
        }
      },
      o);
  return a;
}

std::string close_outcome_debug(const CloseAssessmentOutcome& o) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, outcome::Landed>) {
          return "Landed";
        } else if constexpr (std::is_same_v<V, outcome::PushedNoPr>) {
          return "PushedNoPr { branch: " + json::to_text(v.branch) + " }";
        } else if constexpr (std::is_same_v<V, outcome::OnlyLocal>) {
          return std::string("OnlyLocal { has_remote: ") + flag(v.has_remote) + ", dirty: " + flag(v.dirty) +
                 ", ahead: " + flag(v.ahead) + " }";
        } else {
          return "NoWork";
        }
      },
      o);
}

PromotionSplit promotion_outcomes_partition(std::vector<PromotionOutcome> outcomes) {
  PromotionSplit s;
  for (auto& o : outcomes) {
    if (o.promoted) {
      s.promoted.push_back(std::move(o.path));
    } else {
      s.failed.push_back(std::move(o));
    }
  }
  s.all_promoted = s.failed.empty();
  return s;
}

std::string promotion_incomplete_text(const std::vector<PromotionOutcome>& failed) {
  std::map<std::string, std::string> by_path;
  for (const auto& o : failed) by_path.insert_or_assign(o.path, o.reason ? *o.reason : "ioError");
  return "promotionIncomplete:" + json::to_text(by_path);
}

LocalFile assess_promote(PromoteItem item) {
  return {std::move(item.path), item.kind == ChangeKind::added ? "added" : "modified", item.collision,
          std::move(item.changed_keys), item.size};
}

vuvudazid::Agent agent_record_remove(std::vector<vuvudazid::Agent>& agents, size_t pos) {
  // `at` throws for a position past the end before the list is touched. The record is moved out
  // first because `erase` shifts the later ones down.
  vuvudazid::Agent a = std::move(agents.at(pos));
  agents.erase(agents.begin() + static_cast<std::ptrdiff_t>(pos));
  return a;
}

void refcount_release(std::map<std::string, uint64_t>& counts, const std::optional<std::string>& key) {
  if (!key || counts.empty()) return;
  auto it = counts.find(*key);
  if (it == counts.end()) return;
  // A count of 0 is erased like a count of 1, so the unsigned decrement cannot wrap.
  if (it->second <= 1) counts.erase(it);
  else --it->second;
}

void carry_exclude_pathspec(std::vector<std::string>& args, std::string_view name) {
  std::string spec = ":(exclude,glob)**/" + std::string(name);
  if (name != ".quorrin-*") spec += "/**";
  args.push_back(transport::transport_shell_quote(spec));
}

}  // namespace quorrin::agents
