// What each engine has been asked to stream (engine subscriptions, sent
// again after every reconnect) and how many UI views follow each agent (the
// dispatcher forwards an agent's messages only while one does).
#pragma once

#include <string_view>

#include "plugin/engine_link/client.h"

namespace quorrin::engine_link {

// Subscribes on every peer client, then on this one; "subscribe" goes out
// once per engine, and an agent stays listed when the send fails.
void engine_link_agent_subscribe(EngineClient& c, std::string_view agent);
void engine_link_agent_unsubscribe(EngineClient& c, std::string_view agent);
// Forgets both subscriptions of the agent; whether the engine one was there.
bool engine_link_subscriptions_drop(EngineClient& c, std::string_view agent);
// Drops only what the engines stream of the agent (this client, its peer and
// retiring clients), "unsubscribe" to each that had it; the UI's follow
// counts stay, so what comes later is still forwarded.
void engine_link_engine_subscriptions_drop(EngineClient& c, std::string_view agent);
// Subscribes on this client alone, not on its peers: "subscribe" goes out
// when the client had no subscription to the agent, and the agent stays
// listed when the send fails (a reconnect subscribes it again).
void engine_link_engine_subscribe(EngineClient& c, std::string_view agent);

// A client made to serve beside `from` (a legacy engine's peer) follows what
// `from` follows: its engine subscriptions, sent again when it connects, and
// the page's counts. The parent's tables are locked before the new one's.
void engine_link_subscriptions_copy(const EngineClient& from, EngineClient& to);
void engine_link_ui_subscribe_count(EngineClient& c, std::string_view agent);
void engine_link_ui_unsubscribe_count(EngineClient& c, std::string_view agent);

}  // namespace quorrin::engine_link
