// The inbound dispatcher: every decoded engine message other than the
// welcome, on the connection's I/O thread, one at a time. It answers the
// app's waiting requests, keeps the client's per-agent records, decides
// whether this client may speak for the agent, and forwards to the UI.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "plugin/engine_link/client.h"
#include "plugin/engine_link/services.h"
#include "plugin/tillerd_io/server_reader.h"

namespace quorrin::engine_link {

enum class FrameAuthority : uint8_t { Route, Observer, Unrouted, Foreign };
std::string_view authority_word(FrameAuthority a);

void engine_link_dispatch(LinkServices& svc, const ClientRef& c, const tillerd_io::Envelope& env,
                          std::chrono::steady_clock::duration decode_time);

bool engine_code_spawn_refused(std::string_view code);
// An agent event that ends the agent's turn, which releases its browser
// holds: an object whose "type" is exactly "result" (a Claude turn's
// result), or whose "method" is "turn/completed" (a Codex or Muse turn).
bool agent_event_is_result(const boost::json::value& event);
std::string_view server_msg_kind_word(const protocol::ServerMsg& m);

// Answers to waiting requests (each returns what the dispatcher goes on with).
void engine_link_answer_children_in_path(EngineClient& c, const protocol::server::ChildrenInPath& m);
void engine_link_answer_history(EngineClient& c, const protocol::ServerMsg& m);
std::optional<std::string> engine_link_settle_uploads(EngineClient& c, std::string_view agent,
                                                      const protocol::ServerMsg& m);
std::optional<std::string> engine_link_settle_sends(EngineClient& c, std::string_view agent,
                                                    const protocol::ServerMsg& m);
void engine_link_answer_workflow_cancel(EngineClient& c, std::string_view agent, const protocol::ServerMsg& m);
void engine_link_answer_control(EngineClient& c, const protocol::ServerMsg& m);

// The UI follows an agent: its messages are forwarded while the count is
// above zero.
void engine_link_ui_follow(EngineClient& c, std::string_view agent, bool on);
bool engine_link_agent_followed(const EngineClient& c, std::string_view agent);

}  // namespace quorrin::engine_link
