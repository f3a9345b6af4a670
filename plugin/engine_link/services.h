// What the engine link asks of subsystems built elsewhere: the UI event
// handlers of chat mode, the agents' placement in the vuvudazid document,
// the engine deployment (making an engine run and reaching a host's engine
// through its relay), the store backend, the status publisher, the
// per-second supervision and the page's event emitter. The agents plugin
// implements this interface; tests give recording stand-ins.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/server_msg.h"
#include "plugin/engine_link/client.h"
#include "plugin/engine_link/errors.h"

namespace quorrin::engine_link {

// Where the vuvudazid document places an agent.
struct AgentHome {
  enum Kind : uint8_t { not_listed, local, host } kind = not_listed;
  std::string host_id;
};

// Facts of the engine executable shipped with the app, for the build
// comparison of this PC's engine.
struct BundledFacts {
  std::optional<std::string> computed_build_id;
  std::optional<std::string> pinned_build_id;
  uint64_t build_number = 0;
  bool dev = false;
};

// A failed connector cycle: its reason word and the error.
struct CycleFailure {
  std::string reason;
  Failure error;
};

// Where to connect and with which token, once the engine runs.
struct EngineSite {
  EngineEndpoint endpoint;
  std::string token;
};

struct SupervisionContext;
struct StoreLink;

// The fields of a host record of the vuvudazid document that the link reads.
struct HostRecord {
  std::string id;
  std::string alias;
  std::optional<std::string> remote_base_root;  // present once provisioned
  bool flag = false;
};

class LinkServices {
 public:
  virtual ~LinkServices() = default;

  // Engine deployment: make this PC's engine run (port and token), or make
  // a host's engine run and forward its socket.
  virtual std::expected<EngineSite, CycleFailure> local_engine_ensure(EngineClient& c) = 0;
  virtual std::expected<EngineSite, CycleFailure> remote_engine_ensure(EngineClient& c, const RemoteEndpoint& ep) = 0;
  // A host's link stopped: its engine socket forward and the relay that
  // offers it are closed.
  virtual void remote_forward_close(const RemoteEndpoint& /*ep*/) {}
  // A stream to a host's engine through its relay forward.
  virtual std::expected<int, std::string> relay_connect(const RemoteEndpoint& ep) = 0;
  virtual BundledFacts bundled_local() = 0;
  // The build id of the engine shipped for a host's platform.
  virtual std::optional<std::string> remote_app_build_id(std::string_view host_id) = 0;

  // Looks for an engine on this PC's other loopback port (the peer-retry
  // thread calls it every few seconds).
  virtual void engine_probe(EngineClient& c) = 0;

  // Store backend.
  virtual void store_redecide() = 0;
  virtual void store_handoff_spawn(const ClientRef& c, const std::string& token) = 0;
  // The I/O loop of a host's link has ended: its handoff stops.
  virtual void store_handoff_stop(const ClientRef& /*c*/) {}
  // Where the vuvudazid lives: none while the app has not decided, else
  // whether this PC's engine store holds it. A host's handoff waits for the
  // decision and runs only with the engine store.
  virtual std::optional<bool> store_in_engine() { return true; }
  // Hands a host's store copy to the engine behind `engine` when needed;
  // the id of the engine that holds it afterwards, or the failure. Unless
  // overridden, the engine's store is asked whose it is (store_sub.h).
  virtual std::expected<std::string, std::string> store_handoff(const StoreLink& engine, std::string_view host_id);
  // After a message to `agent_id` was accepted: brings its host's store
  // copy up to date on a thread of its own. Nothing unless overridden.
  virtual void store_handoff_thread(const std::string& agent_id) { (void)agent_id; }

  // The status publisher ("tillerd:status" and the update status).
  virtual void status_changed(EngineClient& c, const EngineStatus& s) = 0;
  // One run of the connection's per-second supervision.
  // The link's own duties (engine_link_supervise) unless a test counts them.
  virtual void supervise(SupervisionContext& ctx);

  // Host management: the app's WSL distribution (a refusal word when it is
  // not usable), the distribution ssh runs in for remote hosts, and the
  // short private folder of its ssh sockets (transport::host_wsl_socket_dir).
  virtual std::optional<std::string> wsl_ready() = 0;
  virtual std::optional<std::string> ssh_distro() = 0;
  // A refusal is "hostSocketUnavailable:" and why, or the distribution's word
  // (the link makes either "remoteHostNotReady").
  virtual std::expected<std::string, std::string> wsl_socket_dir(std::string_view distro) = 0;
  // A copy of the host record with this id, under the document's lock.
  virtual std::optional<HostRecord> host_record(std::string_view host_id) = 0;

  // The vuvudazid document's placement of an agent.
  virtual AgentHome agent_home(std::string_view agent_id) = 0;

  // Chat-mode UI handlers, one per event. They run on the link's reader
  // thread and never wait there on an agent's lock. `decode` is the time
  // the link spent decoding the frame (read for hydrated windows).
  virtual void chat_event_forward(std::string_view agent_id, const protocol::ServerMsg& msg,
                                 std::chrono::steady_clock::duration decode) = 0;
  // A new harness session: kept in the agent's record (routed agents only,
  // before the event), then told to the page.
  virtual void chat_event_session_recorded(std::string_view agent_id, std::string_view session_id) = 0;
  virtual void chat_event_session(std::string_view agent_id, std::string_view session_id) = 0;
  // A peer engine's agent went idle.
  virtual void chat_event_peer_idle(std::string_view /*agent_id*/) {}
  // An agent's child exited (not while the app itself switches it): when a
  // retiring engine now serves it, the page is told the thread moved.
  virtual void chat_event_thread_moved(const ClientRef& /*c*/, std::string_view /*agent_id*/) {}
  // A harness was spawned: unless the child was reused, its project's mods
  // are checked to have loaded.
  virtual void chat_event_mods_check(std::string_view /*agent_id*/, bool /*reused*/) {}
  // A harness was spawned: the browser MCP token its child holds (echoed
  // from its environment) is the one the app's browser accepts.
  virtual void chat_event_browser_token(std::string_view /*agent_id*/, bool /*reused*/,
                                       const std::optional<std::string>& /*echoed*/) {}
  // A tool call the engine relays for an agent it serves for this link:
  // answered later with browserResult on `c`. False when no browser takes
  // it (the link then answers it at once).
  virtual bool chat_event_browser_call(const ClientRef& /*c*/, const protocol::server::BrowserCall& /*call*/) { return false; }
  // The agent's turn started (true) or ended (false).
  virtual void chat_event_browser_turn(std::string_view /*agent_id*/, bool /*started*/) {}
  virtual void chat_engine_warn(std::string_view text) = 0;
  // After "gui:send-outcome": the app settles what the send left in flight.
  virtual void chat_send_outcome(EngineClient& /*c*/, std::string_view /*agent_id*/, std::string_view /*message_id*/,
                                bool /*accepted*/) {}

  // An agent's engine child is gone (its exit or its release, for an agent
  // the document routes here): the app gives back its owner lease.
  virtual void owner_lease_child_gone(std::string_view /*agent_id*/) {}

  // The page's events ("gui:status", "tillerd:update", ...): the payload
  // goes to every window; a failure comes back as its text.
  virtual std::expected<void, std::string> emit(std::string_view name, const boost::json::value& payload) = 0;
  // A burst of harness records is being handled on this thread: the page
  // events it emits may go out together, in order, until events_gather_end.
  virtual void events_gather_begin() {}
  virtual void events_gather_end() {}
  // The desktop notification thread's queue: takes an agent's new status
  // word without waiting; that thread decides whether to notify.
  virtual void notify_queue_push(std::string_view /*agent_id*/, std::string_view /*word*/) {}

  // The agents plugin's shared state: this PC's client (none before the
  // plugin is set up) and the live host clients, for the combined update
  // status.
  virtual ClientRef local_client() { return nullptr; }
  // The engine token, for the link's own extra connections (the other
  // slot's retire request, peer engines).
  virtual std::expected<std::string, Failure> engine_token() { return std::unexpected(link_error("noToken")); }
  virtual std::vector<ClientRef> host_clients() { return {}; }
};

}  // namespace quorrin::engine_link
