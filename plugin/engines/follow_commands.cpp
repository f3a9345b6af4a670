#include "plugin/engines/follow_commands.h"

#include <mutex>

#include "plugin/kernel/app_state.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/subscriptions.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents {

namespace el = engine_link;

namespace {

struct ObserveArgs {
  std::vector<std::string> agent_ids;
};
constexpr auto json_record(std::type_identity<ObserveArgs>) {
  return json::record<ObserveArgs>("gui_observe",
      json::field("agentIds", &ObserveArgs::agent_ids));
}


el::AgentHome home_of(AppState& st, std::string_view agent) {
  return st.link_services ? st.link_services->agent_home(agent) : el::AgentHome{};
}

// The existing link of the agent's host: this PC's for an agent without a
// host; none while the host has no client.
el::ClientRef link_for_agent(AppState& st, std::string_view agent) {
  el::AgentHome home = home_of(st, agent);
  if (home.kind != el::AgentHome::host) return st.engine;
  return el::engine_link_lookup_host(*st.engine_hosts, st.engine, home.host_id);
}

std::expected<el::ClientRef, std::string> link_ensure(AppState& st, std::string_view agent) {
  el::AgentHome home = home_of(st, agent);
  if (home.kind != el::AgentHome::host) return st.engine;
  if (!st.link_services) return std::unexpected(std::string("remoteHostNotReady"));
  return el::engine_link_for_host(*st.link_services, *st.engine_hosts, st.engine, home.host_id);
}

// The clients besides the link itself that may serve the agent.
std::vector<el::ClientRef> others_of(const el::EngineClient& c) {
  std::vector<el::ClientRef> out = el::engine_link_peer_clients(c);
  for (auto& r : c.retiring_clients.copy()) out.push_back(r);
  return out;
}

void observe(el::EngineClient& c, std::string_view agent) {
  for (auto& r : c.retiring_clients.copy()) observe(*r, agent);
  // Peers first, then this client; "subscribe" goes out once per engine.
  el::engine_link_agent_subscribe(c, agent);
}

void subscribe_send(el::EngineClient& c, std::string_view agent) {
  c.engine_subscriptions.with([&](auto& s) { s.insert(std::string(agent)); });
  (void)el::engine_link_send(c, agent, protocol::client::Subscribe{});
}

}  // namespace

void follow_commands_install(Dispatcher& d) {
  d.declare<ObserveArgs>("gui_observe", RunOn::Main, [](const Call& call, ObserveArgs a) -> CommandResult {
    for (const auto& agent : a.agent_ids) {
      if (auto link = link_for_agent(call.state, agent)) observe(*link, agent);
    }
    return nullptr;
  }).returns<void>();
  // Off the main thread: a host's first link asks wsl.exe whether the
  // distribution ssh runs in is there. The page waits for the answer.
  d.declare<AgentIdArgs>("gui_subscribe", RunOn::Main, [](const Call& call, AgentIdArgs a) -> CommandResult {
    std::string agent = std::move(a.agent_id);
    auto link = link_ensure(call.state, agent);
    if (!link) return std::unexpected(link.error());
    std::vector<el::ClientRef> others = others_of(**link);
    {
      std::lock_guard g(call.state.get<EnginesState>().follow_mu);
      for (auto& o : others) el::engine_link_ui_subscribe_count(*o, agent);
      el::engine_link_ui_subscribe_count(**link, agent);
    }
    // Sent again even where it was sent before: a view opening is when a
    // stream that went quiet must come back. Failed sends are left to the
    // resubscribe after the next connect.
    for (auto& o : others) subscribe_send(*o, agent);
    subscribe_send(**link, agent);
    return nullptr;
  }, Dispatcher::Body::Blocking).returns<void>();
  d.declare<AgentIdArgs>("gui_unsubscribe", RunOn::Main, [](const Call& call, AgentIdArgs a) -> CommandResult {
    std::string agent = std::move(a.agent_id);
    auto link = link_for_agent(call.state, agent);
    if (!link) return nullptr;
    std::lock_guard g(call.state.get<EnginesState>().follow_mu);
    for (auto& o : others_of(*link)) el::engine_link_ui_unsubscribe_count(*o, agent);
    el::engine_link_ui_unsubscribe_count(*link, agent);
    return nullptr;
  }).returns<void>();
}

}  // namespace quorrin::agents
