// The records of the vuvudazid document `agents.json`: the root
// `Vuvudazid`, projects with their agents, tasks and attachments, SSH hosts,
// the agent defaults and browser profiles.
//
// Every record is declared once in a field table (base/json): the same table
// reads it, writes its compact form (command results) and its document form
// (the value tree the file codec prints indented). Records are read only from
// JSON objects, strictly and all or nothing, and keep the members they do not
// know in `extra`, ordered by key and written back after their known keys.
// Enumeration texts this version does not know read as `unknown`; the file
// codec (codec.h) puts the texts that were read back on rewrite.
#pragma once

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/read.h"
#include "base/json/write.h"
#include "plugin/vuvudazid/shared_text.h"

namespace quorrin::vuvudazid {

namespace stdfs = std::filesystem;

// The members of a JSON object that its record does not know: key and value
// verbatim, ordered by key compared byte by byte, each key once.
class Extra {
 public:
  struct Entry {
    std::string k;
    boost::json::value v;
    std::string_view key() const { return k; }
    const boost::json::value& value() const { return v; }
    boost::json::value& value() { return v; }
    bool operator==(const Entry&) const = default;
  };

  void insert_or_assign(std::string_view key, boost::json::value v);
  const boost::json::value* find(std::string_view key) const;
  boost::json::value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool erase(std::string_view key);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  bool operator==(const Extra&) const = default;

 private:
  std::vector<Entry> entries_;
};

// Closed enumerations: exact, case-sensitive texts; any other text is unknown.
enum class HarnessKind : uint8_t { claude, muse, codex, unknown };
enum class UiMode : uint8_t { terminal, gui, unknown };
enum class TaskStatus : uint8_t { todo, inprogress, unknown };

std::string_view harness_kind_text(HarnessKind k);
HarnessKind harness_kind_parse(std::string_view text);
std::string_view ui_mode_text(UiMode m);
UiMode ui_mode_parse(std::string_view text);
std::string_view task_status_text(TaskStatus s);
// "idea" is an older word for todo.
TaskStatus task_status_parse(std::string_view text);

// The words each is written as, in enumerator order: the texts above and the
// page's types read them.
inline constexpr std::array<std::string_view, 4> kHarnessKindWords{"claude", "muse", "codex", "unknown"};
inline constexpr std::array<std::string_view, 3> kUiModeWords{"terminal", "gui", "unknown"};
inline constexpr std::array<std::string_view, 3> kTaskStatusWords{"todo", "inprogress", "unknown"};
constexpr const auto& page_words(std::type_identity<HarnessKind>) { return kHarnessKindWords; }
constexpr const auto& page_words(std::type_identity<UiMode>) { return kUiModeWords; }
constexpr const auto& page_words(std::type_identity<TaskStatus>) { return kTaskStatusWords; }

// Whether no component of the path names a build-output or cache folder
// ("node_modules", "target", ".cache", ...). "/" and "\" both separate.
bool vuvudazid_path_outside_build_dirs(std::string_view path);

// An agent clone's baseline: content hash per file path. Holds, and writes,
// no path inside a build-output folder and at most `cap` entries (the first
// ones in key order).
struct BaselineFingerprint : std::map<std::string, uint64_t> {
  static constexpr size_t cap = 2000;
  using std::map<std::string, uint64_t>::map;
  // The entries the rule keeps, in key order.
  BaselineFingerprint kept() const;
};

struct Agent {
  std::string id;
  HarnessKind kind = HarnessKind::claude;
  std::string label;
  int64_t created_at = 0;
  std::optional<stdfs::path> clone_path;
  std::optional<uint32_t> port_slot;
  bool preserved = false;
  bool in_place = false;
  bool baseline_pending = false;
  std::optional<int64_t> order;
  BaselineFingerprint baseline_fingerprint;
  bool important = false;
  std::optional<std::string> host_id;
  std::optional<int64_t> last_active_at;
  std::string model = "opus";
  std::string effort = "default";
  UiMode ui_mode = UiMode::terminal;
  std::optional<std::string> claude_session_id;
  std::vector<std::string> session_history;
  bool bare = false;
  std::string permission_mode = "auto";
  bool target_locked = false;
  std::optional<std::string> browser_profile_id;
  std::optional<std::string> preparation;
  Extra extra;
  bool operator==(const Agent&) const = default;
};

struct Attachment {
  uint32_t n = 0;
  std::string path;
  Extra extra;
  bool operator==(const Attachment&) const = default;
};

struct Task {
  std::string id;
  std::string title;
  SharedText details;
  std::optional<std::string> project_id;
  int64_t created_at = 0;
  TaskStatus status = TaskStatus::todo;
  std::optional<std::string> agent_id;
  std::optional<int64_t> order;
  std::vector<Attachment> attachments;
  Extra extra;
  bool operator==(const Task&) const = default;
};

struct ProjectIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::optional<std::string> root_commit;
  std::optional<uint64_t> birth_ns;
  Extra extra;
  bool operator==(const ProjectIdentity&) const = default;
};

struct Project {
  std::string id;
  std::string name;
  stdfs::path path;
  std::vector<Agent> agents;
  int64_t created_at = 0;
  bool available = true;
  std::vector<Task> tasks;
  std::vector<std::string> baseline_globs = {".env*"};
  std::vector<std::string> promote_ignore_globs;
  bool managed_base = false;
  bool base_behind_origin = false;
  bool seed_no_local_source = false;
  std::optional<ProjectIdentity> identity;
  std::optional<std::string> default_browser_profile_id;
  Extra extra;
  bool operator==(const Project&) const = default;
};

struct Host {
  std::string id;
  std::string alias;
  std::string label;
  int64_t created_at = 0;
  std::optional<std::string> os;
  std::optional<std::string> arch;
  std::optional<stdfs::path> remote_base_root;
  bool provisioned = false;
  bool claude_authed = false;
  bool deploy_key_installed = false;
  std::optional<std::string> remote_claude_path;
  std::optional<std::string> remote_muse_path;
  bool muse_authed = false;
  std::optional<std::string> remote_codex_path;
  bool codex_authed = false;
  std::optional<std::string> remote_mosh_server_path;
  std::optional<bool> mosh_reachable;  // none: not tested since added or provisioned
  std::vector<stdfs::path> orphaned_clones;
  std::vector<std::string> orphaned_sessions;
  std::vector<std::string> orphaned_projects;
  std::vector<std::string> seeded_projects;
  Extra extra;
  bool operator==(const Host&) const = default;
};

struct AgentDefaults {
  std::string model = "opus";
  std::string effort = "default";
  Extra extra;  // written right after `effort`
  UiMode ui_mode = UiMode::gui;
  std::string harness = "claude";
  std::string muse_effort = "default";
  std::map<std::string, std::string> default_models;   // harness kind text -> model id
  std::map<std::string, std::string> default_efforts;  // model id -> effort text
  std::optional<bool> auto_resume_at_usage_limit;
  bool operator==(const AgentDefaults&) const = default;
};

struct BrowserProfile {
  std::string id;
  std::string name;
  Extra extra;
  bool operator==(const BrowserProfile&) const = default;
};

struct Vuvudazid {
  uint32_t schema_version = 0;  // as read; the file is always written with 1
  std::vector<Project> projects;
  std::vector<Task> tasks;
  std::vector<Host> hosts;
  AgentDefaults settings;
  std::vector<BrowserProfile> browser_profiles;
  Extra extra;
  // Runtime only, never read or written: agents the permission-mode decay
  // leaves alone (their mode was set explicitly while the app runs), and
  // agents whose stored mode it lowered (written back as stored).
  std::set<std::string> decay_exempt_agents;
  std::set<std::string> bypass_decayed_agents;
};

// ---- field tables ----

constexpr auto json_record(std::type_identity<Agent>) {
  using namespace json;
  return record_keeping<Agent>(
      "struct Agent", &Agent::extra, field("id", &Agent::id), field("kind", &Agent::kind),
      field("label", &Agent::label), field("createdAt", &Agent::created_at),
      field("clonePath", &Agent::clone_path, optional, null_absent),
      field("portSlot", &Agent::port_slot, optional, null_absent),
      field("preserved", &Agent::preserved, defaulted), field("inPlace", &Agent::in_place, defaulted),
      field("baselinePending", &Agent::baseline_pending, defaulted),
      field("order", &Agent::order, optional, null_absent),
      field("baselineFingerprint", &Agent::baseline_fingerprint, defaulted),
      field("important", &Agent::important, defaulted), field("hostId", &Agent::host_id, optional, null_absent),
      field("lastActiveAt", &Agent::last_active_at, optional, null_absent),
      field("model", &Agent::model, defaulted), field("effort", &Agent::effort, defaulted),
      field("uiMode", &Agent::ui_mode, defaulted),
      field("claudeSessionId", &Agent::claude_session_id, optional, null_absent),
      field("sessionHistory", &Agent::session_history, defaulted, omit_absent),
      field("bare", &Agent::bare, defaulted), field("permissionMode", &Agent::permission_mode, defaulted),
      field("targetLocked", &Agent::target_locked, defaulted),
      field("browserProfileId", &Agent::browser_profile_id, optional, omit_absent),
      field("preparation", &Agent::preparation, optional, omit_absent));
}

constexpr auto json_record(std::type_identity<Attachment>) {
  using namespace json;
  return record_keeping<Attachment>("struct Attachment", &Attachment::extra, field("n", &Attachment::n),
                                    field("path", &Attachment::path));
}

constexpr auto json_record(std::type_identity<Task>) {
  using namespace json;
  return record_keeping<Task>("struct Task", &Task::extra, field("id", &Task::id), field("title", &Task::title),
                              field("details", &Task::details, defaulted),
                              field("projectId", &Task::project_id, optional, omit_absent),
                              field("createdAt", &Task::created_at), field("status", &Task::status),
                              field("agentId", &Task::agent_id, optional, null_absent),
                              field("order", &Task::order, optional, null_absent),
                              field("attachments", &Task::attachments, defaulted));
}

constexpr auto json_record(std::type_identity<ProjectIdentity>) {
  using namespace json;
  return record_keeping<ProjectIdentity>("struct ProjectIdentity", &ProjectIdentity::extra,
                                         field("dev", &ProjectIdentity::dev), field("ino", &ProjectIdentity::ino),
                                         field("rootCommit", &ProjectIdentity::root_commit, optional, null_absent),
                                         field("birthNs", &ProjectIdentity::birth_ns, optional, omit_absent));
}

constexpr auto json_record(std::type_identity<Project>) {
  using namespace json;
  return record_keeping<Project>(
      "struct Project", &Project::extra, field("id", &Project::id), field("name", &Project::name),
      field("path", &Project::path), field("agents", &Project::agents), field("createdAt", &Project::created_at),
      field("available", &Project::available, defaulted), field("tasks", &Project::tasks, defaulted),
      field("baselineGlobs", &Project::baseline_globs, defaulted),
      field("promoteIgnoreGlobs", &Project::promote_ignore_globs, defaulted),
      field("managedBase", &Project::managed_base, defaulted),
      field("baseBehindOrigin", &Project::base_behind_origin, defaulted),
      field("seedNoLocalSource", &Project::seed_no_local_source, defaulted),
      field("identity", &Project::identity, optional, null_absent),
      field("defaultBrowserProfileId", &Project::default_browser_profile_id, optional, omit_absent));
}

constexpr auto json_record(std::type_identity<Host>) {
  using namespace json;
  return record_keeping<Host>(
      "struct Host", &Host::extra, field("id", &Host::id), field("alias", &Host::alias),
      field("label", &Host::label), field("createdAt", &Host::created_at),
      field("os", &Host::os, optional, null_absent), field("arch", &Host::arch, optional, null_absent),
      field("remoteBaseRoot", &Host::remote_base_root, optional, null_absent),
      field("provisioned", &Host::provisioned, defaulted), field("claudeAuthed", &Host::claude_authed, defaulted),
      field("deployKeyInstalled", &Host::deploy_key_installed, defaulted),
      field("remoteClaudePath", &Host::remote_claude_path, optional, null_absent),
      field("remoteMusePath", &Host::remote_muse_path, optional, omit_absent),
      field("museAuthed", &Host::muse_authed, defaulted, only_true),
      field("remoteCodexPath", &Host::remote_codex_path, optional, omit_absent),
      field("codexAuthed", &Host::codex_authed, defaulted, only_true),
      field("remoteMoshServerPath", &Host::remote_mosh_server_path, optional, null_absent),
      field("moshReachable", &Host::mosh_reachable, optional, null_absent),
      field("orphanedClones", &Host::orphaned_clones, defaulted),
      field("orphanedSessions", &Host::orphaned_sessions, defaulted),
      field("orphanedProjects", &Host::orphaned_projects, defaulted),
      field("seededProjects", &Host::seeded_projects, defaulted));
}

constexpr auto json_record(std::type_identity<AgentDefaults>) {
  using namespace json;
  return unknown_after(
      record_keeping<AgentDefaults>(
          "struct AgentDefaults", &AgentDefaults::extra, field("model", &AgentDefaults::model),
          field("effort", &AgentDefaults::effort), field("uiMode", &AgentDefaults::ui_mode, defaulted),
          field("harness", &AgentDefaults::harness, defaulted, omit_default),
          field("museEffort", &AgentDefaults::muse_effort, defaulted, omit_default),
          field("defaultModels", &AgentDefaults::default_models, defaulted, omit_absent),
          field("defaultEfforts", &AgentDefaults::default_efforts, defaulted, omit_absent),
          field("autoResumeAtUsageLimit", &AgentDefaults::auto_resume_at_usage_limit, optional, omit_absent)),
      "effort");
}

constexpr auto json_record(std::type_identity<BrowserProfile>) {
  using namespace json;
  return record_keeping<BrowserProfile>("struct BrowserProfile", &BrowserProfile::extra,
                                        field("id", &BrowserProfile::id), field("name", &BrowserProfile::name));
}

constexpr auto json_record(std::type_identity<Vuvudazid>) {
  using namespace json;
  return record_keeping<Vuvudazid>("struct Vuvudazid", &Vuvudazid::extra,
                                   field("schemaVersion", &Vuvudazid::schema_version, defaulted),
                                   field("projects", &Vuvudazid::projects),
                                   field("tasks", &Vuvudazid::tasks, defaulted),
                                   field("hosts", &Vuvudazid::hosts, defaulted),
                                   field("settings", &Vuvudazid::settings, defaulted),
                                   field("browserProfiles", &Vuvudazid::browser_profiles, defaulted));
}

// ---- custom readers and writers (found by the base reader through ADL) ----

namespace detail {

template <class T>
concept ObjectRecord = std::is_same_v<T, Agent> || std::is_same_v<T, Attachment> || std::is_same_v<T, Task> ||
                       std::is_same_v<T, ProjectIdentity> || std::is_same_v<T, Host> ||
                       std::is_same_v<T, AgentDefaults> || std::is_same_v<T, BrowserProfile> ||
                       std::is_same_v<T, Vuvudazid>;

inline std::unexpected<json::Error> fail(json::Error e) { return std::unexpected(std::move(e)); }

// A unit enumeration: a string, or an object with a single member whose key
// is that string and whose value is null.
template <class C, class E>
json::Result read_unit_enum(const C& c, E& out, E (*parse)(std::string_view), std::string_view unit_word) {
  if (c.kind() == json::Kind::string) {
    out = parse(c.str());
    return {};
  }
  if (c.kind() == json::Kind::object) {
    if (c.size() != 1) return fail(json::Error::invalid_value(c.found(), "map with a single key"));
    return c.each_member([&](std::string_view key, const C& v) -> json::Result {
      if (v.kind() != json::Kind::null) return fail(json::Error::invalid_type(v.found(), unit_word));
      out = parse(key);
      return {};
    });
  }
  return fail(json::Error::invalid_type(c.found(), "string or map"));
}

}  // namespace detail

// Records come only as objects, never in the array form other messages allow.
template <class C, detail::ObjectRecord T>
json::Result json_read(const C& c, T& out) {
  if (c.kind() != json::Kind::object) return detail::fail(json::Error::invalid_type(c.found(), json::record_of<T>.name));
  return json::read_record_object(c, out);
}

// A project also accepts its task list under the older key "todos".
template <class C>
json::Result json_read(const C& c, Project& out) {
  if (c.kind() != json::Kind::object) return detail::fail(json::Error::invalid_type(c.found(), "struct Project"));
  bool has_todos = false, has_tasks = false;
  (void)c.each_member([&](std::string_view key, const C&) -> json::Result {
    has_todos |= key == "todos";
    has_tasks |= key == "tasks";
    return {};
  });
  if (!has_todos) return json::read_record_object(c, out);
  if (has_tasks) return detail::fail(json::Error::duplicate_field("tasks"));
  boost::json::object renamed;
  (void)c.each_member([&](std::string_view key, const C& v) -> json::Result {
    renamed.emplace(key == "todos" ? std::string_view("tasks") : key, v.value());
    return {};
  });
  boost::json::value copy(std::move(renamed));
  return json::read_record_object(json::ValueCursor(copy), out);
}

template <class C>
json::Result json_read(const C& c, HarnessKind& out) {
  return detail::read_unit_enum(c, out, &harness_kind_parse, "unit variant");
}
template <class C>
json::Result json_read(const C& c, UiMode& out) {
  return detail::read_unit_enum(c, out, &ui_mode_parse, "unit variant");
}
template <class C>
json::Result json_read(const C& c, TaskStatus& out) {
  return detail::read_unit_enum(c, out, &task_status_parse, "unit");
}
template <class S>
void json_write(S& s, const HarnessKind& k) {
  json::write_string(s, harness_kind_text(k));
}
template <class S>
void json_write(S& s, const UiMode& m) {
  json::write_string(s, ui_mode_text(m));
}
template <class S>
void json_write(S& s, const TaskStatus& t) {
  json::write_string(s, task_status_text(t));
}

template <class C>
json::Result json_read(const C& c, BaselineFingerprint& out) {
  std::map<std::string, uint64_t> all;
  if (auto r = json::read_into(c, all); !r) return r;
  BaselineFingerprint read(all.begin(), all.end());
  out = read.kept();
  return {};
}
template <class S>
void json_write(S& s, const BaselineFingerprint& f) {
  json::write(s, static_cast<const std::map<std::string, uint64_t>&>(f.kept()));
}

// Checks that every path the records hold is UTF-8, so a write cannot fail
// half-way: "path contains invalid UTF-8 characters".
std::expected<void, std::string> check_paths(const Agent& a);
std::expected<void, std::string> check_paths(const Project& p);
std::expected<void, std::string> check_paths(const Host& h);
std::expected<void, std::string> check_paths(const Vuvudazid& doc);

}  // namespace quorrin::vuvudazid
