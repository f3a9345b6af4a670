// The only way to write to a child: its stdin queue and the one writer task
// that drains it. Lines go in whole batches under one lock, so batches never
// interleave; the engine's own protocol lines go in unbounded, while lines
// carrying a user's content go in bounded (line and byte limits), so a child
// that stops reading cannot make the engine buffer without limit. A close
// request stops the writer (also in the middle of a write) and closes the
// child's stdin; from then on every enqueue answers Closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/container/fifo.h"
#include "engine/child/cell.h"
#include "engine/child/child_error.h"
#include "engine/child/child_state.h"
#include "engine/fleet/spawn.h"

namespace boost::asio {
class io_context;
}

namespace quorrin::child {

enum class EnqueueResult : uint8_t { Refused, Closed, Queued };

// The shared state behind a queue: the waiting lines and their counts.
struct StdinShared {
  std::mutex mu;
  container::Fifo<std::string> lines;
  uint64_t queued_lines = 0;
  uint64_t queued_bytes = 0;  // each line counts its LF
  uint64_t max_lines = 0;
  uint64_t max_bytes = 0;
  bool closed = false;           // the writer has gone
  bool close_requested = false;  // the close signal
  bool senders_gone = false;     // no queue handle is left
  bool writer_waiting = false;
  std::function<void()> wake;         // set by the writer while it runs
  std::function<void()> abort_write;  // likewise: abandons a pending write
};

// The queue handle the record and the tasks share. When the last handle
// goes, the writer finishes what is queued and stops.
class StdinQueue {
 public:
  StdinQueue(uint64_t max_lines, uint64_t max_bytes);
  ~StdinQueue();
  StdinQueue(const StdinQueue&) = delete;
  StdinQueue& operator=(const StdinQueue&) = delete;

  struct Counts {
    uint64_t lines = 0;
    uint64_t bytes = 0;
  };
  Counts counts() const;
  bool closed() const;

  const std::shared_ptr<StdinShared>& shared() const { return s_; }

 private:
  std::shared_ptr<StdinShared> s_;
};

EnqueueResult child_stdin_enqueue_lines(StdinQueue& stdin_queue, std::vector<std::string> lines, bool bounded);

// One line in bounded mode. Fails with ChildBusy (queue full) or "child
// stdin is closed".
std::expected<void, ChildError> child_stdin_send_line(StdinQueue& stdin_queue, std::string line);

// Asks the writer to stop and close the child's stdin.
void child_stdin_close_request(StdinShared& s);
inline void child_stdin_close_request(StdinQueue& stdin_queue) { child_stdin_close_request(*stdin_queue.shared()); }

// Starts the writer task for the child's stdin pipe on its own strand.
void child_stdin_writer_start(boost::asio::io_context& io, fleet::Fd pipe, std::string agent_id,
                              std::shared_ptr<StdinShared> queue);

}  // namespace quorrin::child
