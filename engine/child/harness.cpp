/*
 * Supplies what a child gets when its adapter overrides nothing: records go through
 * ForwardRecords, and a request is refused unless it is the auto-resume choice. The refusal text
 * is built from the child's wire word.
 */
#include "engine/child/harness.h"

#include "base/log/log.h"
#include "engine/child/agent_child.h"

namespace quorrin::child {

std::string_view wire_kind_word(WireKind k) {
  switch (k) {
    case WireKind::museMsp: return "museMsp";
    case WireKind::codexAppServer: return "codexAppServer";
    case WireKind::claudeStreamJson: return "claudeStreamJson";
  }
  // Reached only by a value outside the enumerators, since each case returns; it gets the word of
  // kDefaultWireKind.
  return "claudeStreamJson";
}

std::optional<std::string_view> wire_kind_family(WireKind k) {
  switch (k) {
    case WireKind::museMsp: return "muse";
    case WireKind::codexAppServer: return "codex";
    case WireKind::claudeStreamJson: break;
  }
  return std::nullopt;
}

std::unique_ptr<StdoutHandler> Harness::stdout_handler(const AgentChild& c) {
  (void)c;
  return std::make_unique<ForwardRecords>();
}

RequestResult Harness::request(const AgentChild& c, const protocol::ClientMsg& msg, const std::string& sender_label) {
  (void)sender_label;
  // A harness without usage-limit pauses of its own has nothing to continue
  // automatically: the choice is taken, never refused.
  if (auto* m = std::get_if<protocol::client::SetAutoResume>(&msg)) {
    // An unset choice counts as resuming: nullopt logs setting None with resumes true, while false
    // logs Some(false) with resumes false.
    auto_resume_setting_log(c.agent_id, m->enabled, m->enabled.value_or(true));
    // An empty optional is success without an answer for the requesting connection, not a refusal.
    return std::optional<protocol::ServerMsg>{};
  }
  return std::unexpected(harness_no_adapter(wire_kind_word(c.wire)));
}

void auto_resume_setting_log(std::string_view agent_id, std::optional<bool> setting, bool resumes) {
  log::info("tillerd.auto_continue_setting")
      .kv("agent", agent_id)
      .kv("setting", !setting ? "None" : *setting ? "Some(true)" : "Some(false)")
      .kv("resumes", resumes);
}

RequestRefusal harness_no_adapter(std::string_view wire_word) {
  return {"noChild", "this engine has no adapter for a " + std::string(wire_word) + " child"};
}

}  // namespace quorrin::child
