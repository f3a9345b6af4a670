#include "engine/harness/claude/remint.h"

#include "base/log/log.h"
#include "engine/harness/claude/stream_json.h"

namespace quorrin::claude {

std::string RequestMinter::next() const {
  return "vuvudazid-" + std::to_string(pid) + "-" + std::to_string(counter->fetch_add(1));
}

namespace {

void remint_event(std::vector<ChildAction>& out, std::string text) {
  out.push_back(LogEvent{"remint", std::move(text)});
}

}  // namespace

void remint_try_start(RemoteControl& rc, const RequestMinter& mint, std::vector<ChildAction>& out) {
  if (!rc.remint_after) return;
  if (!rc.bridged) return remint_event(out, "step=off outcome=deferred reason=notBridged");
  if (rc.turn_live) return remint_event(out, "step=off outcome=deferred reason=turnLive");
  if (!std::holds_alternative<RcIdle>(rc.step))
    return remint_event(out, "step=off outcome=deferred reason=inFlight");
  rc.remint_after.reset();
  std::string id = mint.next();
  rc.outstanding.insert(id);
  rc.step = RcOffSent{id};
  out.push_back(ActionLine{claude_encode_remote_control(id, false)});
  remint_event(out, "step=off outcome=sent");
}

std::optional<std::vector<ChildAction>> remint_on_response(RemoteControl& rc, const std::string& response_id,
                                                           bool success, const std::optional<std::string>& bridge_id,
                                                           const RequestMinter& mint) {
  if (!rc.outstanding.erase(response_id)) return std::nullopt;
  std::vector<ChildAction> out;
  auto* off = std::get_if<RcOffSent>(&rc.step);
  auto* on = std::get_if<RcOnSent>(&rc.step);
  if (off && off->request_id == response_id) {
    rc.step = RcIdle{};
    if (success) {
      std::string id = mint.next();
      rc.outstanding.insert(id);
      rc.step = RcOnSent{id};
      out.push_back(ActionLine{claude_encode_remote_control(id, true)});
      remint_event(out, "step=on outcome=sent");
    } else {
      remint_event(out, "step=off outcome=error");
    }
  } else if (on && on->request_id == response_id) {
    rc.step = RcIdle{};
    if (bridge_id) {
      rc.bridged = true;
      remint_event(out, "step=on outcome=bridged bridge=" + *bridge_id);
    } else {
      rc.bridged = false;
      remint_event(out, "step=on outcome=refused");
    }
  } else {
    out.push_back(LogEvent{"rename", success ? "outcome=ok" : "outcome=error"});
    if (!success && rc.remint_after == response_id) {
      rc.remint_after.reset();
      remint_event(out, "step=off outcome=dropped reason=renameRefused");
    }
  }
  remint_try_start(rc, mint, out);
  return out;
}

AppliedActions child_apply_actions(child::StdinQueue& stdin_queue, std::vector<ChildAction> actions) {
  AppliedActions r;
  std::vector<std::string> lines;
  for (auto& a : actions) {
    if (auto* l = std::get_if<ActionLine>(&a)) {
      lines.push_back(std::move(l->text));
    } else {
      r.events.push_back(std::move(std::get<LogEvent>(a)));
    }
  }
  if (child::child_stdin_enqueue_lines(stdin_queue, std::move(lines), false) == child::EnqueueResult::Closed)
    r.refused = child::ChildError::closed();
  return r;
}

AppliedActions child_turn_end_remint(child::Cell<RemoteControl>& remote_control,
                                     child::Cell<std::optional<uint64_t>>& turn_clock,
                                     child::StdinQueue& stdin_queue, const RequestMinter& mint) {
  auto rc = remote_control.lock();
  auto clock = turn_clock.lock();
  *clock = std::nullopt;
  rc->turn_live = false;
  std::vector<ChildAction> actions;
  remint_try_start(*rc, mint, actions);
  return child_apply_actions(stdin_queue, std::move(actions));
}

void child_log_events(const std::string& agent_id, uint32_t pid, const std::vector<LogEvent>& events) {
  for (const auto& e : events) {
    log::info("tillerd.child_" + e.name).kv("agent", agent_id).kv("pid", pid).text(" " + e.text);
  }
}

}  // namespace quorrin::claude
