/*
 * Reduces engine clients, vuvudazid records, paths and usage figures to the items a caller has to
 * act on, and keeps no state between calls. The host steps share one test, whether the host's
 * seeded projects include the project id. The path steps rest on path_inside, which compares whole
 * components and never touches the disk. The current time, the predicates and the sibling lookup
 * come from the caller.
 */
#include "plugin/agents/selections.h"

#include <algorithm>

#include "plugin/vuvudazid/instances.h"

namespace quorrin::agents {

std::vector<BusyAgent> client_busy_agents(const EngineClientView& client) {
  std::vector<BusyAgent> out;
  for (auto& id : client.agent_ids()) {
    std::optional<BusyWork> w;
    // The order of the tests ranks the work: an agent with an open turn and a running shell is
    // reported once, as turn. Each question is a separate call, so the answers may stem from
    // slightly different moments.
    if (client.agent_turn_open(id)) w = BusyWork::turn;
    else if (client.agent_workflow_running(id)) w = BusyWork::workflow;
    else if (client.agent_tasks_open(id)) w = BusyWork::subagent;
    else if (client.agent_shells_running(id)) w = BusyWork::shell;
    // The ids live in a temporary vector that belongs to this loop, so moving one out takes
    // nothing from the client.
    if (w) out.push_back({std::move(id), *w});
  }
  return out;
}

// An agent is stale when its word is "busy", neither set nor the workflow test accounts for it,
// and it has been busy for at least kStaleBusyAfter. At 300 seconds it is listed, at 299 it is
// not.
std::vector<std::string> stale_busy_agents(const std::map<std::string, std::string>& status_words,
                                           const std::set<std::string>& first, const std::set<std::string>& second,
                                           const std::function<bool(std::string_view)>& workflow_running,
                                           const std::map<std::string, Clock::time_point>& busy_since,
                                           Clock::time_point now) {
  std::vector<std::string> out;
  for (const auto& [id, word] : status_words) {
    if (word != "busy" || first.count(id) || second.count(id) || workflow_running(id)) continue;
    auto it = busy_since.find(id);
    // Without a start time there is no age to judge, so the agent is left out.
    if (it == busy_since.end()) continue;
    // The system clock can be set back; a start that then lies in the future counts as age zero.
    auto age = now > it->second ? now - it->second : Clock::duration::zero();
    if (age >= kStaleBusyAfter) out.push_back(id);
  }
  return out;
}

std::optional<std::pair<EngineClientRef, uint16_t>> retiring_client_with_port(
    const std::vector<EngineClientRef>& retiring) {
  for (const auto& c : retiring) {
    // The port is read once and returned with its client, so the caller gets the value that was
    // tested here.
    if (auto p = c->port()) return std::pair{c, *p};
  }
  return std::nullopt;
}

EngineClientRef remote_history_client(const std::vector<EngineClientRef>& clients) {
  for (const auto& c : clients) {
    if (c->serves_ssh_host()) return c;
  }
  return nullptr;
}

// Takes alive from the fresh flags alone and third from the held ones alone, while busy and
// working are set if either side has them. Fresh {false, false, true, true} with held {true, true,
// false, false} gives {false, true, false, true}.
ActivityFlags activity_merge(const ActivityFlags& fresh, const std::optional<ActivityFlags>& held) {
  ActivityFlags h = held.value_or(ActivityFlags{});
  return {fresh.alive, fresh.busy || h.busy, held ? held->third : false, fresh.working || h.working};
}

std::string_view route_class_name(RouteClass c) {
  switch (c) {
    case RouteClass::route: return "Route";
    case RouteClass::observer: return "Observer";
    case RouteClass::unrouted: return "Unrouted";
    case RouteClass::foreign: return "Foreign";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new class lacks its case.
  return "Foreign";
}

std::vector<AvailableProject> available_projects(const std::vector<vuvudazid::Project>& projects) {
  std::vector<AvailableProject> out;
  for (const auto& p : projects) {
    if (p.available) out.push_back({p.id, p.name, p.path, p.managed_base});
  }
  return out;
}

namespace {
bool seeded(const vuvudazid::Host& h, std::string_view project_id) {
  return std::find(h.seeded_projects.begin(), h.seeded_projects.end(), project_id) != h.seeded_projects.end();
}
}  // namespace

std::vector<GcCandidate> gc_project_candidates(const std::vector<vuvudazid::Project>& projects,
                                               const std::vector<vuvudazid::Host>& hosts,
                                               const std::optional<std::string>& project_id,
                                               const SiblingAgents& siblings) {
  std::vector<GcCandidate> out;
  for (const auto& p : projects) {
    if (!p.available || (project_id && p.id != *project_id)) continue;
    // A project counts as remote when one of its agents has a host, or when a host still lists it
    // as seeded though no agent runs there. The sibling lookup is called only for projects that
    // pass.
    bool remote = std::any_of(p.agents.begin(), p.agents.end(), [](const auto& a) { return a.host_id.has_value(); }) ||
                  std::any_of(hosts.begin(), hosts.end(), [&](const auto& h) { return seeded(h, p.id); });
    if (!remote) continue;
    out.push_back({p.id, p.path, siblings(p.agents), p.baseline_globs});
  }
  return out;
}

std::vector<ProjectHost> project_hosts(const std::vector<vuvudazid::Host>& hosts, std::string_view project_id,
                                       const std::function<bool(const vuvudazid::Host&)>& test) {
  std::vector<ProjectHost> out;
  for (const auto& h : hosts) {
    // The test runs only for hosts seeded with the project.
    if (seeded(h, project_id) && test(h)) out.push_back({h.id, h.remote_base_root});
  }
  return out;
}

// Tells whether inner is outer itself or lies below it: "/a/b" holds "/a/b" and "/a/b/c" but not
// "/a/bc". The check is lexical, so ".." is folded as text and links are not resolved.
bool path_inside(const stdfs::path& outer, const stdfs::path& inner) {
  auto o = outer.lexically_normal(), i = inner.lexically_normal();
  auto ii = i.begin();
  for (auto oi = o.begin(); oi != o.end(); ++oi, ++ii) {
    // "/a/b/" ends in an empty component. Comparing it with the "c" of "/a/b/c" would wrongly
    // fail.
    if (oi->empty() && std::next(oi) == o.end()) break;  // a trailing "/"
    if (ii == i.end() || *oi != *ii) return false;
  }
  return true;
}

bool path_in_siblings(const Siblings& s, const stdfs::path& p) {
  stdfs::path dir(s.dir);
  if (!path_inside(dir, p)) return false;
  // Only the first component below dir is matched. With dir "/w" and prefix "p-", "/w/p-1/src"
  // gives "p-1" and matches, while "/w/q/p-1" gives "q" and does not.
  auto rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  if (rel.empty() || rel == ".") return false;
  std::string first = rel.begin()->string();
  if (first == "." || first == "..") return false;
  return first.starts_with(s.prefix);
}

std::vector<std::pair<std::string, bool>> merge_check_hosts(const std::vector<vuvudazid::Host>& hosts,
                                                            std::string_view project_id, std::string_view folder_name,
                                                            const std::vector<stdfs::path>& paths) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& h : hosts) {
    if (!seeded(h, project_id)) continue;
    bool flag = false;
    if (h.remote_base_root) {
      stdfs::path clones = *h.remote_base_root / "clones" / std::string(folder_name);
      // True when no path lies in this project's clones folder on the host, which includes an
      // empty path list. A host without a remote base root keeps false.
      flag = std::none_of(paths.begin(), paths.end(), [&](const auto& p) { return path_inside(clones, p); });
    }
    out.emplace_back(h.id, flag);
  }
  return out;
}

std::string agent_session_name(std::string_view project_id, std::string_view agent_id) {
  return "quorrin-" + std::string(project_id) + "-" + std::string(agent_id);
}

std::vector<ReaperCandidate> reaper_candidates(
    const std::vector<vuvudazid::Project>& projects,
    const std::vector<std::pair<std::string, vuvudazid::Agent>>& appended) {
  std::vector<ReaperCandidate> out;
  auto add = [&](const std::string& pid, const vuvudazid::Agent& a) {
    // Appended agents get the same treatment as listed ones, and an agent present in both sources
    // appears twice.
    out.push_back({a.id, agent_session_name(pid, a.id), a.last_active_at, a.created_at, true, a.host_id.has_value()});
  };
  for (const auto& p : projects)
    for (const auto& a : p.agents) add(p.id, a);
  for (const auto& [pid, a] : appended) add(pid, a);
  return out;
}

std::vector<std::string> grown_disk_usage_keys(const std::map<std::string, uint64_t>& current,
                                               const std::map<std::string, uint64_t>& previous) {
  std::vector<std::string> out;
  for (const auto& [k, n] : current) {
    auto it = previous.find(k);
    // A key without an earlier figure counts from 0, so a new key with 0 bytes has not grown. Keys
    // found only in previous are not reported.
    if (n > (it == previous.end() ? 0 : it->second)) out.push_back(k);
  }
  return out;
}

std::expected<stdfs::path, std::string> chat_host_owners_dir(vuvudazid::AppFolders& folders) {
  auto d = vuvudazid::vuvudazid_owners_dir(folders);
  if (!d) return std::unexpected(d.error().chain());
  return *d;
}

}  // namespace quorrin::agents
