// One client connection as the rest of the engine sees it: the
// `Connection` record (connection number, bounded out-queue, teardown
// notifier, sender label, flush waiter registry, browser-relay flag) and
// the ways to send on it.
//
// The out-queue holds at most 1024 frames and 16 MiB (one larger frame goes
// alone) and is drained in order by the connection's writer. A sender of an
// answer that finds it full, in frames or in bytes, waits, but for at most
// the stall limit (30 s): then the connection is torn down. Events that
// find it full are dropped and the subscriber told (see fanout). The queue's
// senders are the holders of the `ConnHandle`; when the last one lets go,
// the writer sends what is left and closes the socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/server_msg.h"
#include "engine/server/daemon/state.h"

namespace quorrin::server {

// One queued WebSocket message. A ping whose payload is a flush marker is
// never sent: the writer resolves its flush waiter instead. A pong answers
// the peer's ping. A hub's event is queued as its one encoded text, which
// every subscribed connection shares, not as a copy per connection.
struct OutItem {
  enum class Kind : uint8_t { text, ping, pong, nudge };  // a nudge only wakes the writer
  OutItem() = default;
  OutItem(Kind k, std::string b) : kind(k), bytes(std::move(b)) {}
  static OutItem shared_text(std::shared_ptr<const std::string> text) {
    OutItem it;
    it.shared = std::move(text);
    return it;
  }

  Kind kind = Kind::text;
  std::string bytes;
  std::shared_ptr<const std::string> shared;  // when set, the text instead of `bytes`

  std::string_view text() const { return shared ? std::string_view(*shared) : std::string_view(bytes); }
  size_t size() const { return shared ? shared->size() : bytes.size(); }
};

inline constexpr size_t kOutQueueFrames = 1024;
inline constexpr size_t kOutQueueBytes = 16u * 1024 * 1024;

class OutQueue;       // the bounded channel (defined where Asio is)
class FlushRegistry;  // flush waiters by sequence number

struct Connection {
  Connection(std::shared_ptr<OutQueue> out, std::chrono::milliseconds stall_limit);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const uint64_t id;  // from one process-wide counter starting at 1
  const std::shared_ptr<OutQueue> out;
  const std::shared_ptr<FlushRegistry> flush;
  const std::chrono::milliseconds stall_limit;
  runtime::OnceFlag teardown;         // a sender found the out-queue stalled
  runtime::OnceFlag closed;           // the connection is closing
  // The socket reader stopped; shared so the reader need not hold the record.
  const std::shared_ptr<runtime::OnceFlag> reader_finished = std::make_shared<runtime::OnceFlag>();
  SetOnce<std::string> run_id;
  std::atomic<bool> browser_relay{false};

  // The client run id, else "conn:" + id.
  std::string sender_label() const;
};

// The next connection number (process-wide, from 1).
uint64_t next_connection_id();

enum class SendOutcome : uint8_t { queued, closed, stalled };

// Waits up to `limit` for room and queues the item; nothing else happens
// on a stall. Call from a coroutine running on a strand. `abort`, raised
// from any thread, ends the wait early (answered as closed); the caller
// keeps it alive until the call returns.
boost::asio::awaitable<SendOutcome> out_queue_push(Connection& conn, OutItem item, std::chrono::milliseconds limit,
                                                   const runtime::OnceFlag* abort = nullptr);

// Waits for room and queues the frame. After the stall limit: WARN
// tillerd.out_queue_stalled agent=… stall_s=… action=teardown, the frame
// is dropped and the teardown notifier fires.
boost::asio::awaitable<SendOutcome> conn_send_frame(Connection& conn, OutItem item,
                                                    std::optional<std::string_view> agent_id,
                                                    const runtime::OnceFlag* abort = nullptr);
// Encodes {v, agentId, msg} and queues it; true when queued.
boost::asio::awaitable<bool> conn_send_msg(Connection& conn, std::optional<std::string_view> agent_id,
                                           const protocol::ServerMsg& msg);
// As conn_send_msg, but when nothing is queued the frame is written to the
// socket at once on the writer's strand (reached as a continuation of this
// thread's work, so no other thread is woken for it); else it is queued.
boost::asio::awaitable<bool> conn_send_msg_now(Connection& conn, std::optional<std::string_view> agent_id,
                                               const protocol::ServerMsg& msg);
boost::asio::awaitable<void> conn_send_bad_envelope(Connection& conn);

// Confirms that everything queued before now has been written to the
// socket: queues a flush marker and waits for the writer to reach it. Each
// of the two waits is bounded by `limit`; false when unconfirmed.
boost::asio::awaitable<bool> conn_flush(Connection& conn, std::chrono::milliseconds limit);

// Waits for `flag` while the connection stays open: raised, the client
// went (its reader stopped, the connection was torn down or the out-queue
// closed), or the deadline passed first.
enum class ConnWait : uint8_t { raised, closing, timeout };
boost::asio::awaitable<ConnWait> conn_wait_flag(Connection& conn, runtime::OnceFlag& flag,
                                                std::chrono::steady_clock::time_point deadline);

// ---- Flush markers

inline constexpr std::string_view kFlushMarkerPrefix{"\0vuvudazid.tillerd.flush:", 25};
std::string flush_marker_payload(uint64_t seq);
std::optional<uint64_t> flush_marker_seq(std::string_view ping_payload);

}  // namespace quorrin::server
