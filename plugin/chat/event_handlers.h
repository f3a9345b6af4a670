// What an engine pushes about a chat agent, turned into the page's events:
// the message itself, a new harness session (kept in the agent's record),
// a peer engine's agent going idle, and a thread that moved to a retiring
// engine. Every handler runs on the engine link's reader thread; none waits
// there on an agent's lock.
//
// What an engine pushes about an agent reaches the page through one handler
// per event (`event_handlers`; `LinkServices::gui_event_*`, called by the
// link's dispatcher in a fixed order per message kind): `chat_event_forward`
// ("gui:event:<id>", the message serialised once; a `hydrated` window also
// logs "tillerd.hydrate_delivered" with decode and emit milliseconds),
// `chat_event_session_recorded` (routed agents only, before the event: the
// new `claudeSessionId` stored under the write gate, the old one into a
// history of 50, a repeat changes nothing and says nothing),
// `chat_event_session` ("gui:session"), `chat_event_peer_idle`
// ("gui:peer-idle", for an exit, turn end or "done" on a peer engine's link)
// and `chat_event_thread_moved` (an exit the page follows: the link
// refreshed, then a short thread asks the retiring engines with a port, 20
// times 500 ms apart (`thread_moved_timings`), and at the first that serves
// the agent the page gets `noChild` "thread moved to the peer install") and
// `chat_event_mods_check` (`mods_check`: on a `spawned` report that did not
// reuse a child, quiet or not, a local Claude Code agent's working folder is
// scanned for mods, folders under `.claude/skills` with `hooks/hooks.json`
// and a named `.claude-plugin/plugin.json`; with any, a plain thread waits 20
// s (`QUORRIN_TEST_MODS_CHECK_WAIT_MS` in tests), gives up when the agent has
// gone or its folder changed, and for each mod with no status of that
// launch's second or later writes a `notLoaded` record by a temporary file
// and a rename, unless the mod's own fresh report landed meanwhile;
// "mod_status.not_loaded" per mod marked). Emit failures are logged
// ("tillerd.emit_failed", "tillerd.session_emit_failed",
// "tillerd.peer_idle_emit_failed"), never retried.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "engine/protocol/server_msg.h"
#include "plugin/engine_link/client.h"
#include "plugin/engine_link/services.h"
#include "plugin/kernel/chat_events.h"
#include "plugin/vuvudazid/location.h"

namespace quorrin::agents {
struct AppState;
}

namespace quorrin::agents::chat {

using ::quorrin::agents::EngineEventContext;

// How long the thread-moved follow-up looks for the retiring engine that
// now serves the agent.
struct ThreadMovedTimings {
  int attempts = 20;
  std::chrono::milliseconds gap{500};
};
ThreadMovedTimings& thread_moved_timings();

// Milliseconds rounded to two decimals, in the shortest form ("5", "12.35").
std::string event_ms_text(std::chrono::steady_clock::duration d);

// "gui:event:<agent>" with the message as the page reads it; a hydrated
// window also logs its decode and emit times.
void chat_event_forward(const EngineEventContext& ctx, std::string_view agent_id, const protocol::ServerMsg& msg);
// "gui:session".
void chat_event_session(const EngineEventContext& ctx, std::string_view agent_id, std::string_view session_id);
// Keeps a new session id in the agent's record (the old one joins its
// history) and persists the document; a repeat changes nothing.
void chat_event_session_recorded(const EngineEventContext& ctx, std::string_view agent_id, std::string_view session_id);
// "gui:peer-idle".
void chat_event_peer_idle(const EngineEventContext& ctx, std::string_view agent_id);
// After an agent's exit on a link the page follows: refreshes the
// link and, on a short-lived thread, looks for a retiring engine serving
// the agent; the page then hears "noChild" "thread moved to the peer install".
void chat_event_thread_moved(const EngineEventContext& ctx, engine_link::LinkServices& svc,
                            const engine_link::ClientRef& c, std::string_view agent_id);

}  // namespace quorrin::agents::chat
