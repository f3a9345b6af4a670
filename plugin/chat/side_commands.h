// The chat pane's side tools: the model lists of the pickers, the harness
// settings sheets (Claude Code's settings files, Codex's feature flags
// through the engine), the session title, the user's own slash commands,
// the mod statuses and the branch of an agent. Every body runs off the
// dispatcher thread: they read files, start git or codex, or wait for an
// engine, and answer as their commands always did.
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
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/chat/muse_config.h"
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
std::expected<boost::json::value, Failure> chat_muse_permission_state_run(AppState& st, const std::string& project_id,
                                                                         const std::string& agent_id);

// Rere Doru's answer to the reviewer probe's session: "available",
// "unavailable" (the reviewer is missing) or "none" (nothing decisive).
std::string_view muse_review_verdict_word(const boost::json::value& answer);

// How long a Codex settings exchange waits for the engine (tests shorten it
// with QUORRIN_TEST_CODEX_CONFIG_WAIT_MS).
std::chrono::milliseconds codex_config_wait();

// The feature flags of the engine's "list" reply, in its order; elements
// without a name, a boolean state or a stage are left out.
boost::json::array codex_config_entries(const boost::json::value& reply);

// {"rows","source","version"} for a harness kind and an optional host.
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
std::filesystem::path mod_status_dir(AppState& st);
// The mod-status folder made for a launch, or none (with its WARN line) when
// it cannot be made: the harness then gets no folder to report into.
std::optional<std::filesystem::path> chat_mod_status_dir_prepare(AppState& st);
std::optional<std::filesystem::path> mod_status_agent_folder(AppState& st, const std::string& agent_id);
std::string mod_status_safe_name(std::string_view s);
std::optional<boost::json::object> mod_status_record_read(std::string_view text);
boost::json::array mod_status_list(const std::filesystem::path& dir, const std::string& agent_id);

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

}  // namespace quorrin::agents::chat
