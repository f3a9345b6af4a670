/*
 * Builds the JSON payload of each page event and passes it to emit_event, which checks the name,
 * serialises once and hands the text to the sink. Boost.JSON objects keep insertion order, so the
 * order of the initialisers is the key order the page receives.
 */
#include "plugin/kernel/events.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/json/write.h"
#include "platform/shell/app.h"

namespace quorrin::agents {

namespace bj = boost::json;

namespace {
// Converts by pointer and length without copying, so the text must outlive the view.
bj::string_view sv(std::string_view s) { return {s.data(), s.size()}; }
}  // namespace

bj::value cli_status_to_json(const CliStatus& s) { return json::written_value(s); }

bool event_name_valid(std::string_view name) { return platform::shell::event_name_valid(name); }

EmitResult emit_event(Events& ev, std::string_view name, const bj::value& payload) {
  // Refused before `ev` is touched, so nothing is sent under an illegal name.
  if (!event_name_valid(name)) return std::unexpected("illegal event name: " + std::string(name));
  return ev.emit(name, bj::serialize(payload));
}

EmitResult emit_agent_reaped(Events& ev, std::string_view agent_id, int64_t idle_hours) {
  return emit_event(ev, "agent:reaped", bj::object{{"agentId", sv(agent_id)}, {"idleHours", idle_hours}});
}
EmitResult emit_claude_login(Events& ev, std::string_view agent_id, bool authed, bool retryable) {
  return emit_event(ev, "claude:login",
                    bj::object{{"agentId", sv(agent_id)}, {"authed", authed}, {"retryable", retryable}});
}
EmitResult emit_effort_defaults_changed(Events& ev, const std::map<std::string, std::string>& models) {
  bj::object m;
  for (const auto& [k, v] : models) m[sv(k)] = sv(v);  // the map is already in byte order
  return emit_event(ev, "agents:effort-defaults-changed", bj::object{{"models", std::move(m)}});
}
// Here the caller supplies the name, so unlike the fixed names it can fail the check in
// emit_event.
EmitResult emit_pty_data(Events& ev, std::string_view name, std::string_view chunk) {
  return emit_event(ev, name, bj::object{{"chunk", sv(chunk)}});
}
EmitResult emit_pty_exit(Events& ev, std::string_view name, std::optional<int32_t> code) {
  // The key stays present with null when there is no exit code, which keeps that case apart from
  // code 0.
  return emit_event(ev, name, bj::object{{"code", code ? bj::value(*code) : bj::value(nullptr)}});
}
EmitResult emit_browser_passkey(Events& ev, std::string_view agent_id) {
  return emit_event(ev, "browser:passkey", bj::object{{"agentId", sv(agent_id)}});
}
EmitResult emit_cli_status(Events& ev, std::string_view harness, const CliStatus& s) {
  bj::object o{{"harness", sv(harness)}};
  bj::value status = cli_status_to_json(s);
  // The status fields are laid flat after `harness`, not nested; a status field with that same key
  // would overwrite it.
  for (auto& kv : status.as_object()) o[kv.key()] = kv.value();
  return emit_event(ev, "agents:cli-status", o);
}
EmitResult emit_browser_popup(Events& ev, std::string_view agent_id, std::string_view url) {
  return emit_event(ev, "browser:popup", bj::object{{"agentId", sv(agent_id)}, {"url", sv(url)}});
}

}  // namespace quorrin::agents
