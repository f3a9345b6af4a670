/*
 * Drives a Codex app-server child through JSON-RPC lines on its stdin and stdout. The handshake
 * runs initialize, initialized, then thread/resume or thread/start; commands submitted meanwhile
 * wait in a queue that is flushed once the thread has an id. Answers are matched by id against the
 * waiting thread reads, then the app's requests, then the pending requests, and one that matches
 * nothing is published unchanged. mu_ guards the phase, turn and request state, app_mu_ the app's
 * requests, and payload_mu_ the copies replayed to late subscribers.
 */
#include "engine/harness/codex/adapter.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <functional>

#include "base/json/pointer.h"
#include "base/json/write.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "engine/harness/jsonrpc/content.h"
#include "base/text/utf8.h"

namespace quorrin::codex {

namespace bj = boost::json;
namespace srv = protocol::server;
namespace client = protocol::client;
using child::ChildError;
using child::EnqueueResult;

namespace {

std::expected<void, ChildError> enqueue_result(EnqueueResult r) {
  switch (r) {
    case EnqueueResult::Queued: return {};
    case EnqueueResult::Refused: return std::unexpected(ChildError::busy());
    case EnqueueResult::Closed: break;
  }
  return std::unexpected(ChildError::closed());
}

// Commands and permission answers pass bounded as true; handshake lines, thread reads and replies
// to unsupported requests pass false. The flag goes to the stdin queue as given.
std::expected<void, ChildError> enqueue(child::StdinQueue& q, std::string line, bool bounded) {
  std::vector<std::string> one;
  one.push_back(std::move(line));
  return enqueue_result(child::child_stdin_enqueue_lines(q, std::move(one), bounded));
}

// Whole seconds print without a fraction: 20000 ms gives "20", 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

child::RequestRefusal refusal_of(const ChildError& e) { return {std::string(e.code()), e.text()}; }

protocol::ServerMsg event_of(bj::value v) { return srv::Event{protocol::make_payload(std::move(v))}; }

// Passes the child's stdout events to the harness. It shares ownership, so the harness lives at
// least as long as this handler.
class CodexStdout final : public child::StdoutHandler {
 public:
  explicit CodexStdout(std::shared_ptr<CodexHarness> h) : h_(std::move(h)) {}
  void on_record(const child::StdoutContext&, json::Sourced record) override {
    h_->handle_inbound(std::move(record).take());
  }
  void on_end(const child::StdoutContext&) override { h_->on_output_end(); }
  void on_oversize(const child::StdoutContext& ctx, uint64_t len) override {
    // No id of the oversized record is at hand, so every waiting read ends with this outcome, not
    // just the one it may have answered. When none waits, the base class deals with the record.
    ThreadReadWaiter::Outcome big;
    big.oversize = true;
    // A record past the cap while a thread read waits is taken as its answer.
    if (h_->thread_reads_drop(std::move(big)) > 0) {
      log::warn("tillerd.codex_hydrate_oversize").kv("agent", ctx.agent_id).kv("cap", ctx.record_cap).kv("len", len);
      return;
    }
    child::StdoutHandler::on_oversize(ctx, len);
  }

 private:
  std::shared_ptr<CodexHarness> h_;
};

}  // namespace

// These names reach clients as the kind in a control response, and the log, so changing one
// changes what clients receive.
std::string_view app_request_kind_name(AppRequestKind k) {
  switch (k) {
    case AppRequestKind::mcp_status: return "mcp_status";
    case AppRequestKind::config_list: return "codex_config_list";
    case AppRequestKind::config_set: return "codex_config_set";
  }
  return "mcp_status";
}

CodexHarness::CodexHarness(boost::asio::io_context* io, child::Publish publish, const protocol::CodexWireSpawn& spawn,
                           CodexTimings timings)
    : io_(io), publish_(std::move(publish)), timings_(timings) {
  thread_.cwd = spawn.cwd;
  thread_.approval_policy = spawn.approval_policy;
  thread_.sandbox = spawn.sandbox;
  thread_.developer_instructions = spawn.house_rules;
  thread_.config = spawn.config;
  thread_.model = spawn.model;
}

// Has to run before the initialize answer arrives, because on_initialize_response chooses between
// resume and start by resume_thread_id_. The plan's cwd only fills in for a spawn that named none.
void CodexHarness::launch(child::LaunchPlan& plan) const {
  for (const auto& a : plan.argv)
    if (a == "--dangerously-skip-permissions") plan.bypass_permissions = true;
  // The thread is resumed by the handshake, not by a flag of the launch.
  resume_thread_id_ = plan.resume_session;
  if (thread_.cwd.empty()) thread_.cwd = plan.cwd;
}

// Takes over the handles shared with the child. Later code dereferences the stdin queue, session
// id, pending permissions and turn clock, so this must come before any record or command reaches
// the harness.
void CodexHarness::attach(const child::AgentChild& c) {
  agent_id_ = c.agent_id;
  pid_ = c.pid;
  bypass_launch_ = c.bypass_launch;
  counter_ = jsonrpc::RequestCounter(c.request_counter);
  stdin_ = c.stdin_queue;
  session_id_ = c.session_id;
  pending_permissions_ = c.pending_permissions;
  turn_clock_ = c.turn_clock;
  exited_ = c.exited;
  signal_hook_ = c.options.signal_hook;
}

std::unique_ptr<child::StdoutHandler> CodexHarness::stdout_handler(const child::AgentChild&) {
  // shared_from_this needs the harness to be owned by a shared_ptr already, which
  // codex_harness_factory ensures with make_shared.
  return std::make_unique<CodexStdout>(shared_from_this());
}

std::vector<std::string> CodexHarness::first_requests(const child::AgentChild&) const {
  std::lock_guard lk(mu_);
  std::string id = counter_.next_id();
  // Registered before the line is handed out, so that even an immediate answer finds its entry and
  // reaches on_initialize_response.
  st_.pending.insert(id, PendingCodexRequest{PendingCodexRequest::initialize});
  return {codex_initialize_request(id, kEngineVersion)};
}

void CodexHarness::started(const std::shared_ptr<child::AgentChild>&) {
  if (!io_) return;
  // The handler captures the timer to keep it alive until it fires, but holds the harness weakly,
  // so a pending deadline does not prolong the harness's life. Nothing cancels the timer when the
  // handshake succeeds; the phase test in the handler makes a late firing do nothing.
  auto timer = std::make_shared<boost::asio::steady_timer>(*io_, timings_.handshake_deadline);
  std::weak_ptr<CodexHarness> weak = shared_from_this();
  timer->async_wait([timer, weak](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->thread_state() != ThreadState::starting) return;
    self->fail_handshake("codexHandshakeFailed", "codex app-server did not start a thread within " +
                                                     seconds_text(self->timings_.handshake_deadline) + " s");
  });
}

std::optional<child::HandshakeWait> CodexHarness::handshake_wait() const {
  // settled_ is raised on success by on_thread_response and on failure by fail_handshake, so the
  // waiter wakes on either and must look at the phase to tell them apart.
  return child::HandshakeWait{settled_, timings_.spawn_answer_wait,
                              {"codexHandshakeFailed", "codex app-server did not start a thread"}};
}

// False means a fresh thread, including one started because the thread to resume was missing;
// nullopt covers both a handshake still running and a failed one.
std::optional<bool> CodexHarness::handshake_resumed() const {
  switch (thread_state()) {
    case ThreadState::started: return false;
    case ThreadState::resumed: return true;
    default: return std::nullopt;
  }
}

ThreadState CodexHarness::thread_state() const {
  std::lock_guard lk(mu_);
  return st_.phase;
}

std::optional<std::string> CodexHarness::thread_id() const { return session_id_ ? session_id_->get() : std::nullopt; }

void CodexHarness::emit(bj::value payload) const {
  if (publish_) publish_(event_of(std::move(payload)));
}

// The first failure wins: a later call finds the phase at failed and returns, so the error is
// published once. Commands still queued are discarded. The caller must not hold mu_, which is
// taken here.
void CodexHarness::fail_handshake(std::string_view code, std::string message) {
  {
    std::lock_guard lk(mu_);
    if (st_.phase == ThreadState::failed) return;
    st_.phase = ThreadState::failed;
    st_.queue.clear();
  }
  settled_.raise();
  // Runs after the lock above is released, because thread_reads_drop takes mu_ itself. Waiting
  // reads then end without an outcome instead of waiting for a child that is about to be killed.
  thread_reads_drop(std::nullopt);
  log::warn("tillerd.codex_handshake_failed").kv("agent", agent_id_).kv("pid", pid_).kv("code", code);
  if (publish_) publish_(protocol::error_msg(std::string(code), std::move(message)));
  if (stdin_) child::child_stdin_close_request(*stdin_);
  // Signal 9 is SIGKILL, which the child cannot catch, so a server that ignores the closing of its
  // stdin still ends.
  if (exited_) child::child_signal(agent_id_, pid_, *exited_, signal_hook_.get(), 9);
}

// The waiter is stored before the line is queued, under the lock that on_response takes, so a fast
// answer cannot miss it. On nullopt the waiter has been removed and is never completed; the caller
// must not wait on it.
std::optional<std::string> CodexHarness::thread_read_send(const std::string& thread_id,
                                                          std::shared_ptr<ThreadReadWaiter> w) {
  std::lock_guard lk(mu_);
  std::string id = counter_.next_id();
  st_.thread_reads[id] = std::move(w);
  std::string line =
      codex_encode_request(id, "thread/read", bj::object{{"threadId", thread_id}, {"includeTurns", true}});
  if (!stdin_ || !enqueue(*stdin_, std::move(line), false)) {
    st_.thread_reads.erase(id);
    return std::nullopt;
  }
  return id;
}

// For a caller that stops waiting. An answer that comes later finds no waiter and goes on through
// the other tables of on_response.
void CodexHarness::thread_read_forget(const std::string& id) {
  std::lock_guard lk(mu_);
  st_.thread_reads.erase(id);
}

namespace {

// The outcome is written before done is raised, so whoever wakes on the signal finds it in place.
// An outcome of nullopt means that the read ended without any answer.
void thread_read_complete(ThreadReadWaiter& w, std::optional<ThreadReadWaiter::Outcome> outcome) {
  {
    std::lock_guard lk(w.mu);
    w.outcome = std::move(outcome);
  }
  w.done.raise();
}

}  // namespace

// Ends all waiting reads with the same outcome and returns how many there were; on_oversize uses
// that count to decide whether the record was meant for a read.
size_t CodexHarness::thread_reads_drop(std::optional<ThreadReadWaiter::Outcome> outcome) {
  std::map<std::string, std::shared_ptr<ThreadReadWaiter>> reads;
  {
    std::lock_guard lk(mu_);
    // The swap empties the table in one step under mu_, and the waiters are completed after the
    // lock is gone, so mu_ is never held while a waiter's own mutex is taken here.
    reads.swap(st_.thread_reads);
    st_.deprecation_logged = false;
  }
  for (auto& [id, w] : reads) thread_read_complete(*w, outcome);
  return reads.size();
}

// Reads are released whatever the phase. Only a thread that is still starting turns the end of
// output into a handshake failure; once it has started, nothing is reported here.
void CodexHarness::on_output_end() {
  thread_reads_drop(std::nullopt);
  if (thread_state() == ThreadState::starting)
    fail_handshake("codexHandshakeFailed", "codex app-server exited during the handshake");
}

// ---- sending

std::expected<std::string, ChildError> CodexHarness::send_tracked(
    State& st, PendingCodexRequest entry, bool turn_send, const std::function<std::string(std::string_view)>& enc) {
  // The caller holds mu_, which guards st and its pending table.
  return jsonrpc::send_tracked(st.pending, counter_, entry, enc, [&](std::string line) {
    auto r = enqueue(*stdin_, std::move(line), true);
    // The clock starts only once the line is queued, so a refused send leaves it alone. One that
    // is already running keeps its value: a steer at second 30 of a turn does not reset the start
    // time.
    if (r && turn_send) {
      turn_clock_->with([](std::optional<uint64_t>& t) {
        if (!t) t = time::unix_ms_now();
      });
    }
    return r;
  });
}

// The caller holds mu_, and resume requires resume_thread_id_ to be set. The kind stored in the
// pending entry is what later tells on_thread_response which of the two requests was answered.
void CodexHarness::send_thread_request(State& st, bool resume) {
  std::string id = counter_.next_id();
  std::string line = resume ? codex_encode_thread_resume(id, *resume_thread_id_, thread_)
                            : codex_encode_thread_start(id, thread_);
  st.pending.insert(id, PendingCodexRequest{resume ? PendingCodexRequest::thread_resume : PendingCodexRequest::thread_start});
  // A line that could not be queued does not fail the handshake here: the phase stays at starting
  // until the deadline of started() or the end of output fails it.
  if (!enqueue(*stdin_, std::move(line), false)) {
    st.pending.erase(id);
    if (log::debug_enabled())
      log::debug(resume ? "tillerd.codex_resume_unsent" : "tillerd.codex_start_unsent").kv("agent", agent_id_);
  }
}

// Phase test and push happen under one lock, the same one on_thread_response holds while it
// flushes, so a command is either queued before the flush or sent after it, and none is left
// behind in the queue.
std::expected<std::string, ChildError> CodexHarness::submit(CodexCommand cmd) {
  std::lock_guard lk(mu_);
  switch (st_.phase) {
    case ThreadState::starting:
      // The waiting commands are capped at the line limit of the stdin queue; past it the sender
      // gets busy, as with a full queue.
      if (st_.queue.size() >= stdin_->shared()->max_lines) return std::unexpected(ChildError::busy());
      st_.queue.push_back(std::move(cmd));
      return std::string("queued");
    case ThreadState::failed:
      return std::unexpected(ChildError{child::ChildErrorKind::other, "codex thread never started", std::nullopt});
    default: return thread_control(st_, std::move(cmd));
  }
}

// The caller holds mu_. Turns, renames and interrupts of a running turn become requests; settings
// are only noted for the next turn and answered "pending".
std::expected<std::string, ChildError> CodexHarness::thread_control(State& st, CodexCommand cmd) {
  std::optional<std::string> thread = thread_id();
  if (!thread) return std::unexpected(ChildError{child::ChildErrorKind::other, "codex thread has no id", std::nullopt});
  const std::string& tid = *thread;
  if (auto* t = std::get_if<command::Turn>(&cmd)) {
    // A message during a turn steers it, which needs the turn's id. Without an id a new turn is
    // started instead. A steer leaves the stored overrides in place, since only turn/start carries
    // them.
    if (st.turn_active && st.turn_id) {
      std::string turn = *st.turn_id;
      std::string id;
      auto r = send_tracked(st, {PendingCodexRequest::turn}, true, [&](std::string_view rid) {
        id = std::string(rid);
        // The input is kept under the request id because the turn may end before the steer
        // arrives; on_turn_answer then sends it again as a new turn.
        st.steer_inputs[id] = t->input;
        return codex_encode_turn_steer(rid, tid, turn, t->input);
      });
      if (!r) st.steer_inputs.erase(id);
      return r;
    }
    // The exchange empties the stored overrides, so they go out with this one turn/start and are
    // not repeated on the next.
    TurnOverrides o = std::exchange(st.overrides, TurnOverrides{});
    return send_tracked(st, {PendingCodexRequest::turn}, true,
                        [&](std::string_view rid) { return codex_encode_turn_start(rid, tid, t->input, o); });
  }
  if (std::holds_alternative<command::Interrupt>(cmd)) {
    if (!st.turn_id) {
      counter_.take();  // every command takes a number
      log::info("tillerd.codex_interrupt_idle").kv("agent", agent_id_);
      return std::string("idle");
    }
    log::info("tillerd.child_interrupt").kv("agent", agent_id_).kv("pid", pid_).kv("wire", "codex");
    std::string turn = *st.turn_id;
    // The last field marks the failure as one to show: a refused interrupt is emitted to clients,
    // while a refused rename below is only logged.
    return send_tracked(st, {PendingCodexRequest::command, "turn/interrupt", true}, false,
                        [&](std::string_view rid) { return codex_encode_turn_interrupt(rid, tid, turn); });
  }
  if (auto* r = std::get_if<command::Rename>(&cmd)) {
    return send_tracked(st, {PendingCodexRequest::command, "thread/name/set", false}, false,
                        [&](std::string_view rid) { return codex_encode_thread_name_set(rid, tid, r->name); });
  }
  counter_.take();
  // Nothing is written to the child here. Each field keeps its latest value until a turn/start
  // takes them all: model a, then effort high, then model b sends b and high with the next turn.
  if (auto* m = std::get_if<command::SetModel>(&cmd)) {
    log::info("tillerd.child_model").kv("agent", agent_id_).kv("pid", pid_).kv("model", m->model);
    st.overrides.model = m->model;
  } else if (auto* e = std::get_if<command::SetEffort>(&cmd)) {
    log::info("tillerd.child_effort").kv("agent", agent_id_).kv("pid", pid_).kv("level", e->effort);
    st.overrides.effort = e->effort;
  } else if (auto* p = std::get_if<command::SetPosture>(&cmd)) {
    log::info("tillerd.child_permission_mode").kv("agent", agent_id_).kv("pid", pid_).kv("wire", "codex");
    st.overrides.approval_policy = p->posture.approval_policy;
    st.overrides.sandbox_policy = p->posture.sandbox_policy;
    st.overrides.approvals_reviewer = p->posture.approvals_reviewer;
  }
  return std::string("pending");
}

// ---- inbound

void CodexHarness::handle_inbound(bj::value msg) {
  // Shape decides the route: a method with a non-null id is a request from the server, a method
  // without one is a notification, and a string id without a method is an answer. Other records
  // are emitted as they came.
  if (!msg.is_object()) {
    emit(std::move(msg));
    return;
  }
  const bj::value* method = json::member(msg, "method");
  const bj::value* id = json::member(msg, "id");
  if (method && method->is_string()) {
    std::string m(method->get_string());
    if (id && !id->is_null()) {
      if (codex_is_app_request(msg)) {
        // Stored before the request is emitted, because control_response accepts an answer only
        // while the key is held. A repeated request is not stored twice, though it is emitted
        // again.
        if (auto key = codex_app_request_key(msg)) {
          pending_permissions_->with([&](std::vector<child::PendingPermission>& v) {
            for (const auto& p : v)
              if (p.request_id == *key) return;
            v.push_back({*key, msg});
          });
        }
        log::info("tillerd.codex_request_forwarded")
            .kv("agent", agent_id_)
            .kv("method", m)
            .kv("id", jsonrpc::jsonrpc_id_to_string(*id).value_or("-"));
        emit(std::move(msg));
        return;
      }
      // The server expects an answer to every request, so one that clients cannot handle is
      // refused at once. It is not emitted to them.
      auto r = enqueue(*stdin_, codex_encode_unsupported_reply(*id), false);
      if (!r && log::debug_enabled()) log::debug("tillerd.codex_refusal_unsent").kv("agent", agent_id_).kv("method", m);
      log::info("tillerd.codex_request_unsupported").kv("agent", agent_id_).kv("method", m);
      return;
    }
    if (m == "turn/started") {
      turn_clock_->with([](std::optional<uint64_t>& t) {
        // For a turn sent from here the clock is already running since send_tracked; this covers a
        // turn the server started by itself.
        if (!t) t = time::unix_ms_now();
      });
      std::lock_guard lk(mu_);
      st_.turn_active = true;
      const bj::value* params = json::member(msg, "params");
      const bj::value* turn = params ? json::member(*params, "turn") : nullptr;
      const bj::value* tid = turn ? json::member(*turn, "id") : nullptr;
      // Without a string id the turn is active but cannot be addressed: a new message then starts
      // a turn instead of steering, and an interrupt answers "idle".
      st_.turn_id = tid && tid->is_string() ? std::optional<std::string>(std::string(tid->get_string())) : std::nullopt;
      emit(std::move(msg));
      return;
    }
    if (m == "turn/completed") {
      {
        std::lock_guard lk(mu_);
        // The turn is cleared before the event is published, so a client that reacts to it with a
        // message starts a new turn rather than steering a finished one.
        st_.turn_active = false;
        st_.turn_id.reset();
      }
      turn_clock_->set(std::nullopt);
      emit(std::move(msg));
      return;
    }
    if (m == "deprecationNotice") {
      bool first = false;
      {
        std::lock_guard lk(mu_);
        // Logged only while a thread read waits, and once until the table of reads is empty again.
        // The notice itself still goes on to the clients like other notifications.
        first = !st_.thread_reads.empty() && !st_.deprecation_logged;
        if (first) st_.deprecation_logged = true;
      }
      if (first) log::info("tillerd.codex_deprecation").kv("agent", agent_id_);
    }
    if (auto key = codex_resolved_request_key(msg)) {
      // The server settled the request itself, so its entry goes; a client's answer that arrives
      // later is then treated as stale.
      size_t removed = pending_permissions_->with([&](std::vector<child::PendingPermission>& v) {
        return std::erase_if(v, [&](const child::PendingPermission& p) { return p.request_id == *key; });
      });
      if (removed) log::info("tillerd.codex_request_resolved").kv("agent", agent_id_).kv("id", *key);
    }
    remember_status_event(msg);
    emit(std::move(msg));
    return;
  }
  if (!id || !id->is_string()) {
    emit(std::move(msg));
    return;
  }
  on_response(std::string(id->get_string()), std::move(msg));
}

// A matched entry is taken out of its table, so a second answer with the same id finds nothing and
// is published as an ordinary record. Locks are held only for the lookups, since the handlers
// called afterwards take mu_ themselves.
void CodexHarness::on_response(const std::string& id, bj::value msg) {
  std::shared_ptr<ThreadReadWaiter> read;
  {
    std::lock_guard lk(mu_);
    if (auto it = st_.thread_reads.find(id); it != st_.thread_reads.end()) {
      read = std::move(it->second);
      st_.thread_reads.erase(it);
      if (st_.thread_reads.empty()) st_.deprecation_logged = false;
    }
  }
  if (read) {
    ThreadReadWaiter::Outcome out;
    if (codex_is_list_turns_unsupported(msg)) {
      // A server without turn listing: the thread is read as having none.
    } else if (auto err = codex_error_message(msg)) {
      out.error = std::move(*err);
    } else if (json::member(msg, "error")) {
      out.error = "an error without a message";
    } else if (const bj::value* result = json::member(msg, "result")) {
      const bj::value* thread = json::member(*result, "thread");
      const bj::value* turns = thread ? json::member(*thread, "turns") : nullptr;
      // A result without a turns array leaves the list empty, which is not an error for the
      // reader.
      if (turns && turns->is_array()) out.turns.assign(turns->get_array().begin(), turns->get_array().end());
    }
    thread_read_complete(*read, std::move(out));
    return;
  }
  std::optional<AppRequestKind> app;
  {
    std::lock_guard lk(app_mu_);
    if (auto it = app_requests_.find(id); it != app_requests_.end()) {
      app = it->second;
      app_requests_.erase(it);
    }
  }
  if (app) {
    // Holds a string for a failure and a JSON value for a success; the ok flag below is read from
    // which of the two it is. A missing result becomes JSON null.
    ControlResult outcome;
    if (auto err = codex_error_message(msg)) {
      outcome = *err;
    } else {
      const bj::value* result = json::member(msg, "result");
      bj::value r = result ? *result : bj::value(nullptr);
      outcome = *app == AppRequestKind::mcp_status ? bj::value(codex_mcp_status_value(r)) : r;
    }
    const bool ok = std::holds_alternative<bj::value>(outcome);
    (ok ? log::info("tillerd.codex_app_answer") : log::warn("tillerd.codex_app_answer"))
        .kv("agent", agent_id_)
        .kv("kind", app_request_kind_name(*app))
        .kv("ok", ok);
    emit(codex_control_response_value(id, app_request_kind_name(*app), std::move(outcome)));
    return;
  }
  std::optional<PendingCodexRequest> entry;
  {
    std::lock_guard lk(mu_);
    entry = st_.pending.take(id);
  }
  if (!entry) {
    emit(std::move(msg));
    return;
  }
  switch (entry->kind) {
    case PendingCodexRequest::initialize: on_initialize_response(msg); return;
    case PendingCodexRequest::thread_start:
    case PendingCodexRequest::thread_resume: on_thread_response(entry->kind, msg); return;
    case PendingCodexRequest::rate_limits: {
      const bj::value* result = json::member(msg, "result");
      // The answer is turned into an event and remembered like a pushed rate limits notification,
      // so live and late subscribers get the same form. An answer that cannot be converted is
      // emitted raw.
      if (auto ev = result ? codex_rate_limits_event(*result) : std::nullopt) {
        bj::value v(std::move(*ev));
        remember_status_event(v);
        emit(std::move(v));
      } else {
        emit(std::move(msg));
      }
      return;
    }
    case PendingCodexRequest::turn: on_turn_answer(id, msg); return;
    case PendingCodexRequest::command:
      // A successful command answer is swallowed, because clients were told of the acceptance when
      // the command was sent. A failure is always logged, but emitted only if the entry says so.
      if (auto code = jsonrpc::jsonrpc_error_code(msg)) {
        log::warn("tillerd.codex_command_failed")
            .kv("agent", agent_id_)
            .kv("method", entry->method)
            .kv("code", *code)
            .kv("shown", entry->shown);
        if (entry->shown) emit(std::move(msg));
      }
      return;
    default: emit(std::move(msg)); return;
  }
}

void CodexHarness::on_initialize_response(const bj::value& answer) {
  if (auto err = codex_error_message(answer)) {
    fail_handshake("codexHandshakeFailed", "codex app-server refused initialize: " + *err);
    return;
  }
  std::optional<Version> v;
  if (const bj::value* result = json::member(answer, "result")) {
    if (const bj::value* ua = json::member(*result, "userAgent"); ua && ua->is_string()) v = codex_parse_version(ua->get_string());
  }
  std::string text = "unparsed";
  // Only a version that was read and is too old ends the handshake. A user agent that is absent or
  // cannot be parsed is logged, and the handshake goes on.
  if (v) {
    text = codex_version_text(*v);
    if (!codex_version_supported(*v)) {
      fail_handshake("codexVersionUnsupported",
                     "codex app-server " + text + " is older than " + codex_version_text(kMinVersion));
      return;
    }
  } else {
    log::info("tillerd.codex_version_unparsed").kv("agent", agent_id_);
  }
  log::info("tillerd.codex_handshake").kv("agent", agent_id_).kv("pid", pid_).kv("version", text);
  // The initialized notification has to enter the queue before the thread request. If it cannot be
  // queued, the thread request is not sent either.
  if (!enqueue(*stdin_, codex_encode_initialized(), false)) {
    if (log::debug_enabled()) log::debug("tillerd.codex_initialized_unsent").kv("agent", agent_id_);
    return;
  }
  std::lock_guard lk(mu_);
  send_thread_request(st_, resume_thread_id_.has_value());
}

void CodexHarness::on_thread_response(uint8_t kind, const bj::value& answer) {
  const bool resumed = kind == PendingCodexRequest::thread_resume;
  const char* method = resumed ? "thread/resume" : "thread/start";
  if (auto err = codex_error_message(answer)) {
    // The stored thread is gone on the server's side, so a fresh one is started instead of
    // failing. Its answer comes back here with the thread_start kind, hence resumed is false and
    // clients are told of a new thread.
    if (resumed && codex_is_rollout_missing(answer)) {
      log::info("tillerd.codex_resume_missing").kv("agent", agent_id_).kv("thread", resume_thread_id_.value_or("-"));
      std::lock_guard lk(mu_);
      send_thread_request(st_, false);
      return;
    }
    fail_handshake("codexHandshakeFailed", std::string("codex app-server refused ") + method + ": " + *err);
    return;
  }
  const bj::value* result = json::member(answer, "result");
  const bj::value* thread = result ? json::member(*result, "thread") : nullptr;
  const bj::value* tid = thread ? json::member(*thread, "id") : nullptr;
  std::optional<std::string> id;
  if (tid && tid->is_string()) {
    id = std::string(tid->get_string());
  } else if (resumed) {
    // A resume already knows which thread it asked for, so an answer without an id falls back to
    // that one. A start has no such fallback and fails.
    id = resume_thread_id_;
  }
  if (!id) {
    fail_handshake("codexHandshakeFailed", "codex app-server started a thread without an id");
    return;
  }
  // Set before the phase changes, because thread_control reads the id from here and refuses
  // commands without one.
  session_id_->set(*id);
  log::info("tillerd.codex_session").kv("agent", agent_id_).kv("thread", *id).kv("resumed", resumed);
  bj::value payload(jsonrpc::jsonrpc_notification_object("vuvudazid/sessionStarted", result ? *result : bj::value(nullptr)));
  {
    // Kept apart from mu_, so replay can read the copy without waiting for the request state.
    std::lock_guard lk(payload_mu_);
    session_started_ = payload;
  }
  if (publish_) {
    // Clients get the session id first, then the spawn report, then the session payload, all
    // before any queued command is sent and so before any event of its turn.
    publish_(srv::Session{*id});
    srv::Spawned sp;
    sp.pid = pid_;
    sp.resumed = resumed;
    sp.bypass_launch = bypass_launch_;
    publish_(std::move(sp));
    publish_(event_of(std::move(payload)));
  }
  std::lock_guard lk(mu_);
  // mu_ was free while the messages above were published, so the deadline or another failure may
  // have come in between; a failed thread must not be revived.
  if (st_.phase == ThreadState::failed) return;
  st_.phase = resumed ? ThreadState::resumed : ThreadState::started;
  settled_.raise();
  // The lock is held from the phase change to the end of the flush, so a command submitted now
  // waits and cannot overtake the queued ones. Two queued messages go through thread_control in
  // turn; the second becomes a new turn/start too if no turn/started has arrived by then.
  std::deque<CodexCommand> queued = std::exchange(st_.queue, {});
  for (auto& cmd : queued) {
    if (!thread_control(st_, std::move(cmd)) && log::debug_enabled())
      log::debug("tillerd.codex_queued_unsent").kv("agent", agent_id_);
  }
  // Asked for after the queued commands, so it does not delay them. If the line cannot be queued
  // the entry is removed and the thread carries on without these figures.
  std::string rid = counter_.next_id();
  st_.pending.insert(rid, PendingCodexRequest{PendingCodexRequest::rate_limits});
  if (!enqueue(*stdin_, codex_encode_request(rid, "account/rateLimits/read", bj::object{}), false)) {
    st_.pending.erase(rid);
    if (log::debug_enabled()) log::debug("tillerd.codex_rate_limits_unsent").kv("agent", agent_id_);
  }
}

// Handles answers to both turn/start and turn/steer, which share one pending kind; a saved input
// under the id marks a steer.
void CodexHarness::on_turn_answer(const std::string& id, const bj::value& answer) {
  std::optional<bj::array> steered;
  bool turn_running = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = st_.steer_inputs.find(id); it != st_.steer_inputs.end()) {
      steered = std::move(it->second);
      st_.steer_inputs.erase(it);
    }
    turn_running = st_.turn_active;
  }
  const bool failed = jsonrpc::jsonrpc_error_code(answer).has_value();
  if (!steered) {
    // A successful start needs no action, since the turn/started notification brings the turn's
    // id. After a failed one the clock that send_tracked started is cleared, unless another turn
    // is running and still needs it.
    if (!failed) return;
    if (!turn_running) turn_clock_->set(std::nullopt);
    emit(answer);
    return;
  }
  // The turn ended while the steer was on its way. The saved input is sent again as a turn/start
  // with the stored overrides, and the error is not shown, so the message is handled as if it had
  // been sent after the turn.
  if (codex_reports_no_active_turn(answer)) {
    std::optional<std::string> tid = thread_id();
    if (!tid) {
      if (log::debug_enabled()) log::debug("tillerd.codex_steer_retry_unsent").kv("agent", agent_id_);
      return;
    }
    std::lock_guard lk(mu_);
    TurnOverrides o = std::exchange(st_.overrides, TurnOverrides{});
    auto r = send_tracked(st_, {PendingCodexRequest::turn}, true,
                          [&](std::string_view rid) { return codex_encode_turn_start(rid, *tid, *steered, o); });
    if (!r) {
      if (log::debug_enabled()) log::debug("tillerd.codex_steer_retry_unsent").kv("agent", agent_id_);
    } else {
      log::info("tillerd.codex_steer_fallback").kv("agent", agent_id_);
    }
    return;
  }
  if (failed) emit(answer);
}

// Keeps only the newest record of each of the two methods, whole, so replay can send it as it was
// first published. Other methods are ignored.
void CodexHarness::remember_status_event(const bj::value& msg) {
  const bj::value* m = json::member(msg, "method");
  if (!m || !m->is_string()) return;
  std::lock_guard lk(payload_mu_);
  if (m->get_string() == kTokenUsageMethod) token_usage_ = msg;
  if (m->get_string() == kRateLimitsMethod) rate_limits_ = msg;
}

// ---- catch-up of late subscribers

std::vector<protocol::ServerMsg> CodexHarness::replay(const child::AgentChild&, child::ReplayPart part,
                                                      std::string_view, bool) const {
  std::vector<protocol::ServerMsg> out;
  // The opening part gives the session payload, the status part the latest token usage and rate
  // limits; what has not arrived yet is left out.
  std::lock_guard lk(payload_mu_);
  if (part == child::ReplayPart::opening && session_started_) out.push_back(event_of(*session_started_));
  if (part == child::ReplayPart::status) {
    if (token_usage_) out.push_back(event_of(*token_usage_));
    if (rate_limits_) out.push_back(event_of(*rate_limits_));
  }
  return out;
}

// Requests that wait for a client's answer are the ones marked here, because losing one would
// leave the server waiting.
bool CodexHarness::must_deliver(const bj::value& payload) const { return codex_is_app_request(payload); }

// ---- the app's requests

std::expected<void, ChildError> CodexHarness::send_app_request(const std::string& id, AppRequestKind kind,
                                                               std::string_view method, bj::value params) {
  {
    std::lock_guard lk(app_mu_);
    // The client's own request id is used on the wire, so the answer can be handed back under it.
    // It is registered before sending so that a fast answer finds it, and a reused id takes the
    // newer kind.
    app_requests_.insert_or_assign(id, kind);
  }
  auto r = child::child_stdin_send_line(*stdin_, codex_encode_request(id, method, params));
  if (!r) {
    std::lock_guard lk(app_mu_);
    app_requests_.erase(id);
  }
  return r;
}

child::RequestResult CodexHarness::control_response(const bj::value& payload) {
  using Reply = std::optional<protocol::ServerMsg>;
  const bj::value* id = json::member(payload, "id");
  std::optional<std::string> text = id && (id->is_string() || id->is_number()) ? jsonrpc::jsonrpc_id_to_string(*id)
                                                                                : std::nullopt;
  // Has to have the form of the keys stored by handle_inbound: an answer with the id 7 looks for
  // "request/7". An id that is neither string nor number gives no key and counts as not held.
  std::optional<std::string> key = text ? std::optional<std::string>("request/" + *text) : std::nullopt;
  // This lock stays held through the check, the send and the erase. When two clients answer the
  // same request at once, the second finds the entry gone and its answer is dropped.
  auto pending = pending_permissions_->lock();
  const bool held = key && std::any_of(pending->begin(), pending->end(),
                                       [&](const child::PendingPermission& p) { return p.request_id == *key; });
  if (!held) {
    // Answered already, or never asked: the child must not get a second answer.
    log::warn("tillerd.codex_answer_stale").kv("agent", agent_id_).kv("id", text.value_or("-"));
    return Reply{};
  }
  // If the queue refuses the line, the entry stays, so the client can answer again.
  if (auto r = enqueue(*stdin_, json::to_text(payload), true); !r) return std::unexpected(refusal_of(r.error()));
  std::erase_if(*pending, [&](const child::PendingPermission& p) { return p.request_id == *key; });
  return Reply{};
}

child::RequestResult CodexHarness::request(const child::AgentChild& c, const protocol::ClientMsg& msg,
                                           const std::string& sender_label) {
  using Reply = std::optional<protocol::ServerMsg>;
  // An empty reply means the message was accepted; its effects reach clients later as published
  // events.
  auto submitted = [](std::expected<std::string, ChildError> r) -> child::RequestResult {
    if (!r) return std::unexpected(refusal_of(r.error()));
    return Reply{};
  };
  if (auto* m = std::get_if<client::UserMessage>(&msg)) {
    auto input = jsonrpc::codex_user_content(m->content);
    if (!input) return std::unexpected(child::RequestRefusal{"noChild", std::string(jsonrpc::kCodexContentUnsupported)});
    return submitted(submit(command::Turn{std::move(*input)}));
  }
  if (std::holds_alternative<client::Interrupt>(msg)) return submitted(submit(command::Interrupt{}));
  if (auto* m = std::get_if<client::SetModel>(&msg)) return submitted(submit(command::SetModel{m->model}));
  if (auto* m = std::get_if<client::SetEffort>(&msg)) return submitted(submit(command::SetEffort{m->level}));
  if (auto* m = std::get_if<client::SetPermissionMode>(&msg)) {
    auto p = codex_posture_parse(m->mode);
    if (auto* err = std::get_if<std::string>(&p)) return std::unexpected(child::RequestRefusal{"noChild", *err});
    return submitted(submit(command::SetPosture{std::move(std::get<Posture>(p))}));
  }
  if (auto* m = std::get_if<client::RenameSession>(&msg)) {
    log::info("tillerd.child_rename").kv("agent", agent_id_).kv("title_len", text::utf8_scalar_count(m->title)).kv("wire", "codex");
    return submitted(submit(command::Rename{m->title}));
  }
  if (std::holds_alternative<client::WorkflowCancel>(msg))
    return std::unexpected(child::RequestRefusal{"notAMuseAgent", "workflow cancel is only for a muse thread"});
  if (auto* m = std::get_if<client::Mcp>(&msg)) {
    if (!std::holds_alternative<protocol::mcp_op::Status>(m->op)) {
      // The refusal is published under the client's request id rather than returned, so it arrives
      // in the form of an ordinary answer.
      if (publish_)
        publish_(event_of(codex_control_response_value(m->request_id, "error",
                                                       std::string("this action is not available on a Codex thread"))));
      return Reply{};
    }
    // A status request that cannot be written is answered noChild, busy or
    // not, as for a Claude Code child.
    if (auto r = send_app_request(m->request_id, AppRequestKind::mcp_status, "mcpServerStatus/list", bj::object{}); !r)
      return std::unexpected(child::RequestRefusal{"noChild", r.error().text()});
    log::info("tillerd.child_mcp").kv("agent", agent_id_).kv("pid", pid_).kv("op", "status").kv("wire", "codex");
    return Reply{};
  }
  if (auto* m = std::get_if<client::CodexConfig>(&msg)) {
    const bool list = std::holds_alternative<protocol::codex_config_op::List>(m->op);
    std::expected<void, ChildError> r;
    if (list) {
      bj::object params;
      // The list can be asked for before the thread has an id; the request then goes out without
      // one.
      if (auto tid = thread_id()) params.emplace("threadId", *tid);
      r = send_app_request(m->request_id, AppRequestKind::config_list, "experimentalFeature/list", std::move(params));
    } else {
      const auto& set = std::get<protocol::codex_config_op::Set>(m->op);
      bj::object params;
      params.emplace("keyPath", set.key);
      params.emplace("value", set.enabled);
      params.emplace("mergeStrategy", "replace");
      r = send_app_request(m->request_id, AppRequestKind::config_set, "config/value/write", std::move(params));
    }
    // Unlike the status request above, a failed send is answered with an error response to the
    // sender instead of a refusal.
    if (!r) return Reply{event_of(codex_control_response_value(m->request_id, "error", r.error().text()))};
    log::info("tillerd.child_codex_config").kv("agent", agent_id_).kv("pid", pid_).kv("op", list ? "list" : "set");
    return Reply{};
  }
  if (auto* m = std::get_if<client::ControlResponse>(&msg)) return control_response(m->payload);
  return child::Harness::request(c, msg, sender_label);
}

child::HarnessFactory codex_harness_factory(CodexTimings timings) {
  return [timings](const child::HarnessSetup& setup) -> std::shared_ptr<child::Harness> {
    // Stands in when the setup carries no Codex spawn, so the harness starts from default
    // settings. The constructor copies the fields it needs.
    static const protocol::CodexWireSpawn kNone{};
    const auto* spawn = setup.wire ? std::get_if<protocol::CodexWireSpawn>(setup.wire) : nullptr;
    return std::make_shared<CodexHarness>(setup.io, setup.publish, spawn ? *spawn : kNone, timings);
  };
}

std::shared_ptr<child::Harness> codex_harness_make(const child::HarnessSetup& setup) {
  CodexTimings t;
  // The end-to-end tests cut the handshake short.
  if (const char* ms = std::getenv("QUORRIN_TEST_CODEX_HANDSHAKE_MS")) {
    // A value of 500 gives a deadline of 500 ms and an answer wait of 1500 ms; the extra second
    // lets the deadline's own error come before the waiter gives up. Zero, or text that does not
    // begin with a number, leaves the defaults.
    uint64_t v = 0;
    auto r = std::from_chars(ms, ms + std::strlen(ms), v);
    if (r.ec == std::errc{} && v > 0) {
      t.handshake_deadline = std::chrono::milliseconds(v);
      t.spawn_answer_wait = std::chrono::milliseconds(v + 1000);
    }
  }
  return codex_harness_factory(t)(setup);
}

}  // namespace quorrin::codex
