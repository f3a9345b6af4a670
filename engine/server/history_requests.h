// The engine-wide history requests (search, refresh, prepare-reopen) and
// the hydrate of a Claude Code agent from its session transcript. Each runs
// its file work on the blocking pool and answers on the asking connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/client_msg.h"
#include "engine/server/connection.h"

namespace quorrin::server {

struct ConnSession;

// 1 to 128 bytes, not beginning with the engine's own prefix "vuvudazid-".
bool history_request_id_ok(std::string_view id);

boost::asio::awaitable<void> history_query_request(ConnSession& s, const protocol::client::HistoryQuery& m);
boost::asio::awaitable<void> history_refresh_request(ConnSession& s, const protocol::client::HistoryRefresh& m);
boost::asio::awaitable<void> history_reopen_request(ConnSession& s, const protocol::client::HistoryPrepareReopen& m);

struct HydrateInput {
  std::string agent_id;
  std::string cwd;
  std::optional<std::string> session_id;
  std::optional<uint64_t> before_byte;
  bool attributed_only = false;
};
// Reads the transcript window and answers `hydrated` (or hydrateFailed).
boost::asio::awaitable<void> hydrate_claude_task(ConnHandle conn, boost::asio::thread_pool& pool, HydrateInput in);

// The next hydration correlation id: "<pid>-<n>", n from 1.
std::string hydrate_next_corr();
// The summary's millisecond text: rounded half away from zero to two
// decimals, written in the shortest form (3, 0.25, 1234.5).
std::string hydrate_ms_text(std::chrono::nanoseconds d);

}  // namespace quorrin::server
