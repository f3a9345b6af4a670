// The concrete out-queue and flush waiter registry behind `Connection`, and
// the runtime's pieces (engine/runtime) under the names the files of
// engine/server that include Asio use.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "engine/runtime/runtime.h"
#include "engine/runtime/wake_list.h"
#include "engine/server/network/connection.h"

namespace quorrin::server {

namespace asio = boost::asio;
using boost::system::error_code;
using runtime::Clock;

using runtime::run_blocking;
using runtime::use_tuple;
using runtime::Wakeup;

using runtime::DeadlineCancel;

using OutChannel = asio::experimental::concurrent_channel<void(error_code, OutItem)>;

// Bounded twice: in frames by the channel, and in bytes by the count kept
// here, so a client that asks for large answers and never reads holds at
// most the byte bound. A frame is admitted when it fits under the bound or
// the queue holds no bytes at all (one frame larger than the bound still
// goes, alone).
//
// A sender that finds no room waits on its own wake-up, listed in `room`;
// the writer wakes every listed sender after each take, and each looks
// again. No sender ever waits inside the channel: a channel wait that is
// cancelled (a deadline, an abort) leaves Asio's channel refusing the
// signals sent while nobody waits, which would lose a later sender's
// wake-up.
class OutQueue : public std::enable_shared_from_this<OutQueue> {
 public:
  // `ex` is the strand of the connection's writer.
  explicit OutQueue(asio::any_io_executor ex, size_t frames = kOutQueueFrames, size_t byte_cap = kOutQueueBytes)
      : chan(ex, frames), byte_cap(byte_cap) {}
  OutChannel chan;
  // The senders waiting for room, in frames or in bytes.
  runtime::WakeList room;
  const size_t byte_cap;
  std::atomic<size_t> bytes{0};
  // Every sender is gone. The writer is woken on its own strand, so it
  // either sees the flag before it waits again or is woken from the wait;
  // the channel is not touched here, which makes this safe also while the
  // runtime itself is being torn down.
  std::atomic<bool> senders_gone{false};
  void mark_senders_gone() {
    senders_gone.store(true);
    asio::post(chan.get_executor(), [self = shared_from_this()] { self->chan.cancel(); });
  }

  bool fits(size_t n) const {
    size_t held = bytes.load();
    return held == 0 || held + n <= byte_cap;
  }
  // Queues the item when there is room for it in frames and bytes; the item
  // is left untouched otherwise.
  bool try_push(OutItem& item) {
    size_t n = item.size();
    if (!fits(n)) return false;
    bytes.fetch_add(n);
    if (chan.try_send(error_code{}, std::move(item))) return true;
    bytes.fetch_sub(n);
    return false;
  }
  // The writer took `frames` frames of `n` bytes in all out of the channel.
  void taken(size_t n, size_t frames) {
    if (n) bytes.fetch_sub(n);
    if (frames) room.wake_all();
  }
  void close() {
    chan.close();
    room.wake_all();
  }

  // Kept by the writer on its strand: it waits for a frame with nothing
  // queued and nothing unsent, on this socket.
  bool writer_parked = false;
  int writer_fd = -1;
  // The end of a frame a sender wrote itself that the socket did not take;
  // the writer sends it before anything else.
  std::string tail;
  // On the writer's strand: writes the text frame to the socket at once when
  // the writer is parked with nothing queued, so the frame needs no trip to
  // the writer. False when it must be queued instead (nothing was written).
  bool write_now(const OutItem& item);
};

using FlushChannel = asio::experimental::concurrent_channel<void(error_code)>;

class FlushRegistry {
 public:
  // A waiter completes without error when its marker was reached, with an
  // error when it was cancelled, replaced or the registry closed.
  std::pair<uint64_t, std::shared_ptr<FlushChannel>> register_waiter(asio::any_io_executor ex);
  void resolve(uint64_t seq);
  void cancel(uint64_t seq);
  void close();
  size_t pending() const;

 private:
  std::atomic<uint64_t> next_{0};
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<uint64_t, std::shared_ptr<FlushChannel>> waiters_;
};

}  // namespace quorrin::server
