// What an engine of this PC says of its agents when the restart gate asks
// whether any of them is still working: the engine's /ready answer merged
// with the link's own record of each agent, what the link saw last when
// the engine cannot be read, and otherwise "unreadable".
//
// The restart gate's reading of an engine of this PC
// (`engine_restart_gate_watch`, `restart_gate_read`): `/ready` children (1.5
// s) merged with the link's table (`engine_link_agent_attention`,
// `gate_state_take`), the table alone with "restart_gate.ready_unreadable"
// when the engine gives no usable answer and the link is ready, else the
// link's last-seen states (recorded when a connection ends) within the
// accepted age and only when one holds the gate
// ("restart_gate.daemon_last_seen"), else "unreadable". The restart gate is
// `plugin/restart_gate` calls it, one thread per engine link of this PC.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "plugin/engine_link/client.h"

namespace quorrin::engine_link {

// One agent as the gate sees it. It holds the gate when it is alive and
// has an open turn, waits for the user, or has background work.
struct GateAgentState {
  bool alive = false;
  bool turn = false;
  bool attention = false;
  bool background = false;
  bool operator==(const GateAgentState&) const = default;
};
inline bool gate_state_holds(const GateAgentState& s) { return s.alive && (s.turn || s.attention || s.background); }

// The link's own table: every agent it tracks, alive, with its open turn,
// its "attention" status word and its background work.
std::map<std::string, GateAgentState> engine_link_agent_attention(const EngineClient& c);

// The agents of a /ready body, by id; none unless the body is an object
// with a "children" array.
std::optional<std::map<std::string, GateAgentState>> gate_ready_children(const boost::json::value& body);

// Takes the next agent out of `ready` and merges it with the link's table:
// alive from /ready, turn and background from either, attention from the
// table. None once `ready` is empty.
std::optional<GateAgentState> gate_state_take(std::map<std::string, GateAgentState>& ready,
                                              const std::map<std::string, GateAgentState>& table);

// The gate's words for a link's role: "primary", "legacy", "peer".
std::string_view gate_role_word(ClientRole r);

struct RestartGateWatch {
  ClientRef link;
  std::chrono::milliseconds ready_timeout{1500};
  // How old the link's last-seen states may be; none: any age.
  std::optional<std::chrono::milliseconds> accepted_age = std::chrono::seconds(60);
};

// One reading, blocking (the body of a "restart-gate-ready" thread): the
// agents' states in no particular order, or "unreadable".
std::expected<std::vector<GateAgentState>, std::string> engine_restart_gate_watch(const RestartGateWatch& in);
// The port whose /ready the reading asks; none when the link knows none.
std::optional<uint16_t> gate_ready_port(const EngineClient& c);
// The reading's judgement once /ready was asked: its body when it gave a
// whole answer, none otherwise (then the link's table or its last-seen
// states, as above).
std::expected<std::vector<GateAgentState>, std::string> engine_restart_gate_judge(
    const RestartGateWatch& in, const std::optional<std::string>& ready_body);

}  // namespace quorrin::engine_link
