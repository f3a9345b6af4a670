#include "engine/harness/claude/requests.h"

#include "base/crypto/crypto.h"
#include "base/json/write.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "engine/protocol/handshake.h"
#include "engine/protocol/mcp_control.h"
#include "engine/harness/claude/auto_continue.h"
#include "engine/harness/claude/stream_json.h"
#include "engine/harness/claude/adapter.h"
#include "engine/harness/claude/remint.h"
#include "base/text/utf8.h"

namespace quorrin::claude {

namespace bj = boost::json;

using child::child_stdin_send_line;

namespace {

ClaudeHarness& claude_cells(const child::AgentChild& c) {
  ClaudeHarness* w = claude_of(c);
  if (!w) throw std::logic_error("not a Claude child: " + c.agent_id);
  return *w;
}

}  // namespace

std::expected<void, ChildError> claude_stdin_send(child::Cell<RemoteControl>& remote_control,
                                                  child::Cell<std::optional<uint64_t>>& turn_clock,
                                                  child::StdinQueue& stdin_queue, std::string line) {
  auto rc = remote_control.lock();
  auto clock = turn_clock.lock();
  std::vector<std::string> one;
  one.push_back(std::move(line));
  switch (child::child_stdin_enqueue_lines(stdin_queue, std::move(one), true)) {
    case child::EnqueueResult::Queued:
      if (!*clock) *clock = time::unix_ms_now();
      rc->turn_live = true;
      return {};
    case child::EnqueueResult::Refused: return std::unexpected(ChildError::busy());
    case child::EnqueueResult::Closed: break;
  }
  return std::unexpected(ChildError::closed());
}

std::expected<void, ChildError> claude_user_message_route(const child::AgentChild& c, const bj::value& content,
                                                          const std::string& sender_label,
                                                          const std::optional<std::string>& message_id) {
  ClaudeHarness& w = claude_cells(c);
  std::string uuid = crypto::uuid_v4();
  std::string line = claude_encode_user_message(content, uuid);
  DeferredMessage entry{uuid, line, content_plain_text(content), message_id, time::unix_ms_now()};
  DeferResult d = auto_continue_defer_or_count(*w.auto_continue, std::move(entry));
  if (d.outcome == DeferOutcome::full) {
    log::warn("tillerd.auto_continue_defer_refused").kv("agent", c.agent_id).kv("reason", "full");
    return std::unexpected(ChildError::busy());
  }
  if (d.outcome == DeferOutcome::deferred) {
    log::info("tillerd.auto_continue_deferred").kv("agent", c.agent_id).kv("count", d.count);
    if (w.publish && d.status) w.publish(protocol::server::Event{protocol::make_payload(std::move(*d.status))});
    return {};
  }
  w.uuid_map->with([&](std::map<std::string, std::string>& m) { m[uuid] = sender_label; });
  auto sent = claude_stdin_send(*w.remote_control, *c.turn_clock, *c.stdin_queue, std::move(line));
  if (!sent) {
    w.uuid_map->with([&](std::map<std::string, std::string>& m) { m.erase(uuid); });
    return sent;
  }
  w.last_message_id->set(message_id);
  return {};
}

namespace {

std::expected<std::string, ChildError> send_control(const child::AgentChild& c, std::string id, std::string line) {
  if (auto r = child_stdin_send_line(*c.stdin_queue, std::move(line)); !r) return std::unexpected(r.error());
  return id;
}

}  // namespace

std::expected<std::string, ChildError> claude_interrupt(const child::AgentChild& c, bool cancel_queued) {
  std::string id = c.next_control_request_id();
  auto r = send_control(c, id, claude_encode_interrupt(id, cancel_queued));
  if (r) log::info("tillerd.child_interrupt").kv("agent", c.agent_id).kv("pid", c.pid).kv("cancel_queued", cancel_queued);
  return r;
}

std::expected<std::string, ChildError> claude_set_model(const child::AgentChild& c, std::string_view model) {
  std::string id = c.next_control_request_id();
  auto r = send_control(c, id, claude_encode_set_model(id, model));
  if (r) log::info("tillerd.child_model").kv("agent", c.agent_id).kv("pid", c.pid).kv("model", log::single_line(model));
  return r;
}

std::expected<std::string, ChildError> claude_set_effort(const child::AgentChild& c, std::string_view level) {
  std::string id = c.next_control_request_id();
  auto r = send_control(c, id, claude_encode_apply_flag_settings(id, level));
  if (r) log::info("tillerd.child_effort").kv("agent", c.agent_id).kv("pid", c.pid).kv("level", log::single_line(level));
  return r;
}

std::expected<std::string, ChildError> claude_set_permission_mode(const child::AgentChild& c, std::string_view mode) {
  std::string id = c.next_control_request_id();
  auto r = send_control(c, id, claude_encode_set_permission_mode(id, mode));
  if (r)
    log::info("tillerd.child_permission_mode")
        .kv("agent", c.agent_id)
        .kv("pid", c.pid)
        .kv("mode", log::single_line(mode));
  return r;
}

std::expected<void, ChildError> claude_rename(const child::AgentChild& c, std::string_view title, bool remint) {
  log::info("tillerd.child_rename")
      .kv("agent", c.agent_id)
      .kv("pid", c.pid)
      .kv("title_len", text::utf8_scalar_count(title))
      .kv("remint", remint);
  {
    auto& q = *c.stdin_queue->shared();
    std::lock_guard lk(q.mu);
    if (q.queued_lines >= q.max_lines || q.queued_bytes + title.size() + 1024 > q.max_bytes)
      return std::unexpected(ChildError::busy());
  }
  RequestMinter mint = claude_minter(c);
  std::vector<LogEvent> events;
  std::expected<void, ChildError> written;
  {
    auto rc = claude_cells(c).remote_control->lock();
    std::string id = mint.next();
    rc->outstanding.insert(id);
    std::vector<std::string> lines{claude_encode_rename_session(id, title)};
    if (remint) {
      rc->remint_after = id;
      std::vector<ChildAction> actions;
      remint_try_start(*rc, mint, actions);
      for (auto& a : actions) {
        if (auto* l = std::get_if<ActionLine>(&a)) {
          lines.push_back(std::move(l->text));
        } else {
          events.push_back(std::move(std::get<LogEvent>(a)));
        }
      }
    }
    switch (child::child_stdin_enqueue_lines(*c.stdin_queue, std::move(lines), true)) {
      case child::EnqueueResult::Queued: break;
      case child::EnqueueResult::Refused: written = std::unexpected(ChildError::busy()); break;
      case child::EnqueueResult::Closed: written = std::unexpected(ChildError::closed()); break;
    }
  }
  child_log_events(c.agent_id, c.pid, events);
  return written;
}

void claude_set_auto_resume(const child::AgentChild& c, std::optional<bool> enabled) {
  ClaudeHarness* w = claude_of(c);
  if (!w) {
    child::auto_resume_setting_log(c.agent_id, enabled, enabled.value_or(true));
    return;
  }
  auto_continue_set_setting(claude_auto_continue_context(c, *w), enabled);
}

std::string_view mcp_op_name(const protocol::McpOp& op) {
  static constexpr std::string_view names[] = {"status", "authenticate", "submitCallback",
                                               "reconnect", "toggle", "clearAuth"};
  return names[op.index()];
}

std::expected<void, ChildError> claude_mcp_handle(const child::AgentChild& c, std::string_view request_id,
                                                  const protocol::McpOp& op) {
  if (!protocol::request_id_ok(request_id))
    return std::unexpected(ChildError{child::ChildErrorKind::other, "invalid mcp request id", std::nullopt});
  const bool status = std::holds_alternative<protocol::mcp_op::Status>(op);
  std::string id(request_id);
  auto& mcp_requests = *claude_cells(c).mcp_requests;
  if (status) mcp_requests.with([&](std::set<std::string>& s) { s.insert(id); });
  auto r = child_stdin_send_line(*c.stdin_queue, protocol::mcp_control_request(request_id, op));
  if (!r) {
    if (status) mcp_requests.with([&](std::set<std::string>& s) { s.erase(id); });
    return r;
  }
  log::info("tillerd.child_mcp").kv("agent", c.agent_id).kv("pid", c.pid).kv("op", mcp_op_name(op));
  return {};
}

std::expected<void, ChildError> control_response_deliver(const child::AgentChild& c, const bj::value& payload) {
  std::optional<std::string> key = claude_response_id(payload);
  if (key) {
    auto pending = c.pending_permissions->lock();
    bool held = false;
    for (const auto& p : *pending) held = held || p.request_id == *key;
    if (held) {
      std::vector<std::string> line{json::to_text(payload)};
      switch (child::child_stdin_enqueue_lines(*c.stdin_queue, std::move(line), true)) {
        case child::EnqueueResult::Queued:
          std::erase_if(*pending, [&](const child::PendingPermission& p) { return p.request_id == *key; });
          return {};
        case child::EnqueueResult::Refused: return std::unexpected(ChildError::busy());
        case child::EnqueueResult::Closed: return std::unexpected(ChildError::closed());
      }
    }
  }
  return child_stdin_send_line(*c.stdin_queue, json::to_text(payload));
}

std::expected<ControlResponseOutcome, ChildError> control_response_handle(const child::AgentChild& c,
                                                                          const bj::value& payload) {
  auto deliver = [&c](const bj::value& p) { return control_response_deliver(c, p); };
  std::optional<std::string> id = claude_response_id(payload);
  ClaudeHarness* w = claude_of(c);
  if (!id || !w) {
    if (auto r = deliver(payload); !r) return std::unexpected(r.error());
    return ControlResponseOutcome::Delivered;
  }
  auto once = w->answered.deliver_once(*id, payload, deliver);
  if (!once) return std::unexpected(once.error());
  return *once ? ControlResponseOutcome::Delivered : ControlResponseOutcome::Duplicate;
}

}  // namespace quorrin::claude

namespace quorrin::claude {

namespace {

namespace client = protocol::client;
namespace srv = protocol::server;

child::RequestRefusal refusal_of(const ChildError& e) { return {std::string(e.code()), e.text()}; }

std::expected<void, ChildError> live_setting(const child::AgentChild& c, const protocol::ClientMsg& msg) {
  std::expected<std::string, ChildError> r;
  if (auto* m = std::get_if<client::Interrupt>(&msg)) {
    r = claude_interrupt(c, m->cancel_queued);
  } else if (auto* m = std::get_if<client::SetModel>(&msg)) {
    r = claude_set_model(c, m->model);
  } else if (auto* m = std::get_if<client::SetEffort>(&msg)) {
    r = claude_set_effort(c, m->level);
  } else if (auto* m = std::get_if<client::SetPermissionMode>(&msg)) {
    r = claude_set_permission_mode(c, m->mode);
  } else if (auto* m = std::get_if<client::RenameSession>(&msg)) {
    return claude_rename(c, m->title, m->remint);
  } else {
    return std::unexpected(ChildError{child::ChildErrorKind::other, "not a request for this child", std::nullopt});
  }
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

child::RequestResult ClaudeHarness::request(const child::AgentChild& c, const protocol::ClientMsg& msg,
                                            const std::string& sender_label) {
  using Reply = std::optional<protocol::ServerMsg>;
  if (auto* m = std::get_if<client::UserMessage>(&msg)) {
    if (auto r = claude_user_message_route(c, m->content, sender_label, m->message_id); !r)
      return std::unexpected(refusal_of(r.error()));
    return Reply{};
  }
  if (auto* m = std::get_if<client::SetAutoResume>(&msg)) {
    claude_set_auto_resume(c, m->enabled);
    return Reply{};
  }
  if (std::holds_alternative<client::WorkflowCancel>(msg))
    return std::unexpected(child::RequestRefusal{"notAMuseAgent", "workflow cancel is only for a muse thread"});
  if (auto* m = std::get_if<client::Mcp>(&msg)) {
    if (auto r = claude_mcp_handle(c, m->request_id, m->op); !r) return std::unexpected(refusal_of(r.error()));
    return Reply{};
  }
  if (auto* m = std::get_if<client::CodexConfig>(&msg)) {
    if (publish) publish(protocol::control_response_failure(m->request_id, protocol::kCodexSettingsNeedCodex));
    return Reply{};
  }
  if (auto* m = std::get_if<client::ControlResponse>(&msg)) {
    auto r = control_response_handle(c, m->payload);
    if (!r) return std::unexpected(refusal_of(r.error()));
    if (*r == ControlResponseOutcome::Duplicate)
      log::info("tillerd.control_response_dropped").kv("agent", c.agent_id).kv("reason", "alreadyAnswered");
    return Reply{};
  }
  // interrupt, setModel, setEffort, setPermissionMode, renameSession
  if (auto r = live_setting(c, msg); !r) return std::unexpected(refusal_of(r.error()));
  return Reply{};
}

}  // namespace quorrin::claude
