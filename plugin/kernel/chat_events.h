// What the engine link hears about chat agents, handed on to the chat road.
// The engine side carries the events; the chat road turns them into the
// page's events and record edits. The composition root fills the routes
// with the chat road's handlers when it makes the link's services; a route
// left empty drops its event.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/server_msg.h"
#include "plugin/engine_link/client.h"
#include "plugin/engine_link/services.h"
#include "plugin/vuvudazid/location.h"

namespace quorrin::agents {

struct AppState;

// What a handler of an engine event reads: the app, the page's events and
// the time spent decoding the frame.
struct EngineEventContext {
  std::shared_ptr<AppState> app;  // none once the app is gone
  std::shared_ptr<vuvudazid::AppEvents> events;
  std::chrono::steady_clock::duration decode{};  // time spent decoding the frame
};

struct ChatEventRoutes {
  std::function<void(const EngineEventContext&, std::string_view agent_id, const protocol::ServerMsg& msg)> forward;
  std::function<void(const EngineEventContext&, std::string_view agent_id, std::string_view session_id)> session;
  std::function<void(const EngineEventContext&, std::string_view agent_id, std::string_view session_id)>
      session_recorded;
  std::function<void(const EngineEventContext&, std::string_view agent_id)> peer_idle;
  std::function<void(const EngineEventContext&, engine_link::LinkServices& svc, const engine_link::ClientRef& c,
                     std::string_view agent_id)>
      thread_moved;
  std::function<void(const EngineEventContext&, std::string_view agent_id, bool reused)> mods_check;
  std::function<void(AppState& st, std::string_view agent_id, bool reused, const std::optional<std::string>& echoed)>
      browser_token;
  // A relayed browser tool call of an agent this link routes: true when a
  // browser took it (it answers on `c` itself).
  std::function<bool(const EngineEventContext&, const engine_link::ClientRef& c, const protocol::server::BrowserCall& call)>
      browser_call;
  // The agent's turn started (true) or ended (false): its browser holds.
  std::function<void(AppState& st, std::string_view agent_id, bool started)> browser_turn;
};

}  // namespace quorrin::agents
