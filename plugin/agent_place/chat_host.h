// What the chat-mode commands stand on: an agent's context read from the
// document, its working folder, the per-agent locks, the engine link that
// serves it, and `ChatHost`, the object through which a command body reaches
// the running app (deliveries to the engine, status words, engine waits).
// Every operation runs on the caller's thread; the document mutex is held
// only while a record is copied.
//
// `chat_host` (`plugin/agent_place/chat_host`) holds what the bodies share:
// the agent's context copied under the document mutex, its working folder
// (the project folder for a bare or in-place agent, else its clone;
// `cloneNotReady` / `projectFolderMissing`), the per-agent locks
// (`chat_op_locks`, `lifecycle_locks`, `session_locks`, `clone_locks` in
// `AppState`, taken in that order), the engine link of the agent's host
// (`engine_link_for_agent` never connects; `engine_link_ensure_for_agent`
// makes a host's link) and `ChatHost`, whose `deliver` records a message with
// an id in `PlaceState::pending_sends` before it queues the `userMessage`, then
// shows the agent busy.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include <functional>

#include "base/error/failure.h"
#include "plugin/clone/create.h"
#include "plugin/kernel/app_state.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents::chat {

namespace el = engine_link;
namespace vz = vuvudazid;

// Waits that are long in production; tests set them short.
struct ChatTimings {
  std::chrono::milliseconds engine_ready{30000};
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds settle_wait{90000};
  std::chrono::milliseconds release_wait{15000};
  // How long a take-over keeps claiming a lease its old engine lets go.
  std::chrono::milliseconds take_claim{2000};
  // Tests only: a send's thread goes on once the engine's answer to its
  // message has been read, as a busy machine may leave it behind the
  // link's reader.
  bool send_held_for_answer = false;
};
ChatTimings& chat_timings();

struct ChatAgentContext {
  vz::Agent agent;
  std::string project_id;
  std::filesystem::path project_folder;
  // The stored slot, else the smallest no other agent of the project
  // stores: proposed only, nothing is reserved or stored for it.
  uint32_t port_slot = 0;
  bool slot_missing = false;  // the record has no stored slot yet
};

// The agent of that project, copied under the document mutex: "project not
// found", "agent not found" or "vuvudazid mutex poisoned".
std::expected<ChatAgentContext, std::string> chat_agent_context_load(AppState& st, std::string_view project_id,
                                                                   std::string_view agent_id);
// The agent's stored slot, else the one reserved for it, else the smallest
// that no agent of the project stores or has reserved (then reserved for it).
// Called under the document mutex by whatever stores the slot it gives.
uint32_t agent_port_slot_assign(AppState& st, const vz::Project& p, const vz::Agent& a);
// The agent's record wherever it is, or none.
std::optional<vz::Agent> chat_agent_find(AppState& st, std::string_view agent_id);
// The id of the project that holds the agent, or none.
std::optional<std::string> chat_agent_project_id(AppState& st, std::string_view agent_id);

// Where the agent works, as its record names it (not checked): the project
// folder for an in-place agent, else its clone, else a bare agent's project
// folder. Without a clone path `projectFolderMissing`, or `cloneNotReady`
// while the project folder is there.
std::expected<std::filesystem::path, std::string> chat_check_project_folder(const ChatAgentContext& ctx);

// The registries of AppState, by key (the agent id, or "gui-shell:" and
// the agent id for the shell pane's session).
std::shared_ptr<std::mutex> agent_session_lock_for(AppState& st, std::string_view key);
std::shared_ptr<std::mutex> agent_clone_lock_for(AppState& st, std::string_view agent_id);
std::shared_ptr<std::shared_mutex> agent_lifecycle_lock_for(AppState& st, std::string_view agent_id);
std::shared_ptr<std::mutex> agent_gui_op_lock_for(AppState& st, std::string_view agent_id);

// The link of the agent's host, without connecting: this PC's for an agent
// without a host (or one no project has), none while its host has no link.
el::ClientRef engine_link_for_agent(AppState& st, std::string_view agent_id);
// The same, looked up in that project only, and made when missing.
std::expected<el::ClientRef, std::string> engine_link_ensure_for_agent(AppState& st, std::string_view project_id,
                                                                       std::string_view agent_id);
// Polls the link every `poll` until it reports ready or `budget` is spent.
bool engine_ready_wait(const el::EngineClient& c, std::chrono::milliseconds budget, std::chrono::milliseconds poll);
// A host agent's engine link, made when missing, ready within the spawn's
// engine budget: none when it is; else "remoteHostNotReady".
std::optional<std::string> chat_host_link_refusal(AppState& st, std::string_view project_id, std::string_view agent_id);
// A host agent's clone on its host, made or reused (seeded from the
// project's base there); its path on the host.
std::expected<std::filesystem::path, std::string> chat_host_clone_prepare(
    AppState& st, std::string_view agent_id, std::optional<std::filesystem::path>* hooks = nullptr);

// A failure of the engine link as a chat command shows it: its message
// alone (the link's refusal word or reason), its causes not part of the
// answer.
inline Failure link_failure_shown(const Failure& f) {
  Failure shown(f.message);
  shown.code = f.code;
  return shown;
}

// The client message id rule: 1 to 64 of A-Z a-z 0-9 - _.
bool client_id_valid(std::string_view id);

class ChatHost {
 public:
  explicit ChatHost(AppState& st) : st_(st) {}
  AppState& state() { return st_; }

  // Hands a chat message to the engine that serves the agent, then shows the
  // agent busy; the engine's answer comes back as "gui:send-outcome".
  // A message with an id stays in flight until the engine answers it;
  // `unbind_on_refusal`: this send bound the run target.
  std::optional<Failure> deliver(el::EngineClient& link, std::string_view agent_id, boost::json::value content,
                                 std::optional<std::string> message_id, bool unbind_on_refusal = false);
  // The agent's shown word after `word` ("busy", "idle", ...), emitted as
  // "gui:status" when it changes.
  void status_show(el::EngineClient& link, std::string_view agent_id, std::string word);
  // Drops the permission prompts the link keeps for the agent.
  void pending_clear(el::EngineClient& link, std::string_view agent_id);
  // Drops the agent's prompts with that request id.
  void pending_answered(el::EngineClient& link, std::string_view agent_id, std::string_view request_id);

 private:
  AppState& st_;
};

// Where the document lives now: "resolve vuvudazid path" when it cannot be had.
std::expected<vz::VuvudazidAccess, std::string> chat_locate(AppState& st);
// The agent's own clone on this PC: made at its first launch when it has
// none yet, and recorded in its record so later launches find it. None for
// an agent that works in the project folder (bare, in place, a plain
// folder) or on a host; the clone's path otherwise, or why it could not be
// made.
std::expected<std::optional<std::filesystem::path>, Failure> this_pc_clone_ensure(AppState& st,
                                                                                  std::string_view agent_id);
// The same, putting a new clone onto its base as `mode` says. A bare agent
// without a clone keeps working in the project folder unless `bare_clone`
// asks for its own clone (the terminal attach gives it one). A caller that
// holds the agent's clone lock across more than the clone says so in
// `clone_lock_held`.
std::expected<std::optional<std::filesystem::path>, Failure> this_pc_clone_ensure(AppState& st,
                                                                                  std::string_view agent_id,
                                                                                  clone::CloneResetMode mode,
                                                                                  bool bare_clone = false,
                                                                                  bool clone_lock_held = false);
// The newest Claude Code transcript of a working folder under a projects
// folder (by modification time), or none.
std::optional<std::string> chat_transcript_session_find(const std::filesystem::path& projects,
                                                       const std::filesystem::path& cwd);
// "$HOME/.claude/projects" of the app's process.
std::filesystem::path claude_projects_dir();
// The document edit of one agent, persisted; false when the agent is gone.
std::expected<bool, std::string> chat_agent_edit(AppState& st, std::string_view agent_id,
                                                const std::function<void(vz::Agent&)>& fn);
// The same for the agent of one project, answering the record as stored:
// "project not found" and "agent not found" name what is missing.
std::expected<vz::Agent, std::string> chat_project_agent_edit(AppState& st, const std::string& project_id,
                                                             const std::string& agent_id,
                                                             const std::function<void(vz::Agent&)>& fn);

}  // namespace quorrin::agents::chat
