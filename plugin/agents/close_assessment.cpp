#include "plugin/agents/close_assessment.h"

#include "base/json/write.h"

namespace quorrin::agents {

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

std::string close_assessment_serialize(const CloseAssessment& a) { return json::to_text(a); }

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

void agent_record_insert_front(std::vector<vuvudazid::Agent>& agents, vuvudazid::Agent a) {
  agents.insert(agents.begin(), std::move(a));
}

vuvudazid::Agent agent_record_remove(std::vector<vuvudazid::Agent>& agents, size_t pos) {
  vuvudazid::Agent a = std::move(agents.at(pos));
  agents.erase(agents.begin() + static_cast<std::ptrdiff_t>(pos));
  return a;
}

TeardownTarget removal_teardown_target(const RemovalPlanEntry& e) {
  TeardownTarget t;
  t.agent_id = e.agent_id;
  if (e.in_place) t.folder = e.project_folder;
  else t.folder = e.clone_path;
  t.has_host = e.has_host;
  t.local_not_bare = e.local_not_bare;
  t.host_target = e.host_target;
  return t;
}

void refcount_release(std::map<std::string, uint64_t>& counts, const std::optional<std::string>& key) {
  if (!key || counts.empty()) return;
  auto it = counts.find(*key);
  if (it == counts.end()) return;
  if (it->second <= 1) counts.erase(it);
  else --it->second;
}

namespace {

bool label_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view label_trim(std::string_view t) {
  while (!t.empty() && label_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && label_space(t.back())) t.remove_suffix(1);
  return t;
}

// The first `n` characters (whole UTF-8 sequences) of well-formed text.
std::string_view label_head(std::string_view t, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < t.size() && count < n; ++count) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return t.substr(0, std::min(i, t.size()));
}

}  // namespace

std::optional<std::string> agent_label_from_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = label_trim(label_trim(*text).empty() ? std::string_view() : label_head(label_trim(*text), 60));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void carry_exclude_pathspec(std::vector<std::string>& args, std::string_view name) {
  std::string spec = ":(exclude,glob)**/" + std::string(name);
  if (name != ".quorrin-*") spec += "/**";
  args.push_back(transport::transport_shell_quote(spec));
}

}  // namespace quorrin::agents
