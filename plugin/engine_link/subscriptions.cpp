/*
 * Changes a client's subscription tables first and sends the frame afterwards, ignoring the
 * result, so the tables and not the sends say what is wanted. An erase or insert that changed
 * nothing sends nothing, which keeps repeated calls quiet. Agent-wide calls treat the peers before
 * the client itself.
 */
#include "plugin/engine_link/subscriptions.h"

#include <algorithm>

#include "plugin/engine_link/dispatch.h"
#include "plugin/engine_link/send.h"

namespace quorrin::engine_link {

void engine_link_agent_subscribe(EngineClient& c, std::string_view agent) {
  for (auto& p : engine_link_peer_clients(c)) engine_link_agent_subscribe(*p, agent);
  // A failed send is made good by the resubscribe after the next connect.
  engine_link_engine_subscribe(c, agent);
}

bool engine_link_subscriptions_drop(EngineClient& c, std::string_view agent) {
  bool was = c.engine_subscriptions.with([&](auto& s) { return s.erase(std::string(agent)) > 0; });
  c.ui_subscriptions.with([&](auto& m) { m.erase(std::string(agent)); });
  return was;
}

void engine_link_agent_unsubscribe(EngineClient& c, std::string_view agent) {
  std::vector<ClientRef> peers;
  bool mine = false;
  {
    // Locked by hand because the peers' tables are taken inside it, parent before peer as in
    // engine_link_subscriptions_copy; the reverse order could deadlock. The sends wait until the
    // lock is released.
    std::lock_guard g(c.ui_subscriptions.mu);
    for (auto& p : engine_link_peer_clients(c)) {
      if (engine_link_subscriptions_drop(*p, agent)) peers.push_back(p);
    }
    mine = c.engine_subscriptions.with([&](auto& s) { return s.erase(std::string(agent)) > 0; });
    // Reaches into the map directly, since its mutex is already held here.
    c.ui_subscriptions.v.erase(std::string(agent));
  }
  for (auto& p : peers) (void)engine_link_send(*p, agent, protocol::client::Unsubscribe{});
  if (mine) (void)engine_link_send(c, agent, protocol::client::Unsubscribe{});
}

void engine_link_engine_subscriptions_drop(EngineClient& c, std::string_view agent) {
  // A client may be both retiring and a peer, so the lists are merged without duplicates.
  std::vector<ClientRef> all = engine_link_retiring_clients(c);
  for (auto& p : engine_link_peer_clients(c))
    if (std::find(all.begin(), all.end(), p) == all.end()) all.push_back(p);
  auto drop = [&](EngineClient& x) {
    if (x.engine_subscriptions.with([&](auto& s) { return s.erase(std::string(agent)) > 0; }))
      (void)engine_link_send(x, agent, protocol::client::Unsubscribe{});
  };
  for (auto& p : all)
    if (p && p.get() != &c) drop(*p);
  drop(c);
}

void engine_link_engine_subscribe(EngineClient& c, std::string_view agent) {
  bool fresh = c.engine_subscriptions.with([&](auto& s) { return s.insert(std::string(agent)).second; });
  if (fresh) (void)engine_link_send(c, agent, protocol::client::Subscribe{});
}

void engine_link_subscriptions_copy(const EngineClient& from, EngineClient& to) {
  {
    std::lock_guard g(from.engine_subscriptions.mu);
    const auto& mine = from.engine_subscriptions.v;
    to.engine_subscriptions.with([&](auto& s) { s.insert(mine.begin(), mine.end()); });
  }
  std::lock_guard g(from.ui_subscriptions.mu);
  // Counts are overwritten, not added: 2 in `from` and 1 in `to` gives 2, while the engine
  // subscriptions above are merged.
  to.ui_subscriptions.with([&](auto& m) {
    for (const auto& [agent, n] : from.ui_subscriptions.v) m[agent] = n;
  });
}

void engine_link_ui_subscribe_count(EngineClient& c, std::string_view agent) { engine_link_ui_follow(c, agent, true); }
void engine_link_ui_unsubscribe_count(EngineClient& c, std::string_view agent) {
  engine_link_ui_follow(c, agent, false);
}

}  // namespace quorrin::engine_link
