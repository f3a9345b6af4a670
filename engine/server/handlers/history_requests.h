// The engine-wide history requests (search, refresh, prepare-reopen). Each
// runs its file work on the blocking pool and answers on the asking
// connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/client_msg.h"
#include "engine/server/network/connection.h"

namespace quorrin::server {

struct ConnSession;

// 1 to 128 bytes, not beginning with the engine's own prefix "vuvudazid-".
bool history_request_id_ok(std::string_view id);

boost::asio::awaitable<void> history_query_request(ConnSession& s, const protocol::client::HistoryQuery& m);
boost::asio::awaitable<void> history_refresh_request(ConnSession& s, const protocol::client::HistoryRefresh& m);
boost::asio::awaitable<void> history_reopen_request(ConnSession& s, const protocol::client::HistoryPrepareReopen& m);

// The next hydration correlation id: "<pid>-<n>", n from 1.
std::string hydrate_next_corr();

}  // namespace quorrin::server
