/*
 * Carries an agent's hub events to a subscribed connection. A coroutine on the out-queue's strand
 * takes events in batches and decides for each one whether to wait for room, skip it or drop it;
 * after a loss it sends a notice and the replayed state. The subscription table owns the task
 * through a handle whose release aborts it, while the task holds the connection only weakly.
 * Receivers can also be subscribed to a hub ahead of time and kept under a mutex until an attach
 * uses them.
 */
#include "engine/server/network/fanout.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/log/log.h"
#include "engine/registry/replay.h"
#include "engine/server/network/out_queue.h"

namespace quorrin::server {

namespace bj = boost::json;
using protocol::ServerMsg;
namespace srv = protocol::server;

// Ordinary events taken from the hub per wake-up.
constexpr size_t kBatch = 64;

// The control block shared by the coroutine and its handle. It outlives whichever goes first, so
// the handle can abort a task that has ended and the task can finish after its handle is gone.
struct FanoutTask : std::enable_shared_from_this<FanoutTask> {
  explicit FanoutTask(asio::any_io_executor ex)
      : strand(std::move(ex)), wake(Wakeup::make(strand)) {}
  asio::any_io_executor strand;
  std::shared_ptr<Wakeup> wake;
  // Ends a send that waits for room.
  runtime::OnceFlag aborted;
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};

  void abort() {
    // Stop is set before the wake-ups, so a task roused by either one sees it. The exchange makes
    // repeated aborts harmless.
    if (stop.exchange(true)) return;
    aborted.raise();
    wake->poke();
  }
};

FanoutHandle& FanoutHandle::operator=(FanoutHandle&& o) noexcept {
  if (this != &o) {
    // The task being replaced must be told to stop here; dropping the pointer alone would leave
    // its coroutine running.
    if (t_) t_->abort();
    t_ = std::move(o.t_);
  }
  return *this;
}

FanoutHandle::~FanoutHandle() {
  if (t_) t_->abort();
}

// Turns false only when the coroutine has left its loop, not as soon as an abort is asked for.
bool FanoutHandle::running() const { return t_ && !t_->finished.load(); }

namespace {

struct Fanout {
  std::shared_ptr<FanoutTask> ctl;
  std::string agent_id;
  std::string sender_label;
  std::unique_ptr<registry::HubReceiver> receiver;
  // Weak, because a strong handle would count as a sender and keep the out-queue open after the
  // client's other holders let go.
  std::weak_ptr<Connection> conn;
  registry::AgentRef agent;
  // Set while a run of drops has already been announced, so that one run gives one notice.
  bool drop_streak = false;
};

// Waits for room up to the stall limit; a stall tears the connection down.
// True unless it stalled.
asio::awaitable<bool> send_bounded(Fanout& f, Connection& conn, const ServerMsg& msg) {
  // A stopped task sends nothing, yet this is not a stall, so the answer stays true.
  if (f.ctl->stop.load()) co_return true;
  OutItem item{OutItem::Kind::text, protocol::protocol_encode_envelope(f.agent_id, msg)};
  SendOutcome r = co_await conn_send_frame(conn, std::move(item), f.agent_id, &f.ctl->aborted);
  co_return r != SendOutcome::stalled;
}

asio::awaitable<void> send_all(Fanout& f, Connection& conn, const registry::MsgList& msgs) {
  for (const auto& m : msgs) (void)co_await send_bounded(f, conn, m);
}

// After a lost run of events: a "lagged" error, then the state again.
asio::awaitable<bool> lag_notice_and_resend(Fanout& f, Connection& conn, std::string text, bool with_requests) {
  ServerMsg notice = protocol::error_msg("lagged", std::move(text));
  // If the notice itself stalls, the connection is being torn down and the replay is skipped.
  if (!co_await send_bounded(f, conn, notice)) co_return false;
  const child::AgentChild& c = *f.agent->child;
  registry::MsgList activity = registry::replay_activity_events(c);
  co_await send_all(f, conn, activity);
  ServerMsg turn = registry::replay_turn_state(c);
  (void)co_await send_bounded(f, conn, turn);
  if (with_requests) {
    registry::MsgList requests = registry::replay_request_events(c);
    co_await send_all(f, conn, requests);
  }
  co_return true;
}

// The hub's encoded frame, shared with every other subscriber.
OutItem hub_frame(const registry::HubItemPtr& item) {
  // The pointer aims at the frame inside the hub item but shares ownership of the whole item, so
  // the text lives until the last queue has let go of it.
  return OutItem::shared_text(std::shared_ptr<const std::string>(item, &item->frame));
}

asio::awaitable<void> deliver(Fanout& f, Connection& conn, const registry::HubItemPtr& held) {
  const registry::HubItem& item = *held;
  if (const auto* ev = std::get_if<srv::Event>(&item.msg)) {
    const child::AgentChild& c = *f.agent->child;
    // Events the harness marks as must-deliver wait for room, up to the stall limit; the others
    // are tried once further down and may be dropped.
    if (ev->payload && c.harness->must_deliver(ev->payload.head())) {
      SendOutcome r = co_await conn_send_frame(conn, hub_frame(held), f.agent_id, &f.ctl->aborted);
      if (r != SendOutcome::stalled) f.drop_streak = false;
      co_return;
    }
    // The sender's own input coming back is skipped, judged by the label this subscription was
    // given at attach.
    if (ev->payload && c.harness->own_echo(c, f.sender_label, ev->payload.head())) co_return;
  } else if (std::holds_alternative<srv::BrowserDriver>(item.msg) && !conn.browser_relay.load()) {
    co_return;
  }
  OutItem frame = hub_frame(held);
  if (conn.out->try_push(frame) || !conn.out->chan.is_open()) {
    f.drop_streak = false;  // queued, or the connection is going: nothing to catch up
    co_return;
  }
  log::warn("tillerd.out_queue_dropped").kv("agent", f.agent_id);
  // Later drops in the same run are logged but not announced. With three drops in a row, only the
  // first sends the notice and the replay.
  if (f.drop_streak) co_return;
  f.drop_streak = true;
  std::string text = "events dropped; rehydrate";
  // After a stalled notice the streak is cleared, since the client was not told of this run.
  if (!co_await lag_notice_and_resend(f, conn, std::move(text), false)) f.drop_streak = false;
}

asio::awaitable<void> subscription_fanout(std::shared_ptr<Fanout> f) {
  std::vector<registry::HubItemPtr> batch;
  for (;;) {
    if (f->ctl->stop.load()) break;
    batch.clear();
    batch.reserve(kBatch);  // one allocation per wake-up, not one per doubling
    registry::HubRecv r = f->receiver->recv(batch, kBatch);
    // The hub is gone, so no more events can come and the task ends.
    if (r.kind == registry::HubRecv::Kind::closed) break;
    if (r.kind == registry::HubRecv::Kind::empty) {
      // A subscriber that waits holds no batch room (most of them wait).
      std::vector<registry::HubItemPtr>().swap(batch);
      co_await f->ctl->wake->wait();
      continue;
    }
    // Locked after the idle wait, not before it, so a sleeping subscriber does not keep the
    // connection alive.
    ConnHandle conn = f->conn.lock();
    if (!conn) break;
    if (r.kind == registry::HubRecv::Kind::lagged) {
      log::warn("tillerd.subscriber_lagged").kv("agent", f->agent_id).kv("dropped", r.skipped);
      std::string text = std::to_string(r.skipped) + " events dropped; rehydrate";
      (void)co_await lag_notice_and_resend(*f, *conn, std::move(text), true);
      // The receiver stays subscribed, and the loop goes on with the events that follow the gap.
      continue;
    }
    for (const auto& item : batch) {
      // Looked at between items, as an abort can come while a delivery is suspended; the rest of
      // the batch is then discarded.
      if (f->ctl->stop.load()) break;
      co_await deliver(*f, *conn, item);
    }
    // More may be waiting: first let the socket writer, on this same strand,
    // send what was queued, so a backlog in the hub does not fill the
    // out-queue while the writer cannot run.
    if (batch.size() == kBatch) co_await asio::post(f->ctl->strand, asio::use_awaitable);
  }
  f->ctl->finished.store(true);
}

}  // namespace

// Subscribing here, before the coroutine exists, lets the receiver collect events published
// between this call and the attach.
FanoutStart fanout_prepare(const Connection& conn, registry::AgentHub& hub) {
  auto ctl = std::make_shared<FanoutTask>(conn.out->chan.get_executor());
  auto receiver = hub.subscribe(ctl->wake->waker());
  return FanoutStart{std::move(ctl), std::move(receiver)};
}

void Followers::add(const std::string& agent_id, const ConnHandle& conn) {
  std::lock_guard lk(mu_);
  // Adding the same connection again refreshes the handle and keeps a receiver already prepared
  // for it.
  by_agent_[agent_id][conn->id].conn = conn;
}

void Followers::remove(const std::string& agent_id, uint64_t conn_id) {
  std::optional<FanoutStart> dropped;  // after the lock
  std::lock_guard lk(mu_);
  auto it = by_agent_.find(agent_id);
  if (it == by_agent_.end()) return;
  if (auto e = it->second.find(conn_id); e != it->second.end()) {
    dropped = std::move(e->second.prepared);
    it->second.erase(e);
  }
  // An agent with no followers left loses its entry, so the map does not grow with agents nobody
  // follows.
  if (it->second.empty()) by_agent_.erase(it);
}

void Followers::prepare(const std::string& agent_id, registry::AgentHub& hub, uint64_t except) {
  std::lock_guard lk(mu_);
  auto it = by_agent_.find(agent_id);
  if (it == by_agent_.end()) return;
  for (auto& [id, e] : it->second) {
    if (id == except) continue;
    // A follower whose connection is gone is passed over, and its entry stays until it is removed.
    if (ConnHandle conn = e.conn.lock()) e.prepared = fanout_prepare(*conn, hub);
  }
}

std::optional<FanoutStart> Followers::take(const std::string& agent_id, uint64_t conn_id) {
  std::lock_guard lk(mu_);
  auto it = by_agent_.find(agent_id);
  if (it == by_agent_.end()) return std::nullopt;
  auto e = it->second.find(conn_id);
  if (e == it->second.end()) return std::nullopt;
  // The exchange empties the slot; a plain move would leave the optional engaged with a moved-out
  // value, and a second take would return it.
  return std::exchange(e->second.prepared, std::nullopt);
}

void Followers::unprepare(const std::string& agent_id, const registry::AgentHub& hub) {
  // Declared before the guard, so the receivers are destroyed after the mutex is released.
  std::vector<FanoutStart> dropped;
  std::lock_guard lk(mu_);
  auto it = by_agent_.find(agent_id);
  if (it == by_agent_.end()) return;
  for (auto& [id, e] : it->second) {
    // Matched by hub, so a receiver already prepared for a different hub of the same agent is
    // kept.
    if (e.prepared && &e.prepared->receiver->hub() == &hub) {
      dropped.push_back(std::move(*e.prepared));
      e.prepared.reset();
    }
  }
}

void subscription_attach(const ConnHandle& conn, SubscriptionTable& subscriptions, const std::string& agent_id,
                         const registry::AgentRef& agent, std::optional<FanoutStart> prepared) {
  auto it = subscriptions.find(agent_id);
  // The entry must already exist: an agent that was unsubscribed in the meantime is not attached
  // again.
  if (it == subscriptions.end()) return;
  SubscriptionEntry& e = it->second;
  // A repeated attach to the same process leaves a live task alone. A changed pid or a finished
  // task gets a new one.
  if (e.attached && e.child_pid == agent->pid() && e.task.running()) return;
  e = SubscriptionEntry{};  // aborts the old task

  // A prepared receiver is used only if it listens to this agent's current hub; one for another
  // hub would deliver the wrong events.
  FanoutStart start = prepared && &prepared->receiver->hub() == agent->hub.get() ? std::move(*prepared)
                                                                                  : fanout_prepare(*conn, *agent->hub);
  auto f = std::make_shared<Fanout>();
  f->ctl = start.ctl;
  f->agent_id = agent_id;
  f->sender_label = conn->sender_label();
  f->receiver = std::move(start.receiver);
  f->conn = conn;
  f->agent = agent;
  asio::co_spawn(start.ctl->strand, subscription_fanout(f), asio::detached);
  e.attached = true;
  e.child_pid = agent->pid();
  // Moved last, since the strand above is read from the same control block. From here on, erasing
  // or resetting the entry stops the task.
  e.task = FanoutHandle(std::move(start.ctl));
  if (log::debug_enabled()) log::debug("tillerd.subscribe_attached").kv("agent", agent_id).kv("pid", agent->pid());
}

}  // namespace quorrin::server
