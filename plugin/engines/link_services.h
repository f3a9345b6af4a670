// What the engine link asks of the rest of the running app: this PC's
// engine (found on its port when a socket of this user holds it, started
// with owner claims from the engine executable shipped beside the app when
// nothing answers there, refused while another user's program holds the
// port), its token, the placement of
// agents and hosts in the vuvudazid document, the page's events, and the
// peer engine on this PC's other default port, and each SSH host's engine
// (installed and started there by plugin/engines/engine_remote, its socket
// forwarded through the host's master and offered by a relay inside the
// distribution).
//
// The app's `LinkServices` is `link_services` (`AppLinkServices`, kept in
// `AppState::link_services` and started by the plugin's second start-up
// phase): this PC's engine comes from the ensure cycle of
// `plugin/engines/engine_deploy.cpp` (next section), or, under the test knob
// `QUORRIN_TEST_ENGINE_ATTACH`, from a test's own engine on that port
// (nothing installed or started). Whatever port the cycle chose, the link
// sends its token only after `engine_link_port_owner` (a connection that
// sends nothing) found no other user's listener there ("port taken by another
// program"). An engine there that refuses this app's token (another
// sandbox's) fails the cycle with "connectFailed" ("tillerd handshake: http");
// nothing ends that engine, and the connector's usual back-off looks again,
// so this app's engine starts there once the port is free. The link's
// foreign mark (`EngineClient::foreign_engine`, set by "enginePortsForeign"
// and by another user's listener, cleared when a connect starts) makes its
// update status "unknown" with "foreignDaemon" and "Update now" refuse with
// "foreignDaemon" before it looks at the connection. Page events go through the core's `emit_event`;
// agent and host placement are read from the document under its mutex. The
// peer-retry thread's `engine_probe` attaches a legacy engine of the stable
// flavour on 3025 or 3035 as a peer client, and only when the stable
// flavour's folder (com.quorrin) exists; an engine of this app's own family
// on the other engine port is no peer any more: the supervision judges it
// (`engine_other_port_verdict`: noHealth, foreignFlavor, noReady, current,
// outdated) and asks an idle outdated one to retire. Host engines and the
// store backend refuse with their reason words until those subsystems exist.
// The hosts' clients live in `AppState::engine_hosts`.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/services.h"
#include "plugin/engine_link/store_sub.h"
#include "plugin/kernel/chat_events.h"
#include "plugin/vuvudazid/location.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::store_backend {
class EngineBackend;
}

namespace quorrin::agents {

struct AppState;

// Where this PC's engine is and how to start it.
struct LinkSettings {
  // The ensure cycle in the app's distribution: the two engine ports, the
  // resource folder holding the shipped engine, the channel word, the build
  // number and the port base.
  deploy::EnsureSettings ensure;
  // QUORRIN_TEST_ENGINE_ATTACH: a test's own engine on this port, reached
  // with the token in QUORRIN_TEST_ENGINE_TOKEN_FILE; nothing is installed
  // or started then.
  std::optional<uint16_t> attach_port;
  std::optional<std::filesystem::path> attach_token_file;
  engine_link::ConnectorTimings connector{};

  // From the environment (`exe` is the app's own executable; its folder is
  // the resource folder). Test knobs: QUORRIN_TEST_ENGINE_PORTS ("a,b", in
  // place of 3044 and 3045), QUORRIN_TEST_CHANNEL, QUORRIN_TEST_BUILD_NUMBER,
  // QUORRIN_TEST_ENGINE_READY_WAIT_MS.
  static LinkSettings from_env(const platform::Environment& env, const std::optional<std::filesystem::path>& exe);
};


class AppLinkServices final : public engine_link::LinkServices {
 public:
  // The services live inside `state`, so they hold it weakly: once it is
  // gone every call refuses or does nothing.
  // `chat`: where the chat agents' events go (the composition root's
  // routes to the chat road); empty routes drop them.
  AppLinkServices(std::weak_ptr<AppState> state, std::shared_ptr<vuvudazid::AppEvents> events, LinkSettings settings,
                  ChatEventRoutes chat = {});
  // Ends the hosts' store hand-offs and subscriptions and waits for their threads.
  ~AppLinkServices() override;

  const LinkSettings& settings() const { return settings_; }
  // The app these services serve; none once it is gone.
  std::shared_ptr<AppState> app_state() const { return state_.lock(); }

  std::expected<engine_link::EngineSite, engine_link::CycleFailure> local_engine_ensure(
      engine_link::EngineClient& c) override;
  std::expected<engine_link::EngineSite, engine_link::CycleFailure> remote_engine_ensure(
      engine_link::EngineClient& c, const engine_link::RemoteEndpoint& ep) override;
  std::expected<int, std::string> relay_connect(const engine_link::RemoteEndpoint& ep) override;
  void remote_forward_close(const engine_link::RemoteEndpoint& ep) override;
  engine_link::BundledFacts bundled_local() override;
  std::optional<std::string> remote_app_build_id(std::string_view host_id) override;
  void engine_probe(engine_link::EngineClient& c) override;
  void store_redecide() override;
  void store_handoff_spawn(const engine_link::ClientRef& c, const std::string& token) override;
  void store_handoff_stop(const engine_link::ClientRef& c) override;
  std::optional<bool> store_in_engine() override;
  // With the engine backend installed, moves the host's threads between
  // this PC's store and the host engine's (plugin/store/handoff).
  std::expected<std::string, std::string> store_handoff(const engine_link::StoreLink& engine,
                                                        std::string_view host_id) override;
  void store_handoff_thread(const std::string& agent_id) override;
  // Points the engine backend's host lookup at the hosts' link records.
  void host_lookup_install(store_backend::EngineBackend& local);
  // The hosts' store engines as the hand-offs record them.
  engine_link::StoreBackendState& store_state() { return *store_; }
  void status_changed(engine_link::EngineClient& c, const engine_link::EngineStatus& s) override;
  std::optional<std::string> wsl_ready() override;
  // Into the desktop notification queue (plugin/kernel/notify_hook.h).
  void notify_queue_push(std::string_view agent_id, std::string_view word) override;
  std::optional<std::string> ssh_distro() override;
  std::expected<std::string, std::string> wsl_socket_dir(std::string_view distro) override;
  std::optional<engine_link::HostRecord> host_record(std::string_view host_id) override;
  engine_link::AgentHome agent_home(std::string_view agent_id) override;
  void chat_event_forward(std::string_view agent_id, const protocol::ServerMsg& msg,
                         std::chrono::steady_clock::duration decode) override;
  void chat_event_session(std::string_view agent_id, std::string_view session_id) override;
  void chat_event_session_recorded(std::string_view agent_id, std::string_view session_id) override;
  void chat_event_peer_idle(std::string_view agent_id) override;
  void chat_event_thread_moved(const engine_link::ClientRef& c, std::string_view agent_id) override;
  void chat_event_mods_check(std::string_view agent_id, bool reused) override;
  void chat_event_browser_token(std::string_view agent_id, bool reused, const std::optional<std::string>& echoed) override;
  bool chat_event_browser_call(const engine_link::ClientRef& c, const protocol::server::BrowserCall& call) override;
  void chat_event_browser_turn(std::string_view agent_id, bool started) override;
  void chat_engine_warn(std::string_view text) override;
  void owner_lease_child_gone(std::string_view agent_id) override;
  void chat_send_outcome(engine_link::EngineClient& c, std::string_view agent_id, std::string_view message_id,
                        bool accepted) override;
  std::expected<void, std::string> emit(std::string_view name, const boost::json::value& payload) override;
  void events_gather_begin() override;
  void events_gather_end() override;
  engine_link::ClientRef local_client() override;
  std::expected<std::string, Failure> engine_token() override;
  std::vector<engine_link::ClientRef> host_clients() override;

 private:
  std::optional<vuvudazid::Host> host_full_record(std::string_view host_id);
  // The engine executable the app ships for a target triple.
  std::optional<std::filesystem::path> shipped_engine_for(std::string_view triple) const;
  EngineEventContext event_context(std::chrono::steady_clock::duration decode = {}) const;

  std::weak_ptr<AppState> state_;
  std::shared_ptr<vuvudazid::AppEvents> events_;
  LinkSettings settings_;
  ChatEventRoutes chat_;
  std::mutex start_mu_;  // one engine start at a time
  // What this link's deploy cycles keep between runs.
  std::shared_ptr<deploy::DeployRecords> deploy_ = std::make_shared<deploy::DeployRecords>();
  // What every deploy of the app keeps, and the keeper's records: the
  // engines room's, taken from the state when the link is made.
  std::shared_ptr<deploy::DeployState> room_deploy_;
  std::shared_ptr<keeper::KeeperRecords> room_keeper_;
  // The hosts' store hand-offs and subscriptions.
  std::shared_ptr<engine_link::StoreBackendState> store_ = std::make_shared<engine_link::StoreBackendState>(*this);
  // The legacy peer probe's last skip reason, logged once per change.
  std::mutex peer_skip_mu_;
  std::string peer_skip_reason_;
};

// Installs AppState::engine_link_serves over this PC's client, its peer
// clients and the hosts' clients with their peer clients.
void engine_link_serves_install(AppState& st);

// Starts this PC's engine link: the connector and peer-retry threads of
// this PC's client over the app's services.
void engine_link_start(AppState& st);

}  // namespace quorrin::agents
