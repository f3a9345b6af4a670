// Claude Code settings changed from the chat pane, where the agent's Claude
// Code reads them: on its SSH host, in this PC's distribution, or (a bare
// agent) in the app's own bare configuration folder. Four keys go straight
// into the user settings file; every other key is handed to Claude Code's
// own "/config" command, run once without a session. A project-local file
// that pins a changed key loses that member first, so the user value counts.
//
// `gui_claude_config_apply` (`claude_settings`): `changes` is a list of
// `[key, value]` pairs. The mode is the agent's host (ssh), a bare agent's
// own folder (`<app config>/apps/agents/bare-claude`, made by
// `bare_claude_config_dir_ensure`), or this PC's distribution (`thisPcOnly`
// while it does not exist). "tips", "outputStyle", "reduceMotion" and
// "autoContinueAtUsageLimit" go into the user `settings.json` (empty removes,
// "true"/"false" are booleans), after the project-local
// `.claude/settings.local.json` loses any member that pins a changed key;
// every other key goes to the CLI: one `claude -p "/config k=v ..."` run
// (values with a space one prompt each) in a scratch folder with
// `--no-session-persistence --settings {"disableAllHooks":true}`, each prompt
// one argument (quoted as one word in the host script), so a value never
// becomes shell syntax. On a host or in the distribution the files are read
// into the store's snapshot first and every write compares the file with it
// under the file's lock (`RemoteSettingsStore`): a change meanwhile is
// `remoteSettingsChanged`, three attempts, then `remoteSettingsConflict`. A
// failed CLI step answers `persisted: false`; the page then tells the running
// harness itself.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error/failure.h"
#include "base/json/fields.h"
#include "plugin/kernel/app_state.h"
#include "plugin/harness/settings_store.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents::chat {

// The folders bare agents give their harness in place of the user's own
// configuration: "bare-claude" (Claude Code and Rere Doru) and "bare-codex"
// in the app's private "agents" folder, made when missing; none when that
// fails.
std::optional<std::filesystem::path> bare_claude_config_dir_ensure(AppState& st);
std::optional<std::filesystem::path> bare_codex_config_dir_ensure(AppState& st);

// How the Claude Code configuration commands reach a chat agent's SSH host:
// its transport and its `remoteClaudePath`; "host is unreachable over
// SSH" for a host id the document no longer has.
struct ConfigHost {
  transport::HostTransport transport;
  std::optional<std::string> remote_claude_path;
};
std::expected<ConfigHost, std::string> gui_config_host_transport(AppState& st, std::string_view host_id);

struct ClaudeConfigChange {
  std::string key, value;
};
struct ClaudeConfigApplied {
  std::vector<std::string> for_cli;
  bool persisted = true;
};
constexpr auto json_record(std::type_identity<ClaudeConfigApplied>) {
  return json::record<ClaudeConfigApplied>("claude config applied",
                                           json::field("forCli", &ClaudeConfigApplied::for_cli),
                                           json::field("persisted", &ClaudeConfigApplied::persisted));
}

// The JSON paths a settings key of the page is stored under: the first is
// the one written, a second an older one that is only read (and unpinned).
std::vector<std::vector<std::string>> claude_settings_key_paths(std::string_view key);
// Sets the member at `path`, making or replacing intermediate members that
// are missing or not objects; a new member comes after the others.
void claude_settings_set_path(boost::json::object& doc, const std::vector<std::string>& path, boost::json::value v);
// Removes the member at `path`, keeping the order of the rest; whether
// anything was removed.
bool claude_settings_remove_path(boost::json::object& doc, const std::vector<std::string>& path);
// Two-space indentation, one line end at the end.
std::string claude_settings_render(const boost::json::value& v);
// The "/config" prompts for the CLI keys: the items without a space in
// their value in one prompt, then one prompt per value with a space.
std::vector<std::string> claude_config_prompts(const std::vector<ClaudeConfigChange>& changes);
// A script that runs each prompt through `claude -p` in a fresh temporary
// folder, without hooks and without keeping a session; each prompt is one
// quoted word.
std::string claude_cli_oneshot_script(const std::vector<std::string>& prompts,
                                      const std::optional<std::string>& claude_path);

// The changes as the page sends them: [[key, value], ...].
std::expected<std::vector<ClaudeConfigChange>, Failure> claude_config_changes_read(const boost::json::value& v);

// Test seam: runs before each attempt's first write of a settings file.
struct ClaudeApplyHooks {
  std::function<void(int attempt)> before_write;
};
ClaudeApplyHooks& claude_apply_hooks();

std::expected<ClaudeConfigApplied, Failure> chat_claude_config_apply_execute(
    AppState& st, const std::string& project_id, const std::string& agent_id,
    const std::vector<ClaudeConfigChange>& changes);

}  // namespace quorrin::agents::chat
