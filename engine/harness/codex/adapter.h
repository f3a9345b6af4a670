// The Codex app-server adapter: the engine's harness seam
// (engine/child/harness.h) for a child that speaks the Codex JSON-RPC wire
// (wire.h). It owns the child's Codex state: the handshake ("initialize",
// the version gate, "initialized", then "thread/start" or "thread/resume"),
// its deadline, the requests awaiting an answer, the commands held while the
// thread starts and the settings the next turn carries, the app's own
// requests (MCP status, configuration), the last status notifications, and
// the handler of the child's stdout messages.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/child/agent_child.h"
#include "engine/child/harness.h"
#include "engine/harness/codex/wire.h"
#include "engine/harness/jsonrpc/jsonrpc.h"

namespace boost::asio {
class io_context;
}

namespace quorrin::codex {

struct CodexTimings {
  // From the spawn to the thread's answer.
  std::chrono::milliseconds handshake_deadline{30000};
  // How long the spawn's answer waits for the thread (a little longer, so
  // the deadline's own error is the one reported).
  std::chrono::milliseconds spawn_answer_wait{31000};
};

// Thread states: the handshake's phase.
enum class ThreadState : uint8_t { started = 0, resumed = 1, starting = 2, failed = 4 };

// What an engine request awaiting its answer was.
struct PendingCodexRequest {
  enum Kind : uint8_t { initialize = 0, thread_start = 1, thread_resume = 2, rate_limits = 7, turn = 8, command = 9 };
  PendingCodexRequest(uint8_t k = initialize, std::string_view m = {}, bool s = false) : kind(k), method(m), shown(s) {}
  uint8_t kind;
  std::string_view method;  // command: its method
  bool shown;               // command: a failure answer goes to the app
};

// The app's own requests sent under the app's request id.
enum class AppRequestKind : uint8_t { mcp_status = 0, config_list = 1, config_set = 2 };
std::string_view app_request_kind_name(AppRequestKind k);

namespace command {
struct Turn {
  boost::json::array input;
};
struct Interrupt {};
struct SetModel {
  std::string model;
};
struct SetEffort {
  std::string effort;
};
struct SetPosture {
  Posture posture;
};
struct Rename {
  std::string name;
};
}  // namespace command
using CodexCommand =
    std::variant<command::Turn, command::Interrupt, command::SetModel, command::SetEffort, command::SetPosture,
                 command::Rename>;

// A hydrate's "thread/read" waiting for its answer. `done` is raised once:
// with an outcome, or without one when the child went away.
struct ThreadReadWaiter {
  struct Outcome {
    std::vector<boost::json::value> turns;
    std::optional<std::string> error;  // the answer's error message
    bool oversize = false;             // an output record past the cap arrived instead
  };
  runtime::OnceFlag done;
  std::mutex mu;
  std::optional<Outcome> outcome;
};

class CodexHarness final : public child::Harness, public std::enable_shared_from_this<CodexHarness> {
 public:
  CodexHarness(boost::asio::io_context* io, child::Publish publish, const protocol::CodexWireSpawn& spawn,
               CodexTimings timings = {});

  // ---- the seam
  void launch(child::LaunchPlan& plan) const override;
  void attach(const child::AgentChild& c) override;
  std::unique_ptr<child::StdoutHandler> stdout_handler(const child::AgentChild& c) override;
  std::optional<std::string> stderr_label() const override { return std::string("codex_stderr"); }
  std::vector<std::string> first_requests(const child::AgentChild& c) const override;
  void started(const std::shared_ptr<child::AgentChild>& c) override;
  std::optional<child::HandshakeWait> handshake_wait() const override;
  std::optional<bool> handshake_resumed() const override;
  std::vector<protocol::ServerMsg> replay(const child::AgentChild& c, child::ReplayPart part,
                                          std::string_view sender_label, bool log) const override;
  bool must_deliver(const boost::json::value& payload) const override;
  child::RequestResult request(const child::AgentChild& c, const protocol::ClientMsg& msg,
                               const std::string& sender_label) override;

  // ---- the Codex steps (public for the tests)
  // One message from the child's stdout.
  void handle_inbound(boost::json::value msg);
  // The output ended.
  void on_output_end();
  // "queued", "pending", "idle" or the request id; or the failure.
  std::expected<std::string, child::ChildError> submit(CodexCommand cmd);
  // Reports a failed handshake once: error event, stdin closed, child killed.
  void fail_handshake(std::string_view code, std::string message);
  ThreadState thread_state() const;
  std::optional<std::string> thread_id() const;
  // Raised once the handshake has settled (a thread, or a failure).
  const runtime::OnceFlag& settled() const { return settled_; }
  const std::string& agent_id() const { return agent_id_; }

  // ---- the hydrate's thread read
  // Registers `w` under a new request id and queues the "thread/read" of
  // `thread_id` under the same hold of the state lock, so the answer can
  // never come before its waiter; none when stdin refused the line.
  std::optional<std::string> thread_read_send(const std::string& thread_id, std::shared_ptr<ThreadReadWaiter> w);
  // A read that gave up: a late answer finds no waiter.
  void thread_read_forget(const std::string& id);
  // Completes every waiting read with `outcome` (none: the child went away).
  // Returns how many were waiting.
  size_t thread_reads_drop(std::optional<ThreadReadWaiter::Outcome> outcome);

 private:
  struct State {
    ThreadState phase = ThreadState::starting;
    std::deque<CodexCommand> queue;
    std::optional<std::string> turn_id;
    bool turn_active = false;
    TurnOverrides overrides;
    jsonrpc::PendingRequests<PendingCodexRequest> pending;
    std::map<std::string, boost::json::array> steer_inputs;
    std::map<std::string, std::shared_ptr<ThreadReadWaiter>> thread_reads;
    // A deprecation notice was logged for the thread reads now waiting
    // (once per batch of reads, not per notice).
    bool deprecation_logged = false;
  };

  std::expected<std::string, child::ChildError> thread_control(State& st, CodexCommand cmd);
  std::expected<std::string, child::ChildError> send_tracked(State& st, PendingCodexRequest entry, bool turn_send,
                                                             const std::function<std::string(std::string_view)>& enc);
  void send_thread_request(State& st, bool resume);
  void on_initialize_response(const boost::json::value& answer);
  void on_thread_response(uint8_t kind, const boost::json::value& answer);
  void on_turn_answer(const std::string& id, const boost::json::value& answer);
  void on_response(const std::string& id, boost::json::value msg);
  void remember_status_event(const boost::json::value& msg);
  void emit(boost::json::value payload) const;
  std::expected<void, child::ChildError> send_app_request(const std::string& id, AppRequestKind kind,
                                                          std::string_view method, boost::json::value params);
  child::RequestResult control_response(const boost::json::value& payload);

  boost::asio::io_context* io_;
  child::Publish publish_;
  CodexTimings timings_;
  mutable ThreadParams thread_;
  mutable std::optional<std::string> resume_thread_id_;

  // From the record (attach).
  std::string agent_id_;
  uint32_t pid_ = 0;
  bool bypass_launch_ = false;
  mutable jsonrpc::RequestCounter counter_;
  std::shared_ptr<child::StdinQueue> stdin_;
  child::SharedCell<std::optional<std::string>> session_id_;
  child::SharedCell<std::vector<child::PendingPermission>> pending_permissions_;
  child::SharedCell<std::optional<uint64_t>> turn_clock_;
  child::SharedCell<bool> exited_;
  std::shared_ptr<const child::SignalHook> signal_hook_;

  mutable std::mutex mu_;  // the state lock
  mutable State st_;
  mutable std::mutex payload_mu_;
  std::optional<boost::json::value> session_started_;
  std::optional<boost::json::value> token_usage_;
  std::optional<boost::json::value> rate_limits_;
  std::mutex app_mu_;
  std::map<std::string, AppRequestKind> app_requests_;
  runtime::OnceFlag settled_;
};

// The factory registered for the codexAppServer wire.
std::shared_ptr<child::Harness> codex_harness_make(const child::HarnessSetup& setup);
// The same with timings of the test's choosing.
child::HarnessFactory codex_harness_factory(CodexTimings timings);

}  // namespace quorrin::codex
