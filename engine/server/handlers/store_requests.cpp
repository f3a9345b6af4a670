/*
 * Serves the store requests of a connection and tells subscribers about new revisions. Snapshot,
 * apply and migrate check the store slot and the request id, run the store work on the blocking
 * pool and answer within the dispatch; a change that succeeded is published only after its answer
 * is queued. A subscription starts a pump that turns published revisions into notices for its
 * connection. One ticker per store, running while there are subscribers, checks the store for
 * changes made elsewhere.
 */
#include "engine/server/handlers/store_requests.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log/log.h"
#include "base/time/clock.h"
#include "engine/protocol/handshake.h"
#include "engine/server/network/out_queue.h"
#include "engine/store/cutover.h"

namespace quorrin::server {

namespace {

using protocol::ServerMsg;

// Sends without an envelope id; answers are matched by the requestId they carry, in a field or in
// the error text.
asio::awaitable<void> reply(ConnSession& s, const ServerMsg& msg) { co_await conn_send_msg(*s.conn, std::nullopt, msg); }

std::string_view kind_name(store::IoKind k) { return store::io_kind_name(k); }

// The store slot, or the bad-envelope answer an engine without a store gives.
asio::awaitable<std::shared_ptr<EngineStore>> store_or_refuse(ConnSession& s) {
  // The returned copy shares ownership, so a job on the pool can hold the store. On null the
  // refusal has already been sent, and the caller must return without a second answer.
  const std::shared_ptr<EngineStore>* slot = s.state->store.get();
  if (!slot) {
    co_await conn_send_bad_envelope(*s.conn);
    co_return nullptr;
  }
  co_return *slot;
}

// False means the refusal is already sent. It does not repeat the id, which has just failed the
// check.
asio::awaitable<bool> request_id_or_refuse(ConnSession& s, const std::string& id) {
  if (protocol::request_id_ok(id)) co_return true;
  ServerMsg m = protocol::error_msg("badRequest", "bad requestId");
  co_await reply(s, m);
  co_return false;
}

}  // namespace

asio::awaitable<void> store_snapshot_request(ConnSession& s, const protocol::client::StoreSnapshot& req) {
  auto store = co_await store_or_refuse(s);
  if (!store) co_return;
  if (!co_await request_id_or_refuse(s, req.request_id)) co_return;
  Clock::time_point t0 = Clock::now();
  auto job = [store]() { return store::store_snapshot_task(store->handle); };
  auto r = co_await run_blocking(s.state->pool, std::move(job));
  uint64_t took = time::ms_since(t0);
  // Stands for a job that broke off and so left no error of its own.
  store::IoKind failed = store::IoKind::Other;
  // Two layers: the outer result is empty when the job broke off, the inner one holds the store's
  // own error.
  if (r && *r) {
    log::info("tillerd.store_snapshot").kv("revision", (*r)->revision).kv("took_ms", took);
    ServerMsg m = protocol::server::StoreState{req.request_id, (*r)->revision, std::move((*r)->store)};
    co_await reply(s, m);
    co_return;
  }
  if (r) failed = r->error();
  log::warn("tillerd.store_snapshot").kv("outcome", "failed").kv("err", kind_name(failed));
  ServerMsg m = protocol::error_msg("storeIo", "requestId=" + req.request_id + " the store cannot be read");
  co_await reply(s, m);
}

asio::awaitable<void> store_apply_request(ConnSession& s, const protocol::client::StoreApply& req) {
  auto store = co_await store_or_refuse(s);
  if (!store) co_return;
  if (!co_await request_id_or_refuse(s, req.request_id)) co_return;
  Clock::time_point t0 = Clock::now();
  // Only a pointer goes to the pool, which spares a copy of the operations. It is valid because
  // this coroutine waits for the job before it returns; a detached variant would have to copy
  // them.
  const auto* ops = &req.ops;
  auto expect = req.expect_revision;
  auto job = [store, ops, expect]() { return store::store_apply_task(store->handle, expect, *ops); };
  auto r = co_await run_blocking(s.state->pool, std::move(job));
  uint64_t took = time::ms_since(t0);
  const std::string& id = req.request_id;
  const uint64_t nops = req.ops.size();
  // Brings both layers of failure into one value, so the branches below need not tell a broken-off
  // job from a failed write.
  std::optional<store::StoreError> err;
  if (!r) {
    err = store::StoreIo{store::IoKind::Other};
  } else if (!*r) {
    err = r->error();
  }
  if (!err) {
    uint64_t revision = **r;
    log::info("tillerd.store_apply")
        .kv("ops", nops)
        .kv("revision", revision)
        .kv("outcome", "ok")
        .kv("reason", "-")
        .kv("took_ms", took);
    ServerMsg m = protocol::server::StoreApplied{id, revision};
    co_await reply(s, m);
    // After the answer is queued: a subscribed client sees its own
    // storeApplied before the storeChanged of the same revision.
    store->handle.revisions().publish(revision);
    co_return;
  }
  // With expect = 7 and a store at 9 the text ends in "reason=revisionMismatch expected=7
  // current=9", which tells the client what to reload before it tries again.
  if (auto* c = std::get_if<store::StoreConflict>(&*err)) {
    log::info("tillerd.store_apply")
        .kv("ops", nops)
        .kv("revision", c->current)
        .kv("outcome", "conflict")
        .kv("reason", "revisionMismatch")
        .kv("took_ms", took);
    std::string expected = expect ? std::to_string(*expect) : "-";
    ServerMsg m = protocol::error_msg("storeConflict", "requestId=" + id + " reason=revisionMismatch expected=" +
                                                          expected + " current=" + std::to_string(c->current));
    co_await reply(s, m);
  } else if (auto* inv = std::get_if<store::OpInvalid>(&*err)) {
    auto loaded = store->handle.loaded_revision();
    log::info("tillerd.store_apply")
        .kv("ops", nops)
        .kv("revision", loaded ? std::to_string(*loaded) : std::string("-"))
        .kv("outcome", "invalid")
        .kv("reason", inv->reason)
        .kv("op", inv->index)
        .kv("took_ms", took);
    ServerMsg m = protocol::error_msg("storeOpInvalid", "requestId=" + id + " reason=" + inv->reason +
                                                           " op=" + std::to_string(inv->index));
    co_await reply(s, m);
  } else {
    // The one alternative left. std::get throws on another type, so a new kind of StoreError needs
    // its own branch above.
    auto io = std::get<store::StoreIo>(*err);
    log::warn("tillerd.store_apply")
        .kv("ops", nops)
        .kv("revision", "-")
        .kv("outcome", "failed")
        .kv("reason", "io")
        .kv("err", kind_name(io.kind))
        .kv("took_ms", took);
    ServerMsg m = protocol::error_msg("storeIo", "requestId=" + id + " reason=io the store cannot be written");
    co_await reply(s, m);
  }
}

// The checks run from cheap to costly and each answers for itself: store, request id, mode,
// source. Neither the disk nor the pool is touched before all have passed.
asio::awaitable<void> store_migrate_request(ConnSession& s, const protocol::client::StoreMigrate& req) {
  auto store = co_await store_or_refuse(s);
  if (!store) co_return;
  if (!co_await request_id_or_refuse(s, req.request_id)) co_return;
  const std::string& id = req.request_id;
  if (req.mode != "import" && req.mode != "cutover") {
    ServerMsg m = protocol::error_msg("migrateRefused", "requestId=" + id + " reason=badMode");
    co_await reply(s, m);
    co_return;
  }
  // Only absolute paths are taken; a relative one would depend on the engine's working directory.
  if (req.source.empty() || req.source.front() != '/') {
    ServerMsg m = protocol::error_msg("migrateRefused", "requestId=" + id + " reason=badSource");
    co_await reply(s, m);
    co_return;
  }
  store::GitIdentities identities;
  // Converted into the store's own type; the jobs below then capture it by value.
  for (const auto& [project, gi] : req.git_identities) identities[project] = {gi.origin_url, gi.root_commit};
  std::filesystem::path source = req.source;

  if (req.mode == "cutover") {
    // Taken before the job is queued, so the time passed on is that of the request, however long
    // the pool keeps the job waiting.
    uint64_t now = unix_ms_now();
    auto job = [store, source, identities, now]() {
      return store::store_cutover(store->handle, source, identities, now);
    };
    auto r = co_await run_blocking(s.state->pool, std::move(job));
    if (r && *r) {
      uint64_t revision = (*r)->revision;
      ServerMsg m = protocol::server::StoreApplied{id, revision};
      // Answer first, then publish, as after an apply, so the asking client sees its own result
      // before the notice.
      co_await reply(s, m);
      store->handle.revisions().publish(revision);
      co_return;
    }
    // What is reported when the job gave no result: code cutoverFailed with "reason=panicked
    // step=a".
    store::CutoverError e{store::CutoverError::Kind::failed, 'a', "panicked"};
    if (r) e = r->error();
    std::string code = "cutoverFailed";
    std::string text;
    // Three kinds map to three codes. Only this one leaves out the step, since it reports a
    // migration already done and not a step that stopped.
    if (e.kind == store::CutoverError::Kind::alreadyMigrated) {
      code = "alreadyMigrated";
      text = "requestId=" + id + " reason=alreadyMigrated";
    } else {
      if (e.kind == store::CutoverError::Kind::refused) code = "migrateRefused";
      text = "requestId=" + id + " reason=" + e.reason + " step=" + std::string(1, e.step);
    }
    ServerMsg m = protocol::error_msg(code, text);
    co_await reply(s, m);
    co_return;
  }

  auto job = [store, source, identities]() { return store::store_migrate_task(store->handle, source, identities); };
  auto r = co_await run_blocking(s.state->pool, std::move(job));
  // Preset to the I/O failure, so a job that broke off takes the last branch below.
  store::MigrateOutcome outcome = store::StoreIo{store::IoKind::Other};
  if (r) outcome = std::move(*r);
  if (auto* a = std::get_if<store::MigrateApplied>(&outcome)) {
    log::info("tillerd.store_migrate_applied")
        .kv("mode", "import")
        .kv("revision", a->revision)
        .kv("projects", a->counts.projects)
        .kv("threads", a->counts.threads);
    ServerMsg m = protocol::server::StoreApplied{id, a->revision};
    co_await reply(s, m);
    store->handle.revisions().publish(a->revision);
  } else if (std::holds_alternative<store::MigrateAlready>(outcome)) {
    log::info("tillerd.store_migrate")
        .kv("mode", "import")
        .kv("outcome", "alreadyMigrated")
        .kv("reason", "-")
        .kv("projects", "-")
        .kv("threads", "-")
        .kv("took_ms", 0);
    ServerMsg m = protocol::error_msg("alreadyMigrated", "requestId=" + id + " reason=alreadyMigrated");
    co_await reply(s, m);
  } else if (auto* refused = std::get_if<store::MigrateRefused>(&outcome)) {
    log::info("tillerd.store_migrate_refused").kv("mode", "import").kv("reason", refused->reason);
    ServerMsg m = protocol::error_msg("migrateRefused", "requestId=" + id + " reason=" + refused->reason);
    co_await reply(s, m);
  } else {
    // Throws if the outcome is none of the four handled types, so a new alternative needs its own
    // branch before this one.
    auto io = std::get<store::StoreIo>(outcome);
    log::warn("tillerd.store_migrate").kv("mode", "import").kv("outcome", "failed").kv("err", kind_name(io.kind));
    ServerMsg m = protocol::error_msg("storeIo", "requestId=" + id + " reason=io the store cannot be written");
    co_await reply(s, m);
  }
}

// ---- Store subscriptions

namespace {

// Tells one subscribed connection every new revision until its reader
// stops or a notice cannot be queued within the stall limit. Holds the
// connection only weakly, so it never keeps the connection open.
asio::awaitable<void> store_pump_run(std::shared_ptr<store::RevisionReceiver> rx, std::shared_ptr<Wakeup> wake,
                                     std::weak_ptr<Connection> weak, std::shared_ptr<runtime::OnceFlag> reader_finished,
                                     std::shared_ptr<EngineStore> store, uint64_t conn_id,
                                     std::chrono::milliseconds stall, asio::thread_pool& pool) {
  // Registered before the flag is first read: a reader that finishes in between is caught by the
  // check, a later one by the wake.
  uint64_t watch = reader_finished->watch(wake->waker());
  for (bool running = true; running;) {
    if (reader_finished->raised()) break;
    // Takes all waiting notices before sleeping, since one wake may stand for several.
    while (auto notice = rx->try_recv()) {
      std::optional<uint64_t> revision;
      if (const uint64_t* r = std::get_if<uint64_t>(&*notice)) {
        revision = *r;
      } else {
        // Notices were lost: the one that stands for them all is the store's
        // revision now, read under its lock (which a write may hold).
        // A named job, moved in: a lambda made inside the co_await would be a
        // temporary of that suspension (g++ 12 may destroy it twice).
        auto job = [store] { return store->handle.loaded_revision(); };
        auto current = co_await run_blocking(pool, std::move(job));
        if (current) revision = *current;
        // No revision to name, because the job broke off or no store is loaded; the loop goes on
        // to the next notice.
        if (!revision) continue;
      }
      // The strong handle lives for one send only and is gone before the pump sleeps.
      ConnHandle conn = weak.lock();
      if (!conn) {
        running = false;
        break;
      }
      ServerMsg msg = protocol::server::StoreChanged{*revision};
      OutItem item{OutItem::Kind::text, protocol::protocol_encode_envelope(std::nullopt, msg)};
      SendOutcome sent = co_await out_queue_push(*conn, std::move(item), stall);
      // A client that missed a notice would hold an old revision without knowing it, so the pump
      // ends instead of skipping one.
      if (sent != SendOutcome::queued) {
        running = false;
        break;
      }
    }
    if (running) co_await wake->wait();
  }
  // Both are undone on every way out of the loop. Removing the id lets the connection subscribe
  // again and lowers the count on which the ticker runs.
  reader_finished->unwatch(watch);
  store->subscribers.remove(conn_id);
}

// Sleeps without subscribers and otherwise ticks once per period. The loop has no exit, and the
// coroutine holds shared pointers to the state and the store for as long as it runs.
asio::awaitable<void> store_watch_ticker(std::shared_ptr<ServerState> state, std::shared_ptr<EngineStore> store) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = Wakeup::make(ex);
  store->subscribers.watch(wake->waker());  // for the life of the store
  const auto period = state->timings.store_tick;
  const auto late = std::chrono::milliseconds(5);
  for (;;) {
    while (store->subscribers.count() == 0) co_await wake->wait();
    // The count alone would not show that all subscribers left and others came while a check was
    // running. A changed version leads back to the outer loop, which ticks at once for the
    // newcomers.
    uint64_t zero_mark = store->subscribers.zero_version();
    Clock::time_point due = Clock::now();  // the first tick at once
    for (;;) {
      if (store->subscribers.count() == 0 || store->subscribers.zero_version() != zero_mark) break;
      Clock::time_point now = Clock::now();
      if (now < due) {
        // Other wakes can end the wait early, so the subscribers and the time are looked at again
        // before a tick.
        co_await wake->wait_until(due);
        continue;
      }
      auto job = [store]() {
        store::store_watch_tick(store->handle);
        return true;
      };
      (void)co_await run_blocking(state->pool, std::move(job));  // a failing check is ignored
      // Small delays keep the rhythm, large ones restart it. With a period of 1000 ms, a tick 2 ms
      // late is followed by one at due + 1000, so delays do not add up; a tick 40 ms late sets the
      // next to now + 1000, so missed ticks are not made up in a burst. `now` was read before the
      // check ran, so the check's own time counts towards the period.
      due = (now - due > late) ? now + period : due + period;
    }
  }
}

}  // namespace

// The exchange lets exactly one caller start the ticker, however many connections subscribe at
// once. The state must be owned by a shared_ptr, as shared_from_this requires.
void store_watch_ticker_start(ServerState& state, const std::shared_ptr<EngineStore>& store) {
  if (store->ticker_started.exchange(true)) return;
  auto task = store_watch_ticker(state.shared_from_this(), store);
  asio::co_spawn(asio::make_strand(state.io), std::move(task), asio::detached);
}

// Success has no answer of its own; the client just begins to receive storeChanged.
asio::awaitable<void> store_subscribe_request(ConnSession& s) {
  auto store = co_await store_or_refuse(s);
  if (!store) co_return;
  auto strand = asio::make_strand(s.state->io);
  auto wake = Wakeup::make(strand);
  // Subscribed before the load below, so a revision published during it already has this receiver
  // to go to.
  auto rx = store->handle.revisions().subscribe(wake->waker());
  if (!store->subscribers.add(s.conn->id)) co_return;  // subscribed before: the receiver goes
  // The watch only compares against a loaded store: load it now, so that a
  // change another process makes reaches a subscriber who asked for nothing
  // else. A store that cannot be read is retried by the next request.
  auto load = [store]() { return store::store_lock_loaded(store->handle).has_value(); };
  (void)co_await run_blocking(s.state->pool, std::move(load));
  store_watch_ticker_start(*s.state, store);
  // The pump gets the connection as a weak pointer. It is also what takes the id out of the
  // subscribers again, so after a successful add it must be started even if the load failed.
  auto pump = store_pump_run(rx, wake, s.conn, s.conn->reader_finished, store, s.conn->id,
                             s.state->timings.out_queue_stall, s.state->pool);
  asio::co_spawn(strand, std::move(pump), asio::detached);
}

}  // namespace quorrin::server
