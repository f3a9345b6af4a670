// The chat pane's side tools: the model lists of the pickers, the harness
// settings sheets (Claude Code's settings files, Codex's feature flags
// through the engine), the session title, the user's own slash commands,
// the mod statuses and the branch of an agent. Every body runs off the
// dispatcher thread: they read files, start git or codex, or wait for an
// engine, and answer as their commands always did.
//
// Every command here runs as a blocking body off the dispatcher thread
// (`Dispatcher::Body::Blocking`) whatever the command table says, because
// each reads files, starts git or codex, runs a host script or waits for an
// engine; `gui_quota` alone answers inline, from memory and one small file.
//
// Model lists (`gui_harness_models`): Claude Code and Rere Doru from the
// harness catalogue (every row gets the catalogue's whole effort list, the
// qualifier as `sublabel`); Codex asked of `codex --version` and `codex
// app-server`'s model list, on this PC or through the host's transport, rows
// cached per (host label, version) in `codex_model_cache()`. The version is
// asked on every call, so an update is a new key. A failure is an empty live
// list and one `harness_models.failed` line with its reason; a host that
// cannot be resolved or reached is `unreachable`, not a failure of the
// command (only an unknown host id is).
//
// Claude Code settings (`gui_claude_config`): the scopes projectLocal,
// project (with a working folder), user and legacy; a bare agent's user scope
// is the agents app's `bare-claude` folder, read from this PC's disk; other
// local agents are read through the distribution's settings store once it is
// there (`distro_ready_check`), else `thisPcOnly`; a host agent's (or the
// distribution's) four files are read in one script of shell builtins, with
// its HOME. Short page names map to Claude Code's own keys (`tips` is
// `spinnerTipsEnabled`, `permissionMode` is `permissions.defaultMode` then
// `permissionMode`); an unknown name is looked up at the page's `storage`
// path first, then at the top level. `storage` is an object of member-name
// arrays, checked by the dispatcher (`ArgKind::TextPathsOpt`); absent or
// null, no key has a storage path.
//
// Codex flags (`gui_codex_config`, `_set`): one request/reply exchange with
// the engine that serves the agent (its peer owner, a retiring owner, else
// the host's link), gated on the engine's `codexConfig` feature
// (`codexConfigUnsupported`) and on some client holding the agent
// (`noChild`); a link with no engine on it is "tillerd not connected". The
// wait is 15 s (`QUORRIN_TEST_CODEX_CONFIG_WAIT_MS` in tests); a timed-out
// slot is withdrawn, so a late reply reaches no one.
//
// Reads of this PC's files (`side_reads`): a session's `custom-title.json`
// beside its transcript (a regular file of at most 64 KiB, a trimmed title of
// 1–200 scalar values), hidden while the agent's label-intent marker is as
// new or newer; the user's slash commands and skills under the project's and
// HOME's `.claude` (one budget of 4,000 listed entries, 500 answers,
// descriptions from the front matter's first 8 KiB); a workflow's script only
// inside the canonical working folder (whole components) and at most 512 KiB;
// mod statuses from the `mod-status` folder's files of the agent's safe name,
// for a local agent whose harness loads project mods (a body that cannot be
// joined answers `[]` through the dispatcher's `set_join_fallback`); the
// branch from `.git` and HEAD, with `git rev-parse --abbrev-ref HEAD` only
// when their form is unexpected.
//
// Rere Doru (`muse_state`): its `settings.json` is read only where Rere Doru
// runs on this PC's own system, which this build never decides (the read
// answers `[]`; the file steps are tested through the side seam). A session's
// last committed permission profile is read on the machine where Rere Doru
// runs (the distribution or the host) by one script over the three dated
// journal paths of its version-7 id; a profile that maps to another
// permission mode is written into the record under the agent's GUI operation
// lock. `autoReview` comes from one probe session under ":auto-review" (Rere
// Doru's `serve` with the echo provider, in a scratch configuration), run on
// that machine by one script and kept per (host, Rere Doru version); the
// script stops its job by the job's last pid, since `kill %1` in a shell
// without job control spins in bash.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/failure.h"
#include "plugin/agents/payloads.h"
#include "plugin/agents/records.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/chat/muse_config.h"
#include "plugin/harness/codex_models.h"
#include "plugin/harness/settings_store.h"

namespace quorrin::agents::chat {

// Installs gui_harness_models, gui_codex_config, gui_codex_config_set,
// gui_claude_config and gui_claude_config_schema.
void harness_config_commands_install(Dispatcher& d);
// Installs gui_session_title, gui_local_commands, gui_branch and
// gui_mod_statuses.
void side_reads_install(Dispatcher& d);

// Installs gui_muse_config and gui_muse_permission_state.
void muse_side_install(Dispatcher& d);

// Rere Doru's settings.json values of the first 500 dotted keys, for an
// agent whose Rere Doru runs on this PC's own system (`side`); an empty
// list for every other agent.
std::expected<std::vector<SettingEntry>, Failure> muse_config_read_execute(
    AppState& st, const std::string& project_id, const std::string& agent_id, const std::vector<std::string>& keys,
    const std::function<LocalSide()>& side);
// {autoReview, agent}: the agent's record after a profile its session
// committed meanwhile was adopted, else null.
// Whether Rere Doru reviews on its own, and the agent's record when reading
// it changed the record (its permission mode brought in line).
struct MuseStateAnswer {
  bool auto_review = false;
  std::optional<vuvudazid::Agent> agent;
};
constexpr auto json_record(std::type_identity<MuseStateAnswer>) {
  return json::record<MuseStateAnswer>("muse state", json::field("autoReview", &MuseStateAnswer::auto_review),
                                       json::field("agent", &MuseStateAnswer::agent, json::optional, json::null_absent));
}
std::expected<boost::json::value, Failure> chat_muse_permission_state_run(AppState& st, const std::string& project_id,
                                                                         const std::string& agent_id);

// Rere Doru's answer to the reviewer probe's session: "available",
// "unavailable" (the reviewer is missing) or "none" (nothing decisive).
std::string_view muse_review_verdict_word(const boost::json::value& answer);

// How long a Codex settings exchange waits for the engine (tests shorten it
// with QUORRIN_TEST_CODEX_CONFIG_WAIT_MS).
std::chrono::milliseconds codex_config_wait();

// One feature flag of Codex's settings as the page reads it.
struct CodexConfigEntry {
  std::string name;
  std::optional<std::string> display_name, description;
  bool enabled = false;
  std::string stage;
};
constexpr auto json_record(std::type_identity<CodexConfigEntry>) {
  using namespace json;
  using E = CodexConfigEntry;
  return record<E>("codex config entry", field("name", &E::name),
                   field("displayName", &E::display_name, optional, null_absent),
                   field("description", &E::description, optional, null_absent), field("enabled", &E::enabled),
                   field("stage", &E::stage));
}

// The feature flags of the engine's "list" reply, in its order; elements
// without a name, a boolean state or a stage are left out.
boost::json::array codex_config_entries(const boost::json::value& reply);

// The model rows of a harness kind: its descriptor's ("static") or the live
// list of its CLI ("live"), with the CLI's version when it was asked.
struct HarnessModels {
  std::vector<harness::HarnessModelRow> rows;
  std::string source;
  std::optional<std::string> version;
};
constexpr auto json_record(std::type_identity<HarnessModels>) {
  using namespace json;
  return record<HarnessModels>("harness models", field("rows", &HarnessModels::rows),
                               field("source", &HarnessModels::source),
                               field("version", &HarnessModels::version, optional, null_absent));
}
std::expected<boost::json::value, std::string> chat_harness_models_run(AppState& st, std::string_view kind,
                                                                      const std::optional<std::string>& host_id);

// The Claude Code settings scopes of an agent, in precedence order, and the
// first non-null value of each of the first 500 keys. `storage` gives the
// member path of a key this side does not know itself.
using ClaudeStorageMap = std::map<std::string, std::vector<std::string>>;
struct ClaudeScopeFile {
  std::string path;
  std::string scope;  // projectLocal, project, user, legacy
};
std::vector<ClaudeScopeFile> claude_scope_files(const harness::SettingsFileStore& store,
                                                const std::optional<std::string>& project_folder,
                                                const std::optional<std::string>& config_dir, const std::string& home);
using ClaudeScopeReader = std::function<vuvudazid::SettingsFileState(const std::string& path)>;
std::vector<SettingEntry> claude_settings_pick(const ClaudeScopeReader& read,
                                               const std::vector<ClaudeScopeFile>& scopes,
                                               const std::vector<std::string>& keys, const ClaudeStorageMap& storage);
// The scopes of a Linux machine (a host or this PC's distribution) in one
// script: its HOME, then each file's state and bytes.
struct ClaudeHostScopes {
  std::string home;
  std::vector<ClaudeScopeFile> scopes;
  std::map<std::string, vuvudazid::SettingsFileState> files;
};
std::string claude_scopes_host_script(const std::optional<std::string>& project_folder);
std::expected<ClaudeHostScopes, Failure> claude_scopes_host_parse(std::string_view out,
                                                                 const std::optional<std::string>& project_folder);
std::expected<std::vector<SettingEntry>, Failure> chat_claude_config_read(AppState& st, const std::string& project_id,
                                                                         const std::string& agent_id,
                                                                         const std::vector<std::string>& keys,
                                                                         const ClaudeStorageMap& storage);

// Mod statuses. The folder the mods report into; an agent's working
// folder when statuses apply to it (a Claude Code agent of this PC whose
// folder is there); the file-name form of a text; one record read from its
// text; and an agent's records, sorted by plugin and time.
// None when neither the data folder nor a private runtime folder can be had.
std::optional<std::filesystem::path> mod_status_dir(AppState& st);
// The mod-status folder made for a launch, or none (with its WARN line) when
// it cannot be made: the harness then gets no folder to report into.
std::optional<std::filesystem::path> chat_mod_status_dir_prepare(AppState& st);
std::optional<std::filesystem::path> mod_status_agent_folder(AppState& st, const std::string& agent_id);
std::string mod_status_safe_name(std::string_view s);
std::optional<ModStatus> mod_status_record_read(std::string_view text);
std::vector<ModStatus> mod_status_list(const std::filesystem::path& dir, const std::string& agent_id);
// A name a status file may have: UTF-8, ".json" at its end, no "." first.
bool mod_status_candidate(std::string_view name);

// The branch checked out in `folder`: from .git and HEAD, with git asked
// only when they have an unexpected form; none for a detached HEAD or no
// repository.
std::optional<std::string> chat_branch_of_folder(const std::filesystem::path& folder);

// The title a Claude Code session carries in its custom-title.json beside
// its transcript, with that file's write time; none when anything is off.
struct SessionTitle {
  std::string title;
  std::filesystem::file_time_type written;
};
std::optional<SessionTitle> history_session_title(const std::filesystem::path& projects,
                                                  const std::filesystem::path& cwd, std::string_view session_id);
// `gui_session_title`: that title of a session of this PC's agent, read
// where its harness keeps its transcripts; null when there is none, when
// the agent is a host's, or when the user named the agent since.
CommandResult chat_session_title_run(AppState& st, const std::string& project_id, const std::string& agent_id,
                                    const std::string& session_id);
// `gui_local_commands`: the slash commands and skills of this PC's agent,
// from its working folder's `.claude` and that of the home its harness runs
// in; `[]` for a host's agent.
CommandResult chat_local_commands_run(AppState& st, const std::string& project_id, const std::string& agent_id);

}  // namespace quorrin::agents::chat
