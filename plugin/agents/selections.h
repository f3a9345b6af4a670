// Selection steps: each walks one list (vuvudazid records, engine clients,
// scan results) and gives the matching items in list order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/agents/busy.h"
#include "plugin/agents/records.h"
#include "plugin/vuvudazid/location.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

namespace stdfs = std::filesystem;

// What the selection steps ask of one engine client. The engine link
// implements it over its live client; every call takes the client's own
// lock briefly and no other.
class EngineClientView {
 public:
  virtual ~EngineClientView() = default;
  virtual std::vector<std::string> agent_ids() const = 0;
  virtual bool agent_turn_open(std::string_view id) const = 0;
  virtual bool agent_workflow_running(std::string_view id) const = 0;
  virtual bool agent_tasks_open(std::string_view id) const = 0;
  virtual bool agent_shells_running(std::string_view id) const = 0;
  virtual std::optional<uint16_t> port() const = 0;
  virtual bool serves_ssh_host() const = 0;
};
using EngineClientRef = std::shared_ptr<const EngineClientView>;

std::vector<BusyAgent> client_busy_agents(const EngineClientView& client);

using Clock = std::chrono::system_clock;
inline constexpr std::chrono::seconds kStaleBusyAfter{300};
std::vector<std::string> stale_busy_agents(const std::map<std::string, std::string>& status_words,
                                           const std::set<std::string>& first, const std::set<std::string>& second,
                                           const std::function<bool(std::string_view)>& workflow_running,
                                           const std::map<std::string, Clock::time_point>& busy_since,
                                           Clock::time_point now);

std::optional<std::pair<EngineClientRef, uint16_t>> retiring_client_with_port(
    const std::vector<EngineClientRef>& retiring);
EngineClientRef remote_history_client(const std::vector<EngineClientRef>& clients);

struct ActivityFlags {
  bool alive = false, busy = false, third = false, working = false;
  bool operator==(const ActivityFlags&) const = default;
};
ActivityFlags activity_merge(const ActivityFlags& fresh, const std::optional<ActivityFlags>& held);

enum class RouteClass : uint8_t { route, observer, unrouted, foreign };
std::string_view route_class_name(RouteClass c);

// ---- vuvudazid records ----

struct AvailableProject {
  std::string id, name;
  stdfs::path folder;
  bool managed_base = false;
};
std::vector<AvailableProject> available_projects(const std::vector<vuvudazid::Project>& projects);

// What project_sibling_agents lists for a project's agents.
using SiblingAgents = std::function<std::vector<std::string>(const std::vector<vuvudazid::Agent>&)>;
struct GcCandidate {
  std::string project_id;
  stdfs::path folder;
  std::vector<std::string> siblings;
  std::vector<std::string> baseline_globs;
};
std::vector<GcCandidate> gc_project_candidates(const std::vector<vuvudazid::Project>& projects,
                                               const std::vector<vuvudazid::Host>& hosts,
                                               const std::optional<std::string>& project_id,
                                               const SiblingAgents& siblings);

struct ProjectHost {
  std::string host_id;
  std::optional<stdfs::path> remote_base_root;
};
std::vector<ProjectHost> project_hosts(const std::vector<vuvudazid::Host>& hosts, std::string_view project_id,
                                       const std::function<bool(const vuvudazid::Host&)>& test);

std::vector<std::pair<std::string, bool>> merge_check_hosts(const std::vector<vuvudazid::Host>& hosts,
                                                            std::string_view project_id, std::string_view folder_name,
                                                            const std::vector<stdfs::path>& paths);

struct ReaperCandidate {
  std::string agent_id;
  std::string session;
  std::optional<int64_t> last_active_at;
  int64_t created_at = 0;
  bool listed = true;
  bool remote = false;
};
std::string agent_session_name(std::string_view project_id, std::string_view agent_id);
// Agents of the projects, then the appended (project id, agent) pairs.
std::vector<ReaperCandidate> reaper_candidates(
    const std::vector<vuvudazid::Project>& projects,
    const std::vector<std::pair<std::string, vuvudazid::Agent>>& appended);

// The value of the first pair whose path lies inside a root, a further
// folder, or a sibling folder (a folder of `dir` whose name starts with
// `prefix`).
template <class V>
std::optional<V> process_inside_removed(const std::vector<std::pair<stdfs::path, V>>& found,
                                        const std::vector<stdfs::path>& roots,
                                        const std::vector<stdfs::path>& further,
                                        const std::vector<Siblings>& siblings);
bool path_inside(const stdfs::path& outer, const stdfs::path& inner);
bool path_in_siblings(const Siblings& s, const stdfs::path& p);

std::vector<std::string> grown_disk_usage_keys(const std::map<std::string, uint64_t>& current,
                                               const std::map<std::string, uint64_t>& previous);

struct HistoryOpenKey {
  std::optional<std::string> host;
  std::string thread;
  auto operator<=>(const HistoryOpenKey&) const = default;
};
template <class Entry>
struct HistoryOpens {
  std::mutex mutex;
  std::map<HistoryOpenKey, Entry> open;
};
template <class Entry>
void history_open_release(HistoryOpens<Entry>& opens, const HistoryOpenKey& key) {
  std::lock_guard lk(opens.mutex);
  opens.open.erase(key);
}

// The entries each marker text decodes to (the cleanup code's decoder; a
// text that does not decode gives none), then the further entries.
template <class Entry>
std::vector<Entry> cleanup_marker_entries(
    const std::vector<std::string>& markers, std::vector<Entry> further,
    const std::function<std::optional<std::vector<Entry>>(std::string_view)>& decode) {
  std::vector<Entry> out;
  for (const auto& m : markers) {
    if (auto e = decode(m)) out.insert(out.end(), e->begin(), e->end());
  }
  out.insert(out.end(), std::make_move_iterator(further.begin()), std::make_move_iterator(further.end()));
  return out;
}

// The owners folder, or the resolver's error with its causes joined by ": ".
std::expected<stdfs::path, std::string> chat_host_owners_dir(vuvudazid::AppFolders& folders);

template <class V>
std::optional<V> process_inside_removed(const std::vector<std::pair<stdfs::path, V>>& found,
                                        const std::vector<stdfs::path>& roots,
                                        const std::vector<stdfs::path>& further,
                                        const std::vector<Siblings>& siblings) {
  for (const auto& [p, v] : found) {
    for (const auto& r : roots)
      if (path_inside(r, p)) return v;
    for (const auto& f : further)
      if (path_inside(f, p)) return v;
    for (const auto& s : siblings)
      if (path_in_siblings(s, p)) return v;
  }
  return std::nullopt;
}

}  // namespace quorrin::agents
