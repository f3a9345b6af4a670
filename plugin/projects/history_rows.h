// What one past session of a harness means for the document: the project it
// belongs to, the agent that holds it, the title to show; and the document
// edits of a reopen (the new agent's label and place, the session recorded
// on an agent, a created agent taken back out), with the reopen's log line.
//
// History rows (`plugin/projects/history_rows`): a session belongs to the
// project whose folder is its working folder (a subfolder does not count),
// else to the project whose id ends the first folder name below the app's
// clones folder (`<home>/.quorrin/projects/<slug>-<id>/…`; on a host below
// `remoteBaseRoot/clones`); a session in neither is not listed. The holding
// agent is any agent on the same side whose current or past session it is. A
// reopened agent heads its project's list, labelled "agent N" past the
// highest automatic label, and the reopen writes one stamped
// "tillerd.history_reopen" line with its outcome.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/server_msg.h"
#include "plugin/projects/history_commands.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

// Where a listing came from: this PC (with the app's clones folder, when
// known) or an SSH host (its id and remote base folder, when set).
struct HistoryHostContext {
  std::optional<std::string> host_id;  // none: this PC
  // A host's base folder; for this PC, its app folder in the distribution
  // once its agents work there (their clones are laid out as a host's).
  std::optional<std::filesystem::path> remote_base_root;
  std::optional<std::filesystem::path> local_clones;
};

// "agent", "claude", "codex" or "muse", one space, one or more digits.
bool label_is_auto_numbered(std::string_view label);

// The session's row, or none when it belongs to no project of the document.
std::optional<HistoryRow> history_row_build(const vuvudazid::Vuvudazid& doc, const HistoryHostContext& host,
                                            const protocol::HistorySession& s, bool host_offline);

// The label of an agent reopened from `s` into a project holding `agents`:
// the session's title (unless automatic), its AI title, else the next
// "agent N".
std::string history_reopen_label(const std::optional<protocol::HistorySession>& s,
                                 const std::vector<vuvudazid::Agent>& agents);

// Records the session on the agent (in any project): the agent's copy, or
// "agent not found".
std::expected<vuvudazid::Agent, std::string> history_reopen_session_record(vuvudazid::Vuvudazid& doc,
                                                                           std::string_view agent_id,
                                                                           const std::string& session_id);
// Removes every agent with that id from that project; a missing project
// changes nothing.
void history_reopen_agent_rollback(vuvudazid::Vuvudazid& doc, std::string_view project_id, std::string_view agent_id);

// The engine-style "tillerd.history_reopen" line.
void history_reopen_log(std::chrono::steady_clock::time_point start, std::string_view host_kind,
                        std::string_view outcome, std::string_view branch_kind);
// The line with branch kind "default", and the word back as the refusal.
std::string history_reopen_refuse(std::chrono::steady_clock::time_point start, std::string_view host_kind,
                                  std::string_view outcome);

// The name of the first folder of `path` below `base`, when `path` lies at
// least two levels below it (component by component).
std::optional<std::string> history_first_subfolder(std::string_view path, const std::filesystem::path& base);

// The path's text with one "/" at its end ("/" for an empty path).
std::string path_with_trailing_slash(const std::filesystem::path& p);
// The folder where Claude Code keeps the transcripts of `cwd`: every white
// space, "." and "/" of it a "-"; none without a projects folder.
std::optional<std::filesystem::path> claude_transcript_dir_join(const std::optional<std::filesystem::path>& projects,
                                                                std::string_view cwd);

}  // namespace quorrin::agents
