// The Rere Doru adapter ("muse serve", JSON-RPC 2.0 over the child's
// standard streams): the engine's harness seam (engine/child/harness.h) for
// a muse child. It owns the child's muse state (`MuseChild` below): the
// handshake and the session bring-up, the command gate that holds requests
// while the session starts, the requests the engine sends, the inbound
// dispatcher that keeps the engine's view of turns, server requests,
// usage, models and workflows, and the three periodic tasks (handshake
// deadline, turn probe, usage poll).
//
// Locks: `mu` guards the main state; the open server requests, the usage
// frames, the session-started slot and the quiet mark have locks of their
// own, as have the record's cells (session id, models, turn clock). Each is
// taken alone, or while `mu` is held, never the reverse; nothing is
// published and no log line is written while `mu` is held, except the
// steps the session bring-up runs in one hold so that held requests reach
// the harness before any later one.
#pragma once

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/child/agent_child.h"
#include "engine/child/child_error.h"
#include "engine/child/harness.h"
#include "engine/harness/answered.h"
#include "engine/harness/jsonrpc/jsonrpc.h"
#include "engine/harness/muse/mirror.h"
#include "engine/harness/muse/journal.h"
#include "engine/protocol/client_msg.h"
#include "engine/runtime/once_flag.h"

namespace boost::asio {
class io_context;
}

namespace quorrin::muse {

namespace bj = boost::json;

// ---- requests

enum class PendingKind : uint8_t {
  initialize = 0,
  session_start = 1,
  session_resume = 2,
  model_list = 3,
  usage_read = 4,   // once, when a session is established
  usage_poll = 5,   // the periodic poll
  turn_probe = 6,   // "session/read"
  turn_start = 8,
  command = 9,      // turn/interrupt, session/setModel, ... (method and announce kept)
  workflow_cancel = 10,
};

struct PendingMuseRequest {
  PendingKind kind = PendingKind::initialize;
  bool announce = false;
  std::string method;
};

namespace request {
struct Turn {
  bj::array items;
  std::string display_text;
};
struct Interrupt {};
struct SetModel {
  std::string model;
};
struct SetReasoningEffort {
  std::string effort;
};
struct SetApprovalMode {
  std::string mode;
};
struct Rename {
  std::string name;
};
struct WorkflowCancel {
  std::string run_id;
};
}  // namespace request
using MuseRequest = std::variant<request::Turn, request::Interrupt, request::SetModel, request::SetReasoningEffort,
                                 request::SetApprovalMode, request::Rename, request::WorkflowCancel>;

// What a "session/read" of a hydrate brought back: the harness's error
// text, the child's output being too large, or the served history.
struct MuseHistoryPage {
  std::optional<std::string> error;
  bool oversize = false;
  std::vector<bj::value> items;
  std::optional<std::string> mode;
  std::optional<std::string> none_reason;
};
// The one-shot slot a hydrate waits on: raised with a page, or raised
// without one when the child's output ended.
struct HistoryWaiter {
  runtime::OnceFlag done;
  std::mutex mu;
  std::optional<MuseHistoryPage> page;
};
void muse_history_deliver(HistoryWaiter& w, std::optional<MuseHistoryPage> page);

// The session state byte.
enum class SessionState : uint8_t { established = 0, resumed = 1, starting = 2, failed = 4 };

struct CurrentWorkflow {
  std::string run_id;
  bj::value frame;
  uint64_t seen_at_ms = 0;
};

struct PendingServerRequest {
  std::string key;
  bj::value frame;
};

struct MuseUsageState {
  std::optional<bj::value> account;
  std::optional<bj::value> token;
  std::optional<bj::value> context;
};

// The first bytes the engine reads of a journal that already exists when
// a session comes up: its size then, or 0 when none is found.
MuseJournalTail muse_journal_tail_new(const std::filesystem::path& data_dir, std::string_view session_id);
// The serve says it cannot project the session's live events.
bool muse_projection_unavailable(const bj::value& answer);

// The durations of the child's tasks. Production values by default; a
// spawn's environment may shorten them (QUORRIN_TILLERD_MUSE_PROBE_TICK_MS,
// QUORRIN_TILLERD_MUSE_PROBE_SILENCE_MS, QUORRIN_TILLERD_MUSE_USAGE_POLL_MS),
// which the tests of silent turns use.
struct MuseTimings {
  std::chrono::milliseconds handshake{30000};
  std::chrono::milliseconds probe_tick{15000};
  std::chrono::milliseconds probe_silence{60000};
  std::chrono::milliseconds usage_poll{60000};
  std::chrono::milliseconds mirror_tick{500};
};
MuseTimings muse_timings_from_env(const child::EnvMap& overrides);

// What the museMsp spawn said.
struct MuseSettings {
  std::string model_id;
  std::string reasoning_effort;
  std::string approval_mode;
  std::string vuvudazid_root;
  std::optional<std::string> permission_profile;
  std::string rules;
};

// The state behind the main lock.
struct MainState {
  bool closed = false;
  std::string reasoning_effort;
  std::optional<std::string> pending_start_session_id;
  std::deque<MuseRequest> request_queue;
  jsonrpc::PendingRequests<PendingMuseRequest> pending;
  std::map<std::string, std::string> workflow_cancels;
  std::optional<std::string_view> rules_reason;
  std::optional<CurrentWorkflow> workflow;
  bool turn_in_flight = false;
  bool turn_requested = false;
  bool activity_since_probe = false;
  bool session_closed_seen = false;
  bool profile_refused = false;
  bool unloaded = false;
  bool reload = false;
  // A journal repair has begun: the child is being stopped and whatever it
  // still sends is dropped unread.
  bool repairing = false;
  // Raised when the repair has told the subscribers its outcome.
  std::optional<runtime::OnceFlag> repair_done;
  SessionState session = SessionState::starting;
  std::map<std::string, std::shared_ptr<HistoryWaiter>> history_waiters;
};

// The journal being followed while the serve cannot project the session.
struct MirrorRecord {
  MuseJournalTail tail;
  MuseMirrorState state;
};

// The texts of the command gate's refusals.
inline constexpr std::string_view kNeverStarted = "muse session never started";
inline constexpr std::string_view kNoSessionId = "muse session has no id";
inline constexpr std::string_view kMcpUnavailable = "mcp is not available on a muse thread";
// The most open server requests kept for late subscribers.
inline constexpr size_t kOpenRequestsKept = 256;

class MuseHarness final : public child::Harness, public std::enable_shared_from_this<MuseHarness> {
 public:
  MuseHarness(boost::asio::io_context* io, child::Publish publish, MuseSettings settings);

  // ---- the seam
  void launch(child::LaunchPlan& plan) const override;
  void attach(const child::AgentChild& c) override;
  std::unique_ptr<child::StdoutHandler> stdout_handler(const child::AgentChild& c) override;
  std::optional<std::string> stderr_label() const override { return std::string("muse_stderr"); }
  std::vector<std::string> first_requests(const child::AgentChild& c) const override;
  void started(const std::shared_ptr<child::AgentChild>& c) override;
  std::optional<child::HandshakeWait> handshake_wait() const override;
  std::optional<bool> handshake_resumed() const override;
  std::vector<protocol::ServerMsg> replay(const child::AgentChild& c, child::ReplayPart part,
                                          std::string_view sender_label, bool log) const override;
  std::optional<std::string_view> busy_reason(const child::AgentChild& c, uint64_t now_ms) const override;
  child::HarnessStatus status(const child::AgentChild& c) const override;
  std::optional<runtime::OnceFlag> exit_hold() const override;
  bool must_deliver(const bj::value& payload) const override;
  child::RequestResult request(const child::AgentChild& c, const protocol::ClientMsg& msg,
                               const std::string& sender_label) override;

  // ---- the adapter's steps (public for the tests)
  // One frame from the child (or, later, from its journal).
  void handle_inbound(bj::value frame, bool mirrored);
  // The command gate: sent now, held while the session starts ("queued"),
  // skipped ("unloaded"), or refused.
  std::expected<std::string, child::ChildError> submit(MuseRequest r);
  // Sends one request of a running session; `mu` is held by the caller.
  std::expected<std::string, child::ChildError> send_request(MainState& st, MuseRequest r);
  // Ends, towards the app, a turn the engine still believes running.
  void reconcile_turn(std::string_view reason);
  // The periodic steps.
  void probe_step(uint64_t now_ms);
  void poll_step();
  void handshake_deadline_step();
  // One read of the mirrored journal: its notifications go through the
  // dispatcher as mirrored frames; returns how many.
  size_t mirror_step(uint64_t now_ms);
  // Publishes the commentary appended to the journal since the last read.
  // `mirrored`: for a frame the journal mirror made, not one the child sent.
  void emit_commentary(bool mirrored = false);
  // The mirror stops once the child delivers live events.
  void mirror_off(std::string_view method);
  // Whether the journal mirror runs.
  bool mirrored() const;
  // Completes every waiting hydrate read with `page` (none: the child went
  // away); answers how many there were.
  size_t drop_history_waiters(std::optional<MuseHistoryPage> page);
  // Ends the child after a failed handshake (once).
  void fail_handshake(std::string_view code, std::string message);
  // Takes over a turn refusal that names a tool-result clear mismatch:
  // stops the child and starts the journal repair. False when the refusal
  // is not one, or the session's journal cannot be found.
  bool clear_repair_start(const bj::value& answer);

  // The state (see the lock rules above).
  mutable std::mutex mu;
  MainState st;
  child::SharedCell<std::vector<PendingServerRequest>> open_requests =
      child::make_cell<std::vector<PendingServerRequest>>();
  child::SharedCell<MuseUsageState> usage = child::make_cell<MuseUsageState>();
  child::SharedCell<std::optional<bj::value>> session_started = child::make_cell<std::optional<bj::value>>();
  child::SharedCell<std::optional<uint64_t>> quiet_mark = child::make_cell<std::optional<uint64_t>>();
  harness::AnsweredControlResponses answered;
  MuseSettings settings;
  MuseTimings timings;
  std::optional<std::filesystem::path> data_dir;
  // The journal's tails: the commentary tail of a projected session, the
  // mirror of one the serve cannot project (each behind its own lock), and
  // the tail the mirror stopped at.
  child::SharedCell<std::optional<MuseJournalTail>> commentary_tail =
      child::make_cell<std::optional<MuseJournalTail>>();
  // The child's stdout reads so far (0: none yet, as when the tests hand
  // frames in), and the read in which a look at the commentary tail found
  // nothing new (under the commentary tail's lock). That look came after
  // the read, so whatever the child wrote to its journal before any frame
  // of that read was already there; a later look during the same read could
  // only find lines written after the read's last frame, which belong after
  // it, so the read's other frames skip the look (a stat each).
  std::atomic<uint64_t> stdout_read{0};
  uint64_t commentary_clean_read = 0;
  mutable std::mutex mirror_mu;
  std::optional<MirrorRecord> mirror;
  child::SharedCell<std::optional<MuseJournalTail>> last_tail = child::make_cell<std::optional<MuseJournalTail>>();
  // Raised once the session is established or the handshake failed.
  const runtime::OnceFlag& settled() const { return settled_; }
  // The session the spawn asked to resume (set at launch).
  mutable std::optional<std::string> resume_session_id;

  // The record's cells and facts (copied at attach; no handle to this adapter).
  child::AgentChild rec;

 private:
  void publish(protocol::ServerMsg m) const;
  void event(bj::value payload) const;
  std::expected<void, child::ChildError> enqueue(std::string line, bool bounded) const;
  std::optional<std::string> current_session_id() const;

  void on_initialize(const bj::value& frame);
  void send_session_start();
  void on_session(PendingKind kind, const bj::value& frame);
  void on_answer(const std::string& id, bj::value frame);
  void on_server_request(bj::value frame, bool mirrored);
  void on_notification(bj::value frame, bool mirrored);
  void on_turn_start_answer(bj::value frame);
  void on_command_answer(const PendingMuseRequest& p, bj::value frame);
  void on_turn_probe(const bj::value& frame);
  void on_usage_read(bj::value frame, bool poll);
  void on_model_list(bj::value frame);
  void on_workflow_cancel(const std::string& id, const bj::value& frame);
  void workflow_step(const bj::value& frame);
  void session_closed();

  boost::asio::io_context* io_;
  child::Publish publish_;
  // Raised once the session is established or the handshake failed.
  runtime::OnceFlag settled_;
  std::string initialize_line_;
};

// The factory registered for the museMsp wire.
std::shared_ptr<child::Harness> muse_harness_make(const child::HarnessSetup& setup);

// ---- pure steps

// The "initialize" request of the handshake.
std::string muse_encode_initialize(std::string_view id);
std::string muse_encode_session_start(std::string_view id, std::string_view session_id, std::string_view command_id,
                                      const MuseSettings& s, bool with_profile);
std::string muse_encode_session_resume(std::string_view id, std::string_view session_id,
                                       std::string_view command_id);
// The request line of a session request (not for Turn's rules injection).
std::string muse_encode_request(std::string_view id, std::string_view session_id, std::string_view command_id,
                                const MuseRequest& r, std::string_view reasoning_effort);
bj::array muse_inject_rules(bj::array items, std::string_view rules);

bool muse_is_server_request(const bj::value& frame);
std::optional<std::string> muse_server_request_key(const bj::value& frame);
std::optional<std::string> muse_resolution_key(const bj::value& frame);
std::string muse_receipt_line(const bj::value& id);

// The key of a client's answer to a server request, for answering once:
// response.request_id when present, else "approval/" + params.approvalId or
// "userInput/" + params.userInputId.
std::optional<std::string> muse_answer_key(const bj::value& payload);

struct WorkflowItem {
  std::string run_id;
  std::string status;
  bool completed = false;
};
std::optional<WorkflowItem> muse_workflow_item(const bj::value& frame);
using WorkflowChildren = std::map<std::pair<std::string, uint64_t>, std::pair<std::optional<std::string>, std::optional<std::string>>>;
WorkflowChildren muse_workflow_children(const bj::value& item);
size_t muse_workflow_carry_forward(bj::value& item, const WorkflowChildren& map);

void muse_usage_update(MuseUsageState& state, const bj::value& frame);
std::optional<std::pair<std::optional<bj::value>, std::optional<bj::value>>> muse_usage_windows(const bj::value& frame);
std::vector<child::ModelChoice> muse_model_list(const bj::value& answer);

bool muse_is_compaction_item(const bj::value& frame);
// True, false, or none when the answer does not say.
std::optional<bool> muse_probe_says_idle(const bj::value& frame);
std::string muse_failure_reason(const bj::value& answer);

struct ClearMismatch {
  uint64_t sequence = 0;
  std::string call_id;
};
std::optional<ClearMismatch> tool_result_clear_mismatch(const bj::value& answer);

// The journal repair once the child is stopping: waits for its exit (SIGKILL
// after the first wait), rewrites the journal, logs the outcome and tells
// the agent's subscribers ("noChild" to restart, or the refusal it took
// over). Blocking; muse_repair_start runs it on a thread of its own.
struct MuseRepairJob {
  std::string agent_id;
  uint32_t pid = 0;
  child::SharedCell<bool> exited;
  std::shared_ptr<const child::SignalHook> signal_hook;
  runtime::OnceFlag exit_watch;
  child::Publish publish;
  uint64_t sequence = 0;
  std::filesystem::path journal;
  std::string call_id;
  bj::value origin_event;
  // Raised at the end, whatever the outcome.
  runtime::OnceFlag done;
  // Each of the two waits for the exit.
  std::chrono::milliseconds exit_wait{5000};
};
inline constexpr std::string_view kRepairedRestarting = "Muse could not load this session; repaired it, restarting";
void muse_repair_task(MuseRepairJob job);
void muse_repair_start(MuseRepairJob job);
// The backup stamp: milliseconds since 1970, "0" for a clock before it.
std::string muse_repair_stamp();

}  // namespace quorrin::muse
