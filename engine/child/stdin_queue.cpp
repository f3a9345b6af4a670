#include "engine/child/stdin_queue.h"

#include <signal.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "engine/child/line_reader.h"
#include "engine/child/sigpipe.h"
#include "engine/runtime/runtime.h"

namespace quorrin::child {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;
using WakeChannel = runtime::SignalChannel;

StdinQueue::StdinQueue(uint64_t max_lines, uint64_t max_bytes) : s_(std::make_shared<StdinShared>()) {
  s_->max_lines = max_lines;
  s_->max_bytes = max_bytes;
}

StdinQueue::~StdinQueue() {
  std::lock_guard lk(s_->mu);
  s_->senders_gone = true;
  if (s_->wake) s_->wake();
}

StdinQueue::Counts StdinQueue::counts() const {
  std::lock_guard lk(s_->mu);
  return {s_->queued_lines, s_->queued_bytes};
}

bool StdinQueue::closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

EnqueueResult child_stdin_enqueue_lines(StdinQueue& stdin_queue, std::vector<std::string> lines, bool bounded) {
  if (lines.empty()) return EnqueueResult::Queued;
  StdinShared& s = *stdin_queue.shared();
  uint64_t n = lines.size(), b = 0;
  for (const auto& l : lines) b += l.size() + 1;
  std::lock_guard lk(s.mu);
  if (bounded && (s.queued_lines + n > s.max_lines || s.queued_bytes + b > s.max_bytes)) return EnqueueResult::Refused;
  if (s.closed) return EnqueueResult::Closed;
  for (auto& l : lines) {
    s.queued_lines += 1;
    s.queued_bytes += l.size() + 1;
    s.lines.push_back(std::move(l));
  }
  if (s.writer_waiting && s.wake) {
    s.writer_waiting = false;
    s.wake();
  }
  return EnqueueResult::Queued;
}

std::expected<void, ChildError> child_stdin_send_line(StdinQueue& stdin_queue, std::string line) {
  std::vector<std::string> one;
  one.push_back(std::move(line));
  switch (child_stdin_enqueue_lines(stdin_queue, std::move(one), true)) {
    case EnqueueResult::Queued: return {};
    case EnqueueResult::Refused: return std::unexpected(ChildError::busy());
    case EnqueueResult::Closed: break;
  }
  return std::unexpected(ChildError::closed());
}

void child_stdin_close_request(StdinShared& s) {
  std::lock_guard lk(s.mu);
  if (s.close_requested) return;
  s.close_requested = true;
  if (s.wake) s.wake();
  if (s.abort_write) s.abort_write();
}

namespace {

// The writer's own objects; the queue reaches them only through the two
// callbacks it installs, which hold them weakly.
struct WriterIo {
  asio::posix::stream_descriptor pipe;
  WakeChannel wake;
  WriterIo(const Strand& strand, int fd) : pipe(strand, fd), wake(strand, 1) {}
};

void discount(StdinShared& s, size_t len) {
  std::lock_guard lk(s.mu);
  s.queued_lines = s.queued_lines > 0 ? s.queued_lines - 1 : 0;
  uint64_t b = len + 1;
  s.queued_bytes = s.queued_bytes > b ? s.queued_bytes - b : 0;
}

asio::awaitable<void> child_stdin_writer(Strand strand, fleet::Fd fd, std::string agent_id,
                                         std::shared_ptr<StdinShared> q) {
  auto io = std::make_shared<WriterIo>(strand, fd.release());
  {
    std::lock_guard lk(q->mu);
    std::weak_ptr<WriterIo> weak = io;
    q->wake = [weak] {
      if (auto p = weak.lock()) p->wake.try_send(boost::system::error_code());
    };
    q->abort_write = [weak, strand] {
      asio::post(strand, [weak] {
        if (auto p = weak.lock()) {
          boost::system::error_code ignored;
          p->pipe.cancel(ignored);
        }
      });
    };
  }
  static const char kLf = '\n';
  auto tok = asio::as_tuple(asio::use_awaitable);
  while (true) {
    std::optional<std::string> line;
    {
      std::lock_guard lk(q->mu);
      if (q->close_requested) break;
      if (!q->lines.empty()) {
        line = std::move(q->lines.front());
        q->lines.pop_front();
      } else if (q->senders_gone) {
        break;
      } else {
        q->writer_waiting = true;
      }
    }
    if (!line) {
      co_await io->wake.async_receive(tok);
      continue;
    }
    // The line and its LF in one write call where the pipe takes them. The
    // close flag is looked at before every partial write: a cancel that
    // lands between two of them finds nothing pending to cancel.
    boost::system::error_code ec;
    bool wrote_zero = false;
    const size_t total = line->size() + 1;
    for (size_t done = 0; done < total;) {
      {
        std::lock_guard lk(q->mu);
        if (q->close_requested) {
          ec = asio::error::operation_aborted;
          break;
        }
      }
      std::array<asio::const_buffer, 2> bufs{asio::buffer(*line) + done, asio::buffer(&kLf, 1) + (done > line->size() ? 1 : 0)};
      auto [wec, n] = co_await io->pipe.async_write_some(bufs, tok);
      if (!wec && n == 0) {
        // A write that takes nothing can never finish the line.
        wrote_zero = true;
        wec = asio::error::broken_pipe;
      }
      if (wec) {
        ec = wec;
        break;
      }
      done += n;
    }
    discount(*q, line->size());
    if (!ec) {
      log::debug("tillerd.child_stdin").kv("agent", agent_id).kv("bytes", line->size() + 1);
      continue;
    }
    bool abandoned;
    {
      std::lock_guard lk(q->mu);
      abandoned = q->close_requested && ec == asio::error::operation_aborted;
    }
    if (!abandoned)
      log::warn("tillerd.child_stdin_write")
          .kv("agent", agent_id)
          .kv("err", wrote_zero ? std::string("write zero") : fs::error_kind_text(to_std_error(ec)));
    break;
  }

  // Closed for senders before the pipe is: once the harness can see the end
  // of its input, no send may still be taken as queued.
  uint64_t dropped;
  {
    std::lock_guard lk(q->mu);
    dropped = q->queued_lines;
    q->queued_lines = 0;
    q->queued_bytes = 0;
    q->closed = true;
    q->lines.clear();
    q->wake = nullptr;
    q->abort_write = nullptr;
    q->writer_waiting = false;
  }
  boost::system::error_code ignored;
  io->pipe.close(ignored);
  log::debug("tillerd.child_stdin_closed").kv("agent", agent_id).kv("dropped", dropped);
}

}  // namespace

void child_stdin_writer_start(asio::io_context& io, fleet::Fd pipe, std::string agent_id,
                              std::shared_ptr<StdinShared> queue) {
  ignore_sigpipe_once();
  Strand strand = asio::make_strand(io);
  asio::co_spawn(strand, child_stdin_writer(strand, std::move(pipe), std::move(agent_id), std::move(queue)),
                 asio::detached);
}

}  // namespace quorrin::child
