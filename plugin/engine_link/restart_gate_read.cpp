/*
 * Builds one list of agent states for the restart gate from the first source that answers.
 * engine_restart_gate_watch picks a port and blocks on the /ready request;
 * engine_restart_gate_judge makes no request of its own and chooses between the body it is given,
 * the link's current activity and the snapshot in lost_uploads_snapshot. An empty list means a
 * source was read and named no agents, while "unreadable" means no source could speak, so callers
 * must keep the two apart.
 */
#include "plugin/engine_link/restart_gate_read.h"

#include <boost/json.hpp>

#include "kit/log.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/probe.h"

namespace quorrin::engine_link {

namespace bj = boost::json;

namespace {

GateAgentState gate_of_activity(const AgentActivity& a) { return {true, a.turn_open, a.attention, a.background}; }


// Boost.JSON parses an integer as uint64 only when it is too large for int64, so both kinds are
// tested. Absent, negative and non-integer values are false: openTasks of -1 or 2.0 is no work.
bool gate_positive(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v) return false;
  if (v->is_int64()) return v->as_int64() > 0;
  if (v->is_uint64()) return v->as_uint64() > 0;
  return false;
}

// Absent and non-boolean both give none, which leaves the default to the caller: "alive": 0 reads
// as alive in gate_ready_children.
std::optional<bool> gate_flag(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v && v->is_bool()) return v->as_bool();
  return std::nullopt;
}

}  // namespace

std::map<std::string, GateAgentState> engine_link_agent_attention(const EngineClient& c) {
  std::map<std::string, GateAgentState> out;
  for (const auto& a : engine_link_activity_snapshot(c)) out[a.agent_id] = gate_of_activity(a);
  return out;
}

std::optional<std::map<std::string, GateAgentState>> gate_ready_children(const bj::value& body) {
  if (!body.is_object()) return std::nullopt;
  const bj::value* children = body.as_object().if_contains("children");
  if (!children || !children->is_array()) return std::nullopt;
  std::map<std::string, GateAgentState> out;
  for (const auto& el : children->as_array()) {
    if (!el.is_object()) continue;
    const bj::object& o = el.as_object();
    const bj::value* id = o.if_contains("agentId");
    if (!id || !id->is_string()) continue;
    GateAgentState s;
    s.alive = gate_flag(o, "alive").value_or(true);
    // turnOpen outranks busy, and an agent with neither counts as in a turn: busy true with
    // turnOpen false gives false, an entry with just an agentId gives true and so holds the gate.
    s.turn = gate_flag(o, "turnOpen").value_or(gate_flag(o, "busy").value_or(true));
    s.attention = false;
    s.background = gate_flag(o, "workflow") == std::optional<bool>(true) || gate_positive(o, "openTasks") ||
                   gate_positive(o, "backgroundShells");
    out[std::string(id->as_string())] = s;  // a later entry of the same agent counts
  }
  return out;
}

std::optional<GateAgentState> gate_state_take(std::map<std::string, GateAgentState>& ready,
                                              const std::map<std::string, GateAgentState>& table) {
  if (ready.empty()) return std::nullopt;
  // Extracting removes one agent per call, which is what ends the loop in
  // engine_restart_gate_judge.
  auto node = ready.extract(ready.begin());
  GateAgentState s = node.mapped();
  if (auto t = table.find(node.key()); t != table.end()) {
    // A false from one source does not clear a true from the other. alive stays as /ready gave it,
    // so an agent reported dead does not hold the gate even when the table shows an open turn.
    s.turn = s.turn || t->second.turn;
    s.attention = t->second.attention;
    s.background = s.background || t->second.background;
  } else {
    s.attention = false;
  }
  return s;
}

std::string_view gate_role_word(ClientRole r) {
  switch (r) {
    case ClientRole::Legacy:
      return "legacy";
    case ClientRole::Peer:
      return "peer";
    case ClientRole::Primary:
      break;
  }
  return "primary";
}

std::optional<uint16_t> gate_ready_port(const EngineClient& c) {
  std::optional<uint16_t> port = c.port.copy();
  if (!port) {
    if (const auto* local = std::get_if<LocalEndpoint>(&c.endpoint); local && local->port != 0) port = local->port;
  }
  return port;
}

std::expected<std::vector<GateAgentState>, std::string> engine_restart_gate_watch(const RestartGateWatch& in) {
  if (!in.link) return std::unexpected(std::string("unreadable"));
  std::optional<std::string> body;
  if (auto port = gate_ready_port(*in.link)) {
    // Whatever the status, the body is read.
    if (auto reply = engine_link_http_get(LocalEndpoint{*port}, "/ready", in.ready_timeout)) body = std::move(reply->body);
  }
  return engine_restart_gate_judge(in, body);
}

std::expected<std::vector<GateAgentState>, std::string> engine_restart_gate_judge(
    const RestartGateWatch& in, const std::optional<std::string>& ready_body) {
  if (!in.link) return std::unexpected(std::string("unreadable"));
  const EngineClient& c = *in.link;
  const std::string role(gate_role_word(c.role.load()));
  std::optional<std::map<std::string, GateAgentState>> ready;
  if (ready_body) {
    // With an error_code the parse reports bad JSON instead of throwing, and a bad body then falls
    // through to the link's own data.
    boost::system::error_code ec;
    bj::value body = bj::parse(*ready_body, ec);
    if (!ec) ready = gate_ready_children(body);
  }
  const bool link_ready = engine_link_is_ready(c);

  if (ready) {
    const auto table = engine_link_agent_attention(c);
    std::vector<GateAgentState> out;
    while (auto s = gate_state_take(*ready, table)) out.push_back(*s);
    return out;
  }
  if (link_ready) {
    kit::warn("restart_gate.ready_unreadable").kv("role", role).kv("using", "fold");
    std::vector<GateAgentState> out;
    for (const auto& [id, s] : engine_link_agent_attention(c)) out.push_back(s);
    return out;
  }
  const ActivitySnapshot seen = c.lost_uploads_snapshot.copy();
  if (seen.taken_at != std::chrono::steady_clock::time_point{} && !seen.agents.empty()) {
    const auto now = std::chrono::steady_clock::now();
    // A snapshot stamped 5 s ahead of now gets age 0, not a negative age.
    const auto age = seen.taken_at > now ? std::chrono::milliseconds(0)
                                         : std::chrono::duration_cast<std::chrono::milliseconds>(now - seen.taken_at);
    std::vector<GateAgentState> states;
    bool holds = false;
    for (const auto& a : seen.agents) {
      states.push_back(gate_of_activity(a));
      holds = holds || gate_state_holds(states.back());
    }
    // At 90 s against an accepted 60 s the snapshot is refused, and one with idle agents alone
    // ends in "unreadable" instead of passing as an idle engine. When it is used, its idle agents
    // are returned too.
    if ((!in.accepted_age || age <= *in.accepted_age) && holds) {
      kit::warn("restart_gate.daemon_last_seen")
          .kv("role", role)
          .kv("age_ms", static_cast<int64_t>(age.count()))
          .kv("children", states.size());
      return states;
    }
  }
  return std::unexpected(std::string("unreadable"));
}

}  // namespace quorrin::engine_link
