// The store requests of a connection (snapshot, apply, migrate, subscribe),
// the per-subscription pump that tells a client every new store revision,
// and the store watch ticker that notices changes another process made to
// the store file while anyone is subscribed. Store work runs on the
// blocking pool; the handlers validate, wait, log and answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "engine/protocol/client_msg.h"
#include "engine/server/handlers/dispatch.h"

namespace quorrin::server {

boost::asio::awaitable<void> store_snapshot_request(ConnSession& s, const protocol::client::StoreSnapshot& req);
boost::asio::awaitable<void> store_apply_request(ConnSession& s, const protocol::client::StoreApply& req);
boost::asio::awaitable<void> store_migrate_request(ConnSession& s, const protocol::client::StoreMigrate& req);
boost::asio::awaitable<void> store_subscribe_request(ConnSession& s);

// Starts the store's ticker unless it was started before.
void store_watch_ticker_start(ServerState& state, const std::shared_ptr<EngineStore>& store);

}  // namespace quorrin::server
