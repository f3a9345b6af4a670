/*
 * Answers one history request as a coroutine: it waits for a usable session, queues a
 * "session/read" for the child, suspends until the reply or the deadline, then scans the journal
 * on a thread pool and merges the findings into the records. The harness mutex covers the session
 * state and the table of waiters, while the page is passed over under the waiter's own mutex. No
 * lock is held across a suspension. The deadline does not cover the journal scan.
 */
#include "engine/harness/muse/hydrate.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "engine/child/stdin_queue.h"
#include "engine/harness/muse/enrich.h"
#include "engine/harness/muse/scans.h"
#include "engine/runtime/runtime.h"

namespace quorrin::muse {

namespace asio = boost::asio;
namespace srv = protocol::server;
using Clock = std::chrono::steady_clock;

namespace {

protocol::ServerMsg failed(std::string message) { return protocol::error_msg("hydrateFailed", std::move(message)); }

protocol::ServerMsg hydrated(std::optional<std::string> session, std::vector<bj::value> records) {
  srv::Hydrated h;
  h.session_id = std::move(session);
  h.records.items = std::move(records);
  return h;
}

// A mode or reason word as logged: ASCII letters only, else "-".
std::string_view word_or_dash(const std::optional<std::string>& s) {
  if (!s || s->empty()) return "-";
  // One other character is enough for the dash, so free text never reaches the log: "inline"
  // passes, "too_long" becomes "-".
  for (char c : *s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return "-";
  return *s;
}

std::string ratio(size_t a, size_t b) { return std::to_string(a) + "/" + std::to_string(b); }

}  // namespace

asio::awaitable<protocol::ServerMsg> muse_hydrate(std::shared_ptr<MuseHarness> h, asio::thread_pool& pool,
                                                  bool before_given, std::chrono::milliseconds limit) {
  // A child known to be gone gets an empty answer without a session id, not an error. A missing
  // flag counts as alive.
  if (h->rec.alive && !h->rec.alive->load()) co_return hydrated(std::nullopt, {});
  auto session_now = [&]() -> std::optional<std::string> {
    return h->rec.session_id ? h->rec.session_id->get() : std::nullopt;
  };
  if (before_given) co_return hydrated(session_now(), {});
  const auto deadline = Clock::now() + limit;

  // The session first: its handshake may still run, or a reload resume it.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // Copied out so that the lock is released before the coroutine suspends below.
    SessionState state;
    {
      std::lock_guard lk(h->mu);
      state = h->st.session;
    }
    if (state == SessionState::established || state == SessionState::resumed) break;
    if (state == SessionState::failed) co_return failed("muse session never started");
    // Tested after the state, so a session that became ready just at the deadline is still used.
    if (Clock::now() >= deadline) co_return failed("muse session did not start in time");
    // Once raised, the event can no longer signal a further change of state, so the loop falls
    // back to looking every 50 ms.
    if (!h->settled().raised()) {
      co_await h->settled().wait_until(deadline);
    } else {
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  auto session = session_now();
  if (!session) co_return failed("muse session has no id");

  auto waiter = std::make_shared<HistoryWaiter>();
  std::string id;
  {
    std::lock_guard lk(h->mu);
    id = h->rec.next_wire_request_id();
    // The waiter is entered before the line is queued, so a fast reply already finds it. If
    // queueing fails, the entry is taken out again.
    h->st.history_waiters[id] = waiter;
    std::string line = jsonrpc::jsonrpc_encode_request(id, "session/read",
                                                       bj::object{{"sessionId", *session}, {"excludeItems", false}});
    std::vector<std::string> lines{std::move(line)};
    auto r = h->rec.stdin_queue ? child::child_stdin_enqueue_lines(*h->rec.stdin_queue, std::move(lines), false)
                                : child::EnqueueResult::Closed;
    if (r != child::EnqueueResult::Queued) {
      h->st.history_waiters.erase(id);
      co_return failed("muse child is not reading");
    }
  }
  bool answered = co_await waiter->done.wait_until(deadline);
  if (!answered) {
    std::lock_guard lk(h->mu);
    // Drops the entry that nobody waits for any more. The waiter is shared, so a reply being
    // delivered at this moment still has a live object.
    h->st.history_waiters.erase(id);
    co_return failed("muse session read timed out");
  }
  std::optional<MuseHistoryPage> page;
  {
    std::lock_guard lk(waiter->mu);
    page = std::move(waiter->page);
  }
  // The waiter was raised without a page, which is taken as the loss of the child.
  if (!page) co_return failed("muse child went away");
  if (page->oversize) co_return failed("muse history is too large to read");
  if (page->error) co_return failed("muse serve could not read the session: " + *page->error);

  // A missing mode also differs from "inline", so it counts as fallback too.
  const bool fallback = page->mode != std::optional<std::string>("inline");
  MuseHydrateScan scan;
  if (h->data_dir) {
    // The job runs on another thread and owns copies of the directory, session id and rules, so it
    // does not touch the harness.
    auto job = [dir = *h->data_dir, s = *session, fallback, rules = h->settings.rules]() {
      return muse_hydrate_scan(dir, s, rules, fallback);
    };
    auto r = co_await runtime::run_blocking(pool, std::move(job));
    // Without a result the scan stays empty and the served items go out with nothing added.
    if (r) scan = std::move(*r);
  }
  std::vector<bj::value> records = std::move(page->items);
  if (fallback) {
    std::vector<bj::value> journal = scan.fallback_items ? std::move(*scan.fallback_items) : std::vector<bj::value>{};
    log::warn("tillerd.muse_hydrate_fallback")
        .kv("agent", h->rec.agent_id)
        .kv("mode", word_or_dash(page->mode))
        .kv("reason", word_or_dash(page->none_reason))
        .kv("served", records.size())
        .kv("journal_items", journal.size());
    // Items the harness did serve win over the rebuilt ones, even in fallback mode.
    if (records.empty()) records = std::move(journal);
  }
  // The turn ends come after the commentary, because merging can change which item is the last of
  // a turn.
  size_t w = muse_apply_dialog_waits(records, scan.dialog_waits);
  size_t c = muse_merge_commentary(records, scan.commentary);
  size_t t = muse_mark_turn_ends(records, scan.turn_ends);
  size_t n = muse_apply_child_names(records, scan.workflows);
  // Each ratio is applied over found: "3/5" dialog waits means that two had no matching tool call
  // in the records.
  log::info("tillerd.muse_hydrate")
      .kv("agent", h->rec.agent_id)
      .kv("items", records.size())
      .kv("dialog_waits", ratio(w, scan.dialog_waits.size()))
      .kv("commentary", ratio(c, scan.commentary.size()))
      .kv("turn_ends", ratio(t, scan.turn_ends.size()))
      .kv("workflow_child_names", n);
  co_return hydrated(std::move(session), std::move(records));
}

}  // namespace quorrin::muse
