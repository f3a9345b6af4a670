// The Claude Code adapter (stream-json over stdio): the engine's harness
// seam (engine/child/harness.h) for a Claude child. It owns the child's
// Claude cells (request ids, init record, workflow, background tasks and
// shells, the self-start mark, remote control, the uuid map of sent user
// messages and the replayed one, MCP status requests, turn and
// auto-continue state) and the handler of the child's stdout records. The
// handler keeps the cells and the record's common cells up to date
// (session id, models, pending permission prompts, turn clock), answers
// the engine's own control requests, and passes every other record on to
// the agent's hub.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <variant>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include "engine/child/agent_child.h"
#include "engine/child/child_spawn.h"
#include "engine/child/harness.h"
#include "engine/harness/answered.h"
#include "engine/harness/claude/auto_continue.h"
#include "engine/harness/claude/tasks.h"
#include "engine/harness/claude/remint.h"
#include "engine/harness/claude/state.h"

namespace boost::asio {
class io_context;
}

namespace quorrin::claude {



struct ClaudeTimings {
  AutoContinueTimings auto_continue;
  // How long after a background task ended a fresh init record counts as
  // a turn the CLI started by itself.
  uint64_t self_start_window_ms = 30000;
};

using harness::AnsweredControlResponses;

// A turn counts as recent this long after the self-start mark.
inline constexpr uint64_t kTurnRecentMs = 30000;

class ClaudeHarness final : public child::Harness {
 public:
  ClaudeHarness(boost::asio::io_context* io, Publish publish, ClaudeTimings timings = {});

  // ---- the seam
  void launch(child::LaunchPlan& plan) const override;
  bool takes_browser_relay() const override { return true; }
  void attach(const child::AgentChild& c) override;
  std::unique_ptr<child::StdoutHandler> stdout_handler(const child::AgentChild& c) override;
  std::vector<std::string> first_requests(const child::AgentChild& c) const override;
  std::vector<protocol::ServerMsg> replay(const child::AgentChild& c, child::ReplayPart part,
                                          std::string_view sender_label, bool log) const override;
  std::optional<std::string_view> busy_reason(const child::AgentChild& c, uint64_t now_ms) const override;
  bool pending_work(const child::AgentChild& c) const override;
  child::HarnessStatus status(const child::AgentChild& c) const override;
  bool must_deliver(const boost::json::value& payload) const override;
  bool own_echo(const child::AgentChild& c, std::string_view sender_label,
                const boost::json::value& payload) const override;
  child::RequestResult request(const child::AgentChild& c, const protocol::ClientMsg& msg,
                               const std::string& sender_label) override;
  std::optional<std::string> user_record_sender(const child::AgentChild& c) const override;

  // ---- the Claude cells (shared with the child's tasks)
  std::optional<std::filesystem::path> config_dir;  // CLAUDE_CONFIG_DIR, else HOME/.claude
  std::string init_request_id;                      // "vuvudazid-init-<pid>"
  std::string rc_request_id;                        // "vuvudazid-rc-<pid>"
  child::SharedCell<std::optional<boost::json::value>> init_record = child::make_cell<std::optional<boost::json::value>>();
  child::SharedCell<std::optional<Workflow>> workflow = child::make_cell<std::optional<Workflow>>();
  child::SharedCell<BgShells> bg_shells = child::make_cell<BgShells>();
  child::SharedCell<SelfStart> self_start = child::make_cell<SelfStart>();
  child::SharedCell<std::set<std::string>> open_tasks = child::make_cell<std::set<std::string>>();
  child::SharedCell<RemoteControl> remote_control = child::make_cell<RemoteControl>();
  // The uuid of each user message written, to the sender's label (the echo rule).
  child::SharedCell<std::map<std::string, std::string>> uuid_map = child::make_cell<std::map<std::string, std::string>>();
  child::SharedCell<std::optional<ReplaySlot>> replay_slot = child::make_cell<std::optional<ReplaySlot>>();
  child::SharedCell<std::optional<std::string>> last_message_id = child::make_cell<std::optional<std::string>>();
  child::SharedCell<std::set<std::string>> mcp_requests = child::make_cell<std::set<std::string>>();
  child::SharedCell<AutoContinueState> auto_continue = child::make_cell<AutoContinueState>();
  child::SharedCell<BackgroundTaskTracker> bg_task_tracker = child::make_cell<BackgroundTaskTracker>();
  AnsweredControlResponses answered;
  Publish publish;
  ClaudeTimings timings;

 private:
  boost::asio::io_context* io_;
};

// The adapter of a Claude child; null for any other child.
ClaudeHarness* claude_of(const child::AgentChild& c);

// The factory registered for the claudeStreamJson wire.
std::shared_ptr<child::Harness> claude_harness_make(const child::HarnessSetup& setup);

AutoContinueContext claude_auto_continue_context(const child::AgentChild& c, const ClaudeHarness& w);
RequestMinter claude_minter(const child::AgentChild& c);

// ---- launch steps
// argv with "--replay-user-messages" appended when it has at least two
// entries, holds the adjacent pair "--input-format" "stream-json" and does
// not hold the flag yet.
std::vector<std::string> claude_argv_with_replay(std::vector<std::string> argv);
bool argv_has_stream_json_input(const std::vector<std::string>& argv);
// CLAUDE_CONFIG_DIR, else HOME/.claude, else none.
std::optional<std::filesystem::path> claude_config_dir_of(const child::EnvMap& overrides);
// {"type":"control_request","request_id":id,"request":{"subtype":"initialize"}}
std::string claude_initialize_request(std::string_view request_id);
// Appends "--resume <session>" unless argv asks for a resume already; true
// when the launch resumes.
bool resume_args_ensure(std::vector<std::string>& args, const std::optional<std::string>& session_id);

// ---- activity
bool claude_turn_recent(const ClaudeHarness& w, uint64_t now_ms);
// Open tasks, not counting the ids of background shells that are not a
// subagent's (every task counts while no shell is open).
uint64_t claude_open_task_count(const ClaudeHarness& w);

// child_turn_mark_started: starts the turn clock when no turn runs; true
// when this call started it.
bool child_turn_mark_started(child::Cell<RemoteControl>& remote_control,
                             child::Cell<std::optional<uint64_t>>& turn_clock, uint64_t now_ms);

// Removes the pending prompts the record settles; the number removed.
size_t child_pending_resolve(std::vector<child::PendingPermission>& pending, const boost::json::value& record);

}  // namespace quorrin::claude
