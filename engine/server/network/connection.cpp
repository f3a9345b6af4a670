/*
 * Queues frames for a connection's writer and waits on the connection's state without blocking a
 * thread. The send functions encode a message and go through one bounded push, which retries
 * whenever the queue signals room; a stall there raises the teardown flag that other waiters
 * watch. Flushing sends a numbered marker through the same queue, so its place in the order shows
 * that what came before it was handled.
 */
#include "engine/server/network/connection.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log/log.h"
#include "engine/server/network/out_queue.h"

namespace quorrin::server {

namespace {

std::atomic<uint64_t> g_next_connection{1};

}  // namespace

uint64_t next_connection_id() { return g_next_connection.fetch_add(1); }

Connection::Connection(std::shared_ptr<OutQueue> q, std::chrono::milliseconds stall)
    : id(next_connection_id()), out(std::move(q)), flush(std::make_shared<FlushRegistry>()), stall_limit(stall) {}

Connection::~Connection() {
  // The record is the out-queue's sender: with its last holder gone, the
  // writer sends what is queued and closes.
  out->mark_senders_gone();
}

// The run id is looked up on each call, so the label changes from "conn:7" to the run id once that
// is set.
std::string Connection::sender_label() const {
  if (const std::string* r = run_id.get()) return *r;
  return "conn:" + std::to_string(id);
}

asio::awaitable<SendOutcome> out_queue_push(Connection& conn, OutItem item, std::chrono::milliseconds limit,
                                            const runtime::OnceFlag* abort) {
  OutQueue& q = *conn.out;
  if (q.try_push(item)) co_return SendOutcome::queued;
  if (!q.chan.is_open()) co_return SendOutcome::closed;
  // The deadline is clamped, since adding a huge limit to the current time would overflow and give
  // a deadline in the past.
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline =
      limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
          ? Clock::time_point::max()
          : now + limit;
  auto wake = Wakeup::make(co_await asio::this_coro::executor);
  // Listed for wake-ups before the queue is tried again; the other order could miss room made in
  // between and sleep until the deadline.
  runtime::WakeList::Entry waiting(q.room, wake->waker());
  std::optional<runtime::FlagWatch> on_abort;
  if (abort) on_abort.emplace(*abort, wake->waker());
  for (;;) {
    // Looked at again once listed: room made before that sent no wake-up.
    if (q.try_push(item)) co_return SendOutcome::queued;
    if (!q.chan.is_open() || (abort && abort->raised())) co_return SendOutcome::closed;
    // One last try at the deadline, as room may have come just as the wait ran out.
    if (!co_await wake->wait_until(deadline)) co_return q.try_push(item) ? SendOutcome::queued : SendOutcome::stalled;
  }
}

asio::awaitable<SendOutcome> conn_send_frame(Connection& conn, OutItem item, std::optional<std::string_view> agent_id,
                                             const runtime::OnceFlag* abort) {
  // Copied before the first suspension, so the log line below does not depend on the caller's view
  // staying alive.
  std::string agent(agent_id ? *agent_id : "-");
  SendOutcome r = co_await out_queue_push(conn, std::move(item), conn.stall_limit, abort);
  if (r != SendOutcome::stalled) co_return r;
  log::warn("tillerd.out_queue_stalled")
      .kv("agent", agent)
      .kv("stall_s", std::chrono::duration_cast<std::chrono::seconds>(conn.stall_limit).count())
      .kv("action", "teardown");
  // Only raises the flag; closing the socket is left to whoever watches it. An ordinary close or
  // abort returned earlier and raises nothing.
  conn.teardown.raise();
  co_return SendOutcome::stalled;
}

asio::awaitable<bool> conn_send_msg(Connection& conn, std::optional<std::string_view> agent_id,
                                    const protocol::ServerMsg& msg) {
  OutItem item{OutItem::Kind::text, protocol::protocol_encode_envelope(agent_id, msg)};
  SendOutcome r = co_await conn_send_frame(conn, std::move(item), agent_id);
  co_return r == SendOutcome::queued;
}

asio::awaitable<bool> conn_send_msg_now(Connection& conn, std::optional<std::string_view> agent_id,
                                        const protocol::ServerMsg& msg) {
  OutItem item{OutItem::Kind::text, protocol::protocol_encode_envelope(agent_id, msg)};
  OutQueue& q = *conn.out;
  // A cheap check made off the writer's strand, so it may be out of date by the time the hop
  // lands. The result of write_now decides, and when it is false the same item is queued below.
  if (q.chan.is_open() && q.bytes.load() == 0) {
    // The frame and the queue outlive the hop: this frame waits for it.
    bool wrote = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [&q, &item](auto handler) {
          // The waiting coroutine must resume on its own executor, not on the writer's strand, so
          // the result is handed back through this one.
          auto back = asio::get_associated_executor(handler);
          asio::defer(q.chan.get_executor(), [&q, &item, back, h = std::move(handler)]() mutable {
            bool done = q.write_now(item);
            asio::defer(back, [h = std::move(h), done]() mutable { std::move(h)(done); });
          });
        },
        asio::use_awaitable);
    if (wrote) co_return true;
  }
  SendOutcome r = co_await conn_send_frame(conn, std::move(item), agent_id);
  co_return r == SendOutcome::queued;
}

asio::awaitable<void> conn_send_bad_envelope(Connection& conn) {
  protocol::ServerMsg msg = protocol::error_msg("badEnvelope", "unparsable envelope");
  co_await conn_send_msg(conn, std::nullopt, msg);
}

asio::awaitable<ConnWait> conn_wait_flag(Connection& conn, runtime::OnceFlag& flag, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = Wakeup::make(ex);
  // The wake-up runs as a continuation of the raiser's own work, on this
  // task's strand: it resumes the task there without waking another thread.
  runtime::FlagWatch on_flag(flag, [ex, poke = wake->waker()] { asio::defer(ex, poke); });
  runtime::FlagWatch on_reader(*conn.reader_finished, wake->waker());
  runtime::FlagWatch on_teardown(conn.teardown, wake->waker());
  for (;;) {
    // Tested before the closing conditions, so a flag raised together with a teardown is still
    // reported as raised.
    if (flag.raised()) co_return ConnWait::raised;
    if (conn.reader_finished->raised() || conn.teardown.raised() || !conn.out->chan.is_open()) {
      co_return ConnWait::closing;
    }
    // The out-queue has no watch of its own: look again now and then.
    Clock::time_point next = std::min(deadline, Clock::now() + std::chrono::seconds(1));
    // A wait that ends at the one-second tick just loops. Timeout is answered only once the real
    // deadline has passed, and a flag raised at that moment still wins on the next pass.
    if (!co_await wake->wait_until(next) && Clock::now() >= deadline && !flag.raised()) co_return ConnWait::timeout;
  }
}

// ---- Flush markers

std::string flush_marker_payload(uint64_t seq) {
  // The prefix is followed by the number as 8 bytes, highest first: 258 ends in 00 … 00 01 02.
  std::string p(kFlushMarkerPrefix);
  for (int shift = 56; shift >= 0; shift -= 8) p.push_back(static_cast<char>((seq >> shift) & 0xff));
  return p;
}

std::optional<uint64_t> flush_marker_seq(std::string_view payload) {
  if (payload.size() != kFlushMarkerPrefix.size() + 8 || !payload.starts_with(kFlushMarkerPrefix)) return std::nullopt;
  uint64_t seq = 0;
  // Each byte goes through unsigned char, because a negative char would be sign-extended and
  // overwrite the higher bytes already read.
  for (size_t i = kFlushMarkerPrefix.size(); i < payload.size(); ++i) {
    seq = (seq << 8) | static_cast<unsigned char>(payload[i]);
  }
  return seq;
}

asio::awaitable<bool> conn_flush(Connection& conn, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // Registered before the marker is queued, so the writer cannot reach the marker while its waiter
  // is still unknown.
  auto [seq, waiter] = conn.flush->register_waiter(ex);
  OutItem marker{OutItem::Kind::ping, flush_marker_payload(seq)};
  // Uses the plain push and not conn_send_frame, so a flush that finds no room fails without
  // tearing the connection down.
  if (co_await out_queue_push(conn, std::move(marker), limit) != SendOutcome::queued) {
    conn.flush->cancel(seq);
    co_return false;
  }
  // The second wait gets a fresh limit: with 500 ms the whole call can take about a second.
  DeadlineCancel deadline(ex, limit);
  auto [ec] = co_await waiter->async_receive(asio::bind_cancellation_slot(deadline.slot(), use_tuple));
  if (ec) {
    // The waiter is withdrawn on failure, since the marker may still be in the queue and could be
    // reached later.
    conn.flush->cancel(seq);
    co_return false;
  }
  co_return true;
}

}  // namespace quorrin::server
