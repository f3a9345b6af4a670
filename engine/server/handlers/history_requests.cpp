/*
 * Answers history requests from the session index held in the server state. A missing index is
 * refused first, a bad request id second. Search and reopen then start a detached task that waits
 * for the blocking pool and answers on the connection handle it holds, so the dispatch ends before
 * the answer exists and answers can leave in another order than their requests came. Refresh is
 * acknowledged within its own dispatch. Hydration ids come from a process-wide counter.
 */
#include "engine/server/handlers/history_requests.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "engine/runtime/runtime.h"
#include "engine/server/handlers/agent_requests.h"
#include "engine/server/network/out_queue.h"
#include "engine/server/handlers/dispatch.h"

namespace quorrin::server {

namespace {

using protocol::ServerMsg;
namespace srv = protocol::server;
using Clock = std::chrono::steady_clock;

// Atomic, so calls from several threads still draw distinct numbers.
std::atomic<uint64_t> g_hydrate_corr{1};

// Null until the history slot is filled. The returned pointer shares ownership, so a task can go
// on using the index after the request has ended.
std::shared_ptr<harness::SessionIndex> index_of(ConnSession& s) {
  auto* h = s.state->history.get();
  return h ? *h : nullptr;
}

}  // namespace

// The size counts bytes, not characters. "vuvudazid-7" is refused, while "vuvudazid" without the
// dash passes.
bool history_request_id_ok(std::string_view id) {
  return !id.empty() && id.size() <= 128 && !id.starts_with("vuvudazid-");
}

// In process 4211 the first two calls give "4211-1" and "4211-2"; the pid keeps the ids of engines
// running side by side apart.
std::string hydrate_next_corr() {
  return std::to_string(::getpid()) + "-" + std::to_string(g_hydrate_corr.fetch_add(1));
}

asio::awaitable<void> history_query_request(ConnSession& s, const protocol::client::HistoryQuery& m) {
  auto ix = index_of(s);
  auto refuse = [&](std::string code) { return ServerMsg(srv::HistoryResults{m.request_id, {}, {}, std::move(code)}); };
  if (!ix) {
    ServerMsg r = refuse("historyUnavailable");
    co_await conn_send_msg(*s.conn, std::nullopt, r);
    co_return;
  }
  if (!history_request_id_ok(m.request_id)) {
    ServerMsg r = refuse("badRequest");
    co_await conn_send_msg(*s.conn, std::nullopt, r);
    co_return;
  }
  // The lambda captures nothing and takes what it needs as parameters: those are kept in the
  // coroutine frame, whereas captures would die with the lambda object while the detached task
  // still runs. The message is copied for the same reason, since `m` belongs to the dispatch.
  auto task = [](ConnHandle conn, asio::thread_pool& pool, std::shared_ptr<harness::SessionIndex> ix,
                 protocol::client::HistoryQuery m) -> asio::awaitable<void> {
    auto start = Clock::now();
    auto job = [ix, m]() { return ix->search(m.query, m.cwd_prefixes, m.limit); };
    auto r = co_await run_blocking(pool, std::move(job));
    ServerMsg answer;
    // An empty result means the job itself broke off, so the client gets an error code instead of
    // silence.
    if (!r) {
      log::warn("tillerd.history_query").kv("outcome", "panicked");
      answer = srv::HistoryResults{m.request_id, {}, {}, std::string("historyIo")};
    } else {
      log::info("tillerd.history_query").kv("results", r->sessions.size()).kv("duration_ms", time::ms_since(start));
      answer = srv::HistoryResults{m.request_id, std::move(r->sessions), r->progress, std::nullopt};
    }
    co_await conn_send_msg(*conn, std::nullopt, answer);
  };
  asio::co_spawn(co_await asio::this_coro::executor, task(s.conn, s.state->pool, std::move(ix), m), asio::detached);
}

// The acknowledgement follows the return of refresh() and carries nothing about what the refresh
// found.
asio::awaitable<void> history_refresh_request(ConnSession& s, const protocol::client::HistoryRefresh& m) {
  auto ix = index_of(s);
  std::optional<std::string> error;
  if (!ix) error = "historyUnavailable";
  else if (!history_request_id_ok(m.request_id)) error = "badRequest";
  else ix->refresh();
  ServerMsg r = srv::HistoryAck{m.request_id, error};
  co_await conn_send_msg(*s.conn, std::nullopt, r);
}

asio::awaitable<void> history_reopen_request(ConnSession& s, const protocol::client::HistoryPrepareReopen& m) {
  auto ix = index_of(s);
  auto refuse = [&](std::string code) {
    return ServerMsg(srv::HistoryReopenReady{m.request_id, m.session_id, std::nullopt, std::move(code)});
  };
  if (!ix) {
    ServerMsg r = refuse("historyUnavailable");
    co_await conn_send_msg(*s.conn, std::nullopt, r);
    co_return;
  }
  if (!history_request_id_ok(m.request_id)) {
    ServerMsg r = refuse("badRequest");
    co_await conn_send_msg(*s.conn, std::nullopt, r);
    co_return;
  }
  // Takes everything by value apart from the pool, as the search task does, because it outlives
  // the dispatch and its message.
  auto task = [](ConnHandle conn, asio::thread_pool& pool, std::shared_ptr<harness::SessionIndex> ix,
                 protocol::client::HistoryPrepareReopen m) -> asio::awaitable<void> {
    auto start = Clock::now();
    auto job = [ix, m]() { return ix->prepare_reopen(m.session_id, m.target_cwd); };
    auto r = co_await run_blocking(pool, std::move(job));
    // Folds a job that broke off into the same shape as an ordinary refusal, so one log line and
    // one answer serve both.
    harness::SessionIndex::Reopened out =
        r ? std::move(*r) : harness::SessionIndex::Reopened{std::nullopt, std::string("historyIo")};
    log::info("tillerd.history_prepare_reopen")
        .kv("outcome", out.error ? *out.error : std::string("ok"))
        .kv("duration_ms", time::ms_since(start));
    // The branch is sent only without an error, so a client never gets both.
    ServerMsg answer = srv::HistoryReopenReady{m.request_id, m.session_id, out.error ? std::nullopt : out.branch,
                                               out.error};
    co_await conn_send_msg(*conn, std::nullopt, answer);
  };
  asio::co_spawn(co_await asio::this_coro::executor, task(s.conn, s.state->pool, std::move(ix), m), asio::detached);
}

}  // namespace quorrin::server
