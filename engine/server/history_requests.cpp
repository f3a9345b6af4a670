/*
 * Answers a connection's requests about past sessions: search, refresh, preparing a reopen, and
 * sending a transcript window to hydrate an agent. The request handlers check that the index
 * exists and then the request id, and they answer a refusal directly. Search and reopen then go on
 * in a detached coroutine that waits for the blocking pool, so the handler returns before the
 * result is there. Such answers can arrive in another order than the requests, and the echoed
 * request id is what ties them together. Hydration reads on the same kind of pool but encodes its
 * own frame, so that it can enforce a size limit and time each stage.
 */
#include "engine/server/history_requests.h"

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
#include "engine/harness/claude/history/hydrate.h"
#include "engine/harness/claude/history/reopen.h"
#include "engine/runtime/runtime.h"
#include "engine/server/agent_requests.h"
#include "engine/server/out_queue.h"
#include "engine/server/dispatch.h"

namespace quorrin::server {

namespace {

using protocol::ServerMsg;
namespace srv = protocol::server;
using Clock = std::chrono::steady_clock;

// Shared by all connections of the process; being atomic, it gives each caller a different number
// without a lock.
std::atomic<uint64_t> g_hydrate_corr{1};

// Whole milliseconds, rounded down: 1.9 ms gives 1.
uint64_t ms_since(Clock::time_point t) {
  auto d = Clock::now() - t;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Null when the state holds no index. The returned shared_ptr is a copy, so the index stays alive
// for a detached task even after the handler has returned.
std::shared_ptr<history::HistoryIndexer> index_of(ConnSession& s) {
  auto* h = s.state->history.get();
  return h ? *h : nullptr;
}

}  // namespace

// The limit counts bytes and includes 128 itself. The prefix test is case-sensitive and looks only
// at the start of the id.
bool history_request_id_ok(std::string_view id) {
  return !id.empty() && id.size() <= 128 && !id.starts_with("vuvudazid-");
}

// The process id keeps ids of different running processes apart, since each counter starts at 1:
// process 4242 gives "4242-1", then "4242-2".
std::string hydrate_next_corr() {
  return std::to_string(::getpid()) + "-" + std::to_string(g_hydrate_corr.fetch_add(1));
}

// Rounds to hundredths of a millisecond and prints the fewest significant digits that read back as
// the same double. 1234567 ns is 1.234567 ms and rounds to 1.23; "1" and "1.2" do not match,
// "1.23" does. 17 digits are enough for every double, so the loop always finds a match.
std::string hydrate_ms_text(std::chrono::nanoseconds d) {
  double ms = static_cast<double>(d.count()) / 1e6;
  double r = std::round(ms * 100.0) / 100.0;  // std::round rounds half away from zero
  char buf[64];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, r);
    if (std::strtod(buf, nullptr) == r) break;
  }
  return buf;
}

asio::awaitable<void> history_query_request(ConnSession& s, const protocol::client::HistoryQuery& m) {
  auto ix = index_of(s);
  // Captures the request by reference, so it serves only the refusals made before this coroutine
  // returns; the detached task gets its own copy.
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
  // The lambda captures nothing on purpose: a coroutine's parameters are kept in its frame, but
  // captures would stay in the closure, which is gone once this handler returns. The pool is
  // passed by reference and must therefore outlive the task.
  auto task = [](ConnHandle conn, asio::thread_pool& pool, std::shared_ptr<history::HistoryIndexer> ix,
                 protocol::client::HistoryQuery m) -> asio::awaitable<void> {
    auto start = Clock::now();
    // The job owns copies of the index pointer and the request, because it runs on a pool thread
    // while the task still needs the request id for its answer.
    auto job = [ix, m]() { return history::history_search(*ix, m.query, m.cwd_prefixes, m.limit); };
    auto r = co_await run_blocking(pool, std::move(job));
    ServerMsg answer;
    if (!r) {
      log::warn("tillerd.history_query").kv("outcome", "panicked");
      answer = srv::HistoryResults{m.request_id, {}, {}, std::string("historyIo")};
    } else {
      // The count is logged before the sessions are moved into the answer.
      log::info("tillerd.history_query").kv("results", r->sessions.size()).kv("duration_ms", ms_since(start));
      answer = srv::HistoryResults{m.request_id, std::move(r->sessions), r->progress, std::nullopt};
    }
    co_await conn_send_msg(*conn, std::nullopt, answer);
  };
  asio::co_spawn(co_await asio::this_coro::executor, task(s.conn, s.state->pool, std::move(ix), m), asio::detached);
}

asio::awaitable<void> history_refresh_request(ConnSession& s, const protocol::client::HistoryRefresh& m) {
  auto ix = index_of(s);
  std::optional<std::string> error;
  // The index is asked for a pass only when both checks hold; otherwise the error alone goes into
  // the acknowledgement, which is sent in either case.
  if (!ix) error = "historyUnavailable";
  else if (!history_request_id_ok(m.request_id)) error = "badRequest";
  else history::request_pass(*ix);
  ServerMsg r = srv::HistoryAck{m.request_id, error};
  co_await conn_send_msg(*s.conn, std::nullopt, r);
}

// Follows the same path as the search: refusals are answered here, and the rest runs in a detached
// task with its own copies.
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
  auto task = [](ConnHandle conn, asio::thread_pool& pool, std::shared_ptr<history::HistoryIndexer> ix,
                 protocol::client::HistoryPrepareReopen m) -> asio::awaitable<void> {
    auto start = Clock::now();
    auto job = [ix, m]() { return history::history_prepare_reopen(*ix, m.session_id, m.target_cwd); };
    auto r = co_await run_blocking(pool, std::move(job));
    // A job that gave no result becomes an ordinary outcome with an error, so logging and
    // answering need only one path.
    history::ReopenOutcome out = r ? std::move(*r) : history::ReopenOutcome{std::nullopt, std::string("historyIo")};
    log::info("tillerd.history_prepare_reopen")
        .kv("outcome", out.error ? *out.error : std::string("ok"))
        .kv("duration_ms", ms_since(start));
    // A branch is sent only without an error, so a client does not get both.
    ServerMsg answer = srv::HistoryReopenReady{m.request_id, m.session_id, out.error ? std::nullopt : out.branch,
                                               out.error};
    co_await conn_send_msg(*conn, std::nullopt, answer);
  };
  asio::co_spawn(co_await asio::this_coro::executor, task(s.conn, s.state->pool, std::move(ix), m), asio::detached);
}

// ---- Hydrate

namespace {

struct ReadFailure {
  std::string kind;  // "noHome" or an I/O kind name
};

// Runs on the blocking pool. A session id selects that session's transcript; without one, the
// latest attributable transcript for the folder is used, unless attributed_only forbids that
// choice. Finding no file is not a failure: it gives an empty window, which is sent like any
// other.
std::expected<history::HydrateWindow, ReadFailure> hydrate_read(const HydrateInput& in) {
  const char* home = std::getenv("HOME");
  // HOME must be set and valid UTF-8 before a search starts, even when the session id is known.
  if (!home || !text::utf8_valid(home)) return std::unexpected(ReadFailure{"noHome"});
  std::optional<stdfs::path> file;
  if (in.session_id) file = history::claude_transcript_find(home, in.cwd, *in.session_id);
  else if (!in.attributed_only) file = history::find_latest_attributable(home, in.cwd);
  if (!file) return history::HydrateWindow{};
  auto w = history::hydrate_read_window(*file, history::kHydrateBudget, in.before_byte);
  if (!w) return std::unexpected(ReadFailure{std::string(fs::io_kind_name(fs::io_kind_of(w.error())))});
  return std::move(*w);
}

ServerMsg hydrate_failed(std::string message) { return protocol::error_msg("hydrateFailed", std::move(message)); }

}  // namespace

// Takes its input by value, as the coroutine uses it after several suspensions. The result has two
// layers: the outer one says whether the job completed, the inner one whether the read succeeded.
// The client sees the same message for both, and the log tells them apart.
asio::awaitable<void> hydrate_claude_task(ConnHandle conn, asio::thread_pool& pool, HydrateInput in) {
  auto job = [in]() { return hydrate_read(in); };
  auto r = co_await run_blocking(pool, std::move(job));
  if (!r) {
    log::warn("tillerd.hydrate_failed").kv("agent", in.agent_id).kv("reason", "joinFailed").kv("panic", true);
    ServerMsg e = hydrate_failed("could not read transcript");
    co_await conn_send_msg(*conn, in.agent_id, e);
    co_return;
  }
  if (!*r) {
    log::warn("tillerd.hydrate_failed").kv("agent", in.agent_id).kv("reason", r->error().kind);
    ServerMsg e = hydrate_failed("could not read transcript");
    co_await conn_send_msg(*conn, in.agent_id, e);
    co_return;
  }
  history::HydrateWindow w = std::move(**r);
  std::string corr = hydrate_next_corr();
  auto enc_start = Clock::now();
  srv::Hydrated h;
  h.session_id = in.session_id;
  // Taken before the records are moved away, because the log lines at the end still need the
  // count.
  const size_t n_records = w.records.size();
  h.records.items = std::move(w.records);
  h.skipped = w.skipped;
  h.elided = w.elided;
  h.window_start = w.window_start;
  h.corr = corr;
  ServerMsg msg = std::move(h);
  // The limit is applied while encoding, so an oversized history is refused with an error message
  // instead of being queued.
  auto env = protocol::protocol_write_envelope(in.agent_id, msg, protocol::kHydrateFrameLimit);
  std::optional<std::chrono::nanoseconds> write_time;
  uint64_t bytes = 0;
  std::chrono::nanoseconds encode_time{0};
  if (auto* big = std::get_if<protocol::EnvelopeTooLarge>(&env)) {
    log::warn("tillerd.hydrate_refused")
        .kv("agent", in.agent_id)
        .kv("corr", corr)
        .kv("reason", "frameCap")
        .kv("bytes_over", big->excess);
    // The id also stands in the log line above, so a client's report can be matched to it.
    ServerMsg e = hydrate_failed("history too large to send in one frame (corr=" + corr + ")");
    co_await conn_send_msg(*conn, in.agent_id, e);
    co_return;
  }
  encode_time = Clock::now() - enc_start;
  if (encode_time.count() < 0) encode_time = {};
  if (auto* ready = std::get_if<protocol::EnvelopeReady>(&env)) {
    // The size must be read before the text is moved into the queue item.
    bytes = ready->text.size();
    auto write_start = Clock::now();
    // A named item: g++ 12 mishandles a temporary argument of a coroutine
    // inside a co_await expression.
    OutItem item{OutItem::Kind::text, std::move(ready->text)};
    std::optional<std::string_view> agent = in.agent_id;
    auto sent = co_await conn_send_frame(*conn, std::move(item), agent);
    // Queued only means accepted, so the write time is set only when the flush also succeeds
    // within 30 seconds. Otherwise it stays empty and the log shows "-".
    if (sent == SendOutcome::queued && co_await conn_flush(*conn, std::chrono::seconds(30))) {
      write_time = Clock::now() - write_start;
    }
  }
  // Only the records were moved out of the window, so its counters and times are still valid here.
  // This line is logged even when the frame was not sent.
  std::string event = "hydrate agent=" + log::word(in.agent_id) + " records=" + std::to_string(n_records) +
                      " skipped=" + std::to_string(w.skipped) + " elided=" + std::to_string(w.elided) +
                      " window_start=" + std::to_string(w.window_start) +
                      " before=" + (in.before_byte ? std::to_string(*in.before_byte) : std::string("-")) +
                      " read_ms=" + hydrate_ms_text(w.read_time) + " prefix_ms=" + hydrate_ms_text(w.prefix_time) +
                      " parse_ms=" + hydrate_ms_text(w.parse_time) + " encode_ms=" + hydrate_ms_text(encode_time) +
                      " write_ms=" + (write_time ? hydrate_ms_text(*write_time) : std::string("-")) +
                      " bytes=" + std::to_string(bytes) + " corr=" + corr;
  log::info("tillerd." + event);
  // A separate event marks windows that left records out, with the byte budget that applied to the
  // read.
  if (w.elided > 0) {
    log::info("tillerd.hydrate_capped")
        .kv("agent", in.agent_id)
        .kv("elided", w.elided)
        .kv("records", n_records)
        .kv("budget_bytes", history::kHydrateBudget);
  }
}

}  // namespace quorrin::server
