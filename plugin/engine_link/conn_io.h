// The state one engine connection's threads share: the reader moves raw
// bytes in, the pump (the frame decoder) turns them into messages for the
// I/O loop and writes the outgoing queue. A sender that finds the pump
// waiting with nothing to do (so nothing queued) and the socket free
// writes its frames itself, sparing the pump's wake-up (a completion
// called there never sends); `write_mu` makes one writer at a time, and the pump holds it
// from taking an entry until it is written, and while it decodes, so a
// sender's completion runs before any answer to what it sent is decoded.
// Likewise the reader decodes what it read itself when the pump is idle.
//
// Bounds that keep every buffer finite: the reader stops receiving while
// kRawPause bytes wait; the pump decodes only while the inbound queue holds
// fewer than kInboundMax messages and kInboundBytesMax bytes; the writer
// refuses an entry that would take a non-empty queue past the connection's
// frame or byte bound.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "plugin/engine_link/errors.h"

namespace quorrin::engine_link {

inline constexpr size_t kReadChunk = 65536;
inline constexpr uint64_t kRawPause = 1048576;
inline constexpr uint64_t kInboundMax = 4096;
// At most this many decoded messages are handled on the reader's thread.
inline constexpr size_t kReaderDispatchMost = 8;
inline constexpr uint64_t kInboundBytesMax = 16777216;
inline constexpr uint64_t kMaxQueuedFrames = 1024;
inline constexpr uint64_t kMaxQueuedBytes = 69206016;

struct WsFrame {
  bool binary = false;
  std::string data;
};

// How a send ended.
struct SendOutcome {
  enum Kind : uint8_t { ok, timedOut, full, closed, failed } kind = ok;
  std::string failure;  // failed: the failure's text
  uint64_t frames_written = 0;
};

// A one-time answer: one thread fills it, another waits for it.
struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SendOutcome> value;
};
void reply_slot_set(ReplySlot& slot, SendOutcome v);

struct OutgoingEntry {
  std::vector<WsFrame> frames;
  uint64_t bytes = 0;
  std::function<void(const SendOutcome&)> callback;  // called once, by whoever wrote the entry
  std::shared_ptr<ReplySlot> reply;
};

struct ConnEnd {
  enum Kind : uint8_t { closed, peer_close, failed } kind = closed;
  std::string error;  // failed
};

enum class ReadEnd : uint8_t { reading, clean, error };

struct EngineConnIo {
  std::mutex write_mu;  // taken before `mu`, never after it (and after `dispatch_mu`)
  std::mutex mu;
  std::condition_variable pump_wake, reader_resume, inbound_ready;

  std::optional<ConnEnd> end_reason;
  std::deque<OutgoingEntry> outgoing;
  std::deque<std::string> raw_chunks;
  std::deque<WsFrame> inbound;
  uint64_t queued_frames = 0, queued_bytes = 0, raw_bytes = 0, inbound_bytes = 0;
  bool closed = false;
  bool write_failed = false;  // a sender's own write failed: the pump ends the connection
  bool pump_idle = false;     // the pump waits for work
  // Set while the pump runs (under `write_mu`): feeds bytes to the pump's
  // decoder and decodes them. The reader calls it itself, under
  // `write_mu`, when the pump is idle and no earlier bytes wait for it,
  // sparing the pump's wake-up.
  std::function<std::optional<ConnEnd>(std::string_view)> decode_here;
  bool reader_decoding = false;        // under `write_mu`: the reader runs `decode_here`
  std::optional<ConnEnd> decoded_end;  // how a decode on the reader ended the connection
  // Held by whoever handles inbound messages (the I/O loop, or the reader
  // while the loop waits), so they are handled one at a time and in order;
  // taken before `write_mu`. `dispatch_here`, set while the I/O loop runs,
  // handles every queued message: the reader calls it under `dispatch_mu`
  // when it finds the loop waiting and only a few messages queued, sparing
  // the loop's wake-up on the way to a reply.
  std::mutex dispatch_mu;
  std::function<void()> dispatch_here;
  ReadEnd read_end = ReadEnd::reading;
  int read_errno = 0;
};

// Sets `closed`, shuts the socket down both ways and wakes every waiter.
// Harmless when repeated.
void engine_conn_close(EngineConnIo& io, int socket_fd);

// One live connection, shared by the client that holds it and every sender
// holding a share for one send; the last holder closes it.
struct EngineConnection {
  EngineConnection(std::string l, std::shared_ptr<EngineConnIo> i, int fd)
      : label(std::move(l)), io(std::move(i)), socket(fd) {}
  ~EngineConnection();
  EngineConnection(const EngineConnection&) = delete;
  EngineConnection& operator=(const EngineConnection&) = delete;

  const std::string label;
  const std::shared_ptr<EngineConnIo> io;
  const int socket;
  uint64_t max_queued_frames = kMaxQueuedFrames;
  uint64_t max_queued_bytes = kMaxQueuedBytes;
};

// The writer queue. Writes the frames on the calling thread when nothing is
// queued and no write is under way, else blocks until the pump completes
// the entry; returns at once with `full` or `closed`.
SendOutcome engine_link_writer_enqueue(EngineConnection& conn, std::vector<WsFrame> frames,
                                       std::function<void(const SendOutcome&)> callback);
Failure engine_link_send_error(const SendOutcome& o);
std::optional<Failure> engine_link_writer_send(EngineConnection& conn, std::vector<WsFrame> frames);

}  // namespace quorrin::engine_link
