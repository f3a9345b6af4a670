// The writer queue and the pump: one thread per connection owns the socket
// for writing and the frame decoder; senders queue entries and wait for
// the pump's verdict.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <limits>

#include "kit/log.h"
#include "plugin/engine_link/connection.h"

namespace quorrin::engine_link {

void reply_slot_set(ReplySlot& slot, SendOutcome v) {
  {
    std::lock_guard g(slot.mu);
    slot.value = std::move(v);
  }
  slot.cv.notify_all();
}

namespace {

void writer_complete(OutgoingEntry& e, const SendOutcome& o) {
  if (e.callback) {
    auto cb = std::move(e.callback);
    e.callback = nullptr;
    cb(o);
  }
  if (e.reply) reply_slot_set(*e.reply, o);
  e.frames.clear();
}

}  // namespace

namespace detail {
// Writes the entry's frames on `fd`; a failed write shuts the socket down
// when asked to.
SendOutcome engine_link_write_entry(int fd, const OutgoingEntry& entry, const std::string& label, bool shut_down);
}  // namespace detail

SendOutcome engine_link_writer_enqueue(EngineConnection& conn, std::vector<WsFrame> frames,
                                       std::function<void(const SendOutcome&)> callback) {
  std::shared_ptr<ReplySlot> slot;
  uint64_t bytes = 0;
  for (const auto& f : frames) bytes += f.data.size();
  uint64_t count = frames.size();
  EngineConnIo& io = *conn.io;
  {
    std::unique_lock g(io.mu);
    if (io.end_reason || io.closed) return SendOutcome{SendOutcome::closed, {}, 0};
    if (io.queued_frames != 0) {
      uint64_t sum = io.queued_bytes > std::numeric_limits<uint64_t>::max() - bytes
                         ? std::numeric_limits<uint64_t>::max()
                         : io.queued_bytes + bytes;
      if (io.queued_frames + count > conn.max_queued_frames || sum > conn.max_queued_bytes) {
        uint64_t qf = io.queued_frames, qb = io.queued_bytes;
        g.unlock();
        kit::warn("tillerd.send_queue_full")
            .kv("endpoint", conn.label)
            .kv("queued_frames", qf)
            .kv("queued_bytes", qb)
            .kv("frames", count)
            .kv("bytes", bytes);
        return SendOutcome{SendOutcome::full, {}, 0};
      }
    }
    if (io.pump_idle && io.outgoing.empty() && io.write_mu.try_lock()) {
      // The pump waits with nothing to do and nobody writes: no hand-off.
      std::unique_lock w(io.write_mu, std::adopt_lock);
      g.unlock();
      OutgoingEntry e{std::move(frames), bytes, std::move(callback), nullptr};
      SendOutcome o = detail::engine_link_write_entry(conn.socket, e, conn.label, false);
      if (o.kind != SendOutcome::ok) {
        // Marked before the socket goes down, so the pump ends the
        // connection for this failure and not for the end of input.
        {
          std::lock_guard f(io.mu);
          io.write_failed = true;
        }
        ::shutdown(conn.socket, SHUT_RDWR);
        io.pump_wake.notify_one();
      }
      writer_complete(e, o);
      return o;
    }
    slot = std::make_shared<ReplySlot>();
    io.queued_frames += count;
    io.queued_bytes += bytes;
    io.outgoing.push_back(OutgoingEntry{std::move(frames), bytes, std::move(callback), slot});
  }
  io.pump_wake.notify_one();
  std::unique_lock g(slot->mu);
  slot->cv.wait(g, [&] { return slot->value.has_value(); });
  return std::move(*slot->value);
}

Failure engine_link_send_error(const SendOutcome& o) {
  switch (o.kind) {
    case SendOutcome::timedOut:
    case SendOutcome::full:
      return link_error("tillerd send timed out");
    case SendOutcome::closed:
      return link_error("tillerd not connected");
    case SendOutcome::failed:
      return link_error("tillerd send", o.failure);
    case SendOutcome::ok:
      break;
  }
  return link_error("tillerd send", "ok");
}

std::optional<Failure> engine_link_writer_send(EngineConnection& conn, std::vector<WsFrame> frames) {
  SendOutcome o = engine_link_writer_enqueue(conn, std::move(frames), nullptr);
  if (o.kind == SendOutcome::ok) return std::nullopt;
  return engine_link_send_error(o);
}

namespace detail {

namespace {

struct WriteFailure {
  bool timed_out = false;
  std::string text;
};

// Hands the whole buffer to the socket; each send is bounded by the
// socket's send time-out.
std::optional<WriteFailure> flush_all(int fd, std::string& buf) {
  size_t at = 0;
  while (at < buf.size()) {
    ssize_t n = ::send(fd, buf.data() + at, buf.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return WriteFailure{false, "Connection reset while sending"};
    if (n < 0) {
      int e = errno;
      buf.clear();
      return WriteFailure{e == EAGAIN || e == EWOULDBLOCK, std::strerror(e)};
    }
    at += static_cast<size_t>(n);
  }
  buf.clear();
  return std::nullopt;
}

uint64_t send_timeout_ms(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return 0;
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

}  // namespace

SendOutcome engine_link_write_entry(int fd, const OutgoingEntry& entry, const std::string& label, bool shut_down) {
  std::string out;
  SendOutcome o{SendOutcome::ok, {}, 0};
  for (const auto& f : entry.frames) {
    ws_client_frame(out, f.binary ? 0x2 : 0x1, f.data);
    if (auto fail = flush_all(fd, out)) {
      out.clear();
      if (shut_down) ::shutdown(fd, SHUT_RDWR);
      if (fail->timed_out) {
        kit::warn("tillerd.write_timeout").kv("endpoint", label).kv("bytes", f.data.size()).kv("budget_ms", send_timeout_ms(fd));
        o.kind = SendOutcome::timedOut;
      } else {
        o.kind = SendOutcome::failed;
        o.failure = fail->text;
      }
      break;
    }
    ++o.frames_written;
  }
  return o;
}

namespace {

bool inbound_room(const EngineConnIo& io) {
  return io.inbound.size() < kInboundMax && io.inbound_bytes < kInboundBytesMax;
}

}  // namespace

void engine_link_ws_pump(std::shared_ptr<EngineConnIo> io_ref, int fd, WsClientDecoder dec, std::string label) {
  EngineConnIo& io = *io_ref;
  // The last decode stopped at the inbound bound (the reader may decode too).
  std::atomic<bool> stalled_for_room{false};
  std::optional<ConnEnd> end;

  // Decodes what the decoder holds while the inbound queue has room.
  auto decode = [&]() -> std::optional<ConnEnd> {
    stalled_for_room = false;
    for (;;) {
      if (!dec.output().empty()) {
        if (auto f = flush_all(fd, dec.output())) {
          ::shutdown(fd, SHUT_RDWR);
          return ConnEnd{ConnEnd::failed, f->text};
        }
      }
      {
        std::lock_guard g(io.mu);
        if (!inbound_room(io)) {
          stalled_for_room = true;
          return std::nullopt;
        }
      }
      auto step = dec.next();
      if (auto* f = std::get_if<WsFrame>(&step)) {
        {
          std::lock_guard g(io.mu);
          io.inbound_bytes += f->data.size();
          io.inbound.push_back(std::move(*f));
        }
        // The reader that decodes here wakes the loop itself when it does
        // not handle the messages on its own thread.
        if (!io.reader_decoding) io.inbound_ready.notify_one();
        continue;
      }
      if (!dec.output().empty()) (void)flush_all(fd, dec.output());
      if (std::holds_alternative<WsClientDecoder::NeedMore>(step)) return std::nullopt;
      if (std::holds_alternative<WsClientDecoder::PeerClose>(step)) return ConnEnd{ConnEnd::peer_close, {}};
      return ConnEnd{ConnEnd::failed, std::get<WsClientDecoder::Failed>(step).error};
    }
  };

  {
    std::lock_guard w(io.write_mu);
    end = decode();
    io.decode_here = [&](std::string_view bytes) {
      dec.feed(bytes);
      return decode();
    };
  }
  while (!end) {
    std::optional<OutgoingEntry> entry;
    std::deque<std::string> chunks;
    bool reader_ended = false, decode_now = false;
    {
      std::unique_lock g(io.mu);
      for (;;) {
        if (io.closed) {
          end = ConnEnd{ConnEnd::closed, {}};
          break;
        }
        if (io.write_failed) {
          end = ConnEnd{ConnEnd::failed, "io"};
          break;
        }
        if (io.decoded_end) {
          end = io.decoded_end;
          break;
        }
        bool room = inbound_room(io);
        bool raw_work = !io.raw_chunks.empty() || (io.read_end != ReadEnd::reading && !dec.told_end());
        decode_now = room && (raw_work || stalled_for_room);
        if (!io.outgoing.empty() || decode_now) break;
        io.pump_idle = true;
        io.pump_wake.wait(g);
        io.pump_idle = false;
      }
    }
    if (end) break;
    // The socket's writer from taking the entry until it is written, and
    // while decoding (see conn_io.h).
    std::unique_lock w(io.write_mu);
    {
      std::unique_lock g(io.mu);
      if (io.write_failed) {
        // A sender's own write failed while this waited for the socket.
        end = ConnEnd{ConnEnd::failed, "io"};
        break;
      }
      if (!io.outgoing.empty()) {
        entry.emplace(std::move(io.outgoing.front()));
        io.outgoing.pop_front();
        io.queued_frames -= entry->frames.size();
        io.queued_bytes -= entry->bytes;
      }
      bool room = inbound_room(io);
      bool raw_work = !io.raw_chunks.empty() || (io.read_end != ReadEnd::reading && !dec.told_end());
      decode_now = room && (raw_work || stalled_for_room);
      if (decode_now) {
        chunks.swap(io.raw_chunks);
        io.raw_bytes = 0;
        reader_ended = io.read_end != ReadEnd::reading;
      }
    }
    if (!chunks.empty()) io.reader_resume.notify_all();

    if (entry) {
      SendOutcome o = engine_link_write_entry(fd, *entry, label, true);
      writer_complete(*entry, o);
      if (o.kind != SendOutcome::ok) {
        end = ConnEnd{ConnEnd::failed, "io"};
        break;
      }
    }
    if (decode_now) {
      for (auto& c : chunks) dec.feed(c);
      chunks.clear();
      if (reader_ended && !dec.told_end()) dec.end_of_input();
      end = decode();
    }
  }

  // Teardown.
  {
    std::lock_guard w(io.write_mu);
    io.decode_here = nullptr;
  }
  std::deque<OutgoingEntry> left;
  {
    std::lock_guard g(io.mu);
    io.end_reason = *end;
    io.queued_frames = io.queued_bytes = 0;
    io.raw_chunks.clear();
    io.raw_bytes = 0;
    left.swap(io.outgoing);
  }
  ::shutdown(fd, SHUT_RDWR);
  io.reader_resume.notify_all();
  io.inbound_ready.notify_all();
  for (auto& e : left) writer_complete(e, SendOutcome{SendOutcome::closed, {}, 0});
  ::close(fd);
}

}  // namespace detail

}  // namespace quorrin::engine_link
