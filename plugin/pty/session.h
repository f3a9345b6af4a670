// A program on a pseudo-terminal of the app and the three threads that
// serve it: the reader turns its output into "pty:data:" events (UTF-8
// decoded with a carry across reads, optionally kept in a bounded replay),
// the waiter reports its end as "pty:exit:" (kept in the replay for a later
// subscriber when one is kept), and the writer feeds it the
// input the page queued. Terminal input is bounded per session; the page
// resends what back-pressure refused.
//
// A `PtySession` (`plugin/pty/session`) is one program on a pty with three
// detached threads: the reader (65536-byte reads through the cursor filter,
// UTF-8 decoded with a carry so a character split across reads arrives whole
// and each invalid sequence is one U+FFFD; emitted while subscribed, or into
// a 128 KiB replay for raw sessions; after a chunk of 4 KiB or more that
// left the buffer unfilled it waits 4 ms before reading again), the waiter
// (the exit code, or null, as "pty:exit:"; it closes the input queue), and
// the writer (one bounded queue of 1 MiB per session; an empty queue takes
// any chunk; refusals are "ptyBackpressure", logged once per backlog). The
// master is non-blocking
// (the reader and the writer wait in `poll`): while nothing is queued and the
// writer holds no chunk, admission writes the chunk in place from the
// caller's thread (`SharedWriter::try_write`, which never waits, also not for
// the writer's lock), so a key wakes no writer thread; what the terminal does
// not take at once is queued behind, and a failed write is stored and
// answered at once ("write to pty: <error>"). The reader and writer share the
// master through one locked writer, so a cursor answer never lands inside a
// chunk's write. `QUORRIN_LOG_PTY` names a file of the raw bytes, created
// 0600 (they hold what was typed, codes included).
//
// Raw sessions (`pty_spawn_raw_session`, for the sign-in, connect and shell
// flows that come with their subsystems) keep a 128 KiB replay from a
// character boundary; `pty_replay_subscribe` sends it as one event and turns
// the replay live under its lock, so a late subscriber gets every byte once,
// in order. Their end is sent only while the replay is live, else kept in it:
// a subscriber that comes after a quick program ended (a connection over a
// master already up) is replayed the output, then the end, once.
//
// Terminals attached over mosh get a `MoshWatch` (`PtyThreads::mosh_watch`,
// made by `mosh_watch_for`): for 45 s the reader looks for "Please verify
// that UDP port" in the output with its escapes stripped (a 27-byte window
// across reads) and the waiter treats a failed end as the mosh client giving
// up; either hands the agent to `host_mosh_watchdog` once (the host's
// `moshReachable` stored false, the session evicted and closed,
// "pty:mosh-fallback:<agent>" to the page) and the page hears no exit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/shown.h"
#include "platform/pty.h"

namespace quorrin::pty {

inline constexpr size_t kInputLimit = 1048576;
inline constexpr size_t kReplayCap = 131072;
inline constexpr size_t kReplayChunk = 4096;
inline constexpr size_t kReadBuffer = 65536;
// Under bulk output (a chunk of at least kBulkChunk, more than one read of
// the terminal) the reader lets kBulkGap pass before it reads again, so a
// program that redraws its screen (tmux drawing a pane narrower than its
// window) draws it once for what came meanwhile instead of once per read:
// screens drawn faster than the page paints are never seen. A key's echo
// is small and goes at once, and a chunk that filled the reader's buffer
// is followed by the next read at once, so the gap never caps a stream.
inline constexpr size_t kBulkChunk = 4096;
inline constexpr std::chrono::milliseconds kBulkGap{4};

// How the session's threads reach the page; a failed data emit ends the
// reader.
struct PtyEmitter {
  std::function<std::expected<void, std::string>(std::string_view name, std::string_view chunk)> data;
  std::function<std::expected<void, std::string>(std::string_view name, std::optional<int32_t> code)> exit;
};

class SharedWriter;

struct PtyInputQueue {
  explicit PtyInputQueue(std::string session_key, size_t limit_bytes = kInputLimit)
      : session(std::move(session_key)), limit(limit_bytes) {}
  const std::string session;
  std::mutex mu;
  std::deque<std::string> chunks;
  std::optional<std::string> error;
  size_t queued_bytes = 0;
  bool closed = false;
  bool backpressure_logged = false;
  const size_t limit;
  std::condition_variable wakeup;
  // The terminal itself, on a non-blocking master: while nothing waits and
  // the writer holds no chunk, admission writes the bytes in place (a key
  // then wakes no thread); what the terminal does not take at once goes to
  // the writer behind it. Unset: every chunk goes through the writer.
  std::shared_ptr<SharedWriter> direct;
  bool writing = false;  // the writer thread is writing a chunk it took
};

enum class Admit : uint8_t { Queued, Empty, StoredError, Closed, Backpressure };
struct AdmitResult {
  Admit outcome;
  std::string error;  // the stored write error
};
// Admission of one chunk: a stored error, then a closed queue refuse it; an
// empty chunk does nothing; with nothing waiting it is written in place when
// the queue has a direct writer (a failed write is stored and returned as
// the stored error); a chunk fits when nothing waits or the sum stays within
// the limit; else back-pressure, logged once per backlog.
AdmitResult pty_input_admit(PtyInputQueue& q, std::string_view bytes);
// Closes the queue: pending input dropped, the writer woken to end.
void pty_input_discard(PtyInputQueue& q);

struct PtyReplay {
  std::mutex mu;
  std::deque<std::string> chunks;
  size_t front_offset = 0;
  size_t total_bytes = 0;
  size_t cap_bytes = kReplayCap;
  bool live = false;
  // The program's end once the waiter saw it: reported live only while a
  // page is subscribed, else kept for the next subscriber's replay.
  std::optional<std::optional<int32_t>> exited;
  // Appends, trims to the cap from the front on a character boundary.
  void append(std::string_view text);
  // The retained text, oldest first.
  std::string joined() const;
};

// One write through the shared master: the writer thread and the cursor
// answers take its lock per call.
class SharedWriter {
 public:
  explicit SharedWriter(int fd) : fd_(fd) {}
  // Writes all of `bytes` (partial writes repeated, EINTR retried, a
  // non-blocking terminal that is full waited on).
  std::expected<void, std::error_code> write_all(std::string_view bytes);
  // What one write takes of `bytes` without waiting, on a non-blocking
  // terminal: 0 when it is full or another write holds it.
  std::expected<size_t, std::error_code> try_write(std::string_view bytes);

 private:
  std::mutex mu_;
  int fd_;
};

// Removes cursor-position queries (ESC [ 6 n) from the output and answers
// each with ESC [ 1 ; 1 R through the shared writer, as a pseudo-console
// expects of its host. Reads in 4096-byte steps; a query split across reads
// is kept in a carry of at most 3 bytes.
class CursorFilter {
 public:
  CursorFilter(int fd, std::shared_ptr<SharedWriter> w) : fd_(fd), writer_(std::move(w)) {}
  // Like read(2): bytes copied, 0 at the end of the stream, -1 on error.
  ssize_t read(char* buf, size_t len);
  // The filtering step alone (for a read of `data`); returns the number of
  // queries found and leaves the unscanned tail in the carry.
  size_t filter(std::string_view data, std::string& out);
  std::string& carry() { return carry_; }

 private:
  // One read(2) of the terminal, filtered into pending_: what read returned.
  ssize_t read_once();
  int fd_;
  std::shared_ptr<SharedWriter> writer_;
  std::string carry_;
  std::string pending_;
  std::optional<ssize_t> held_end_;  // an end or error seen after bytes
};

// Decodes `bytes` after the carry: valid text out, an incomplete sequence at
// the end kept in the carry, each invalid sequence one U+FFFD.
std::string utf8_decode_carry(std::string_view bytes, std::string& carry);
// The text without CSI, OSC and other escape sequences.
inline std::string strip_terminal_escapes(std::string_view text) { return text::terminal_escapes_strip(text); }

// A terminal attached over mosh, watched for its first 45 seconds: a client
// that prints mosh's UDP give-up line, or ends with a failure, trips the
// watch once (reason "udp-giveup" or "early-exit"), and the session then
// sends no exit event of its own.
inline constexpr std::string_view kMoshGiveUp = "Please verify that UDP port";
inline constexpr std::chrono::seconds kMoshWatchWindow{45};
struct MoshWatch {
  std::string agent_id;
  std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> fired{false};
  // Set when the terminal is closed on purpose: no longer watched, its end
  // reported as any terminal's.
  std::atomic<bool> disarmed{false};
  std::function<void(std::string_view reason)> trip;
  bool armed() const { return !fired.load() && !disarmed.load() && std::chrono::steady_clock::now() < deadline; }
  // The first call runs `trip`; later ones return at once.
  void fire(std::string_view reason) {
    if (disarmed.load() || fired.exchange(true)) return;
    if (trip) trip(reason);
  }
};
// Feeds one decoded chunk to the give-up window (the last 27 bytes of the
// stripped output, so the phrase split across reads is still seen); true
// when the phrase showed.
bool mosh_giveup_scan(std::string& window, std::string_view text);

struct PtySession {
  std::function<void()> killer;
  std::string key;
  std::optional<uint32_t> mosh_client_pid;
  std::shared_ptr<PtyInputQueue> input;
  std::shared_ptr<std::atomic<bool>> subscribed = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::mutex master_mu;
  std::shared_ptr<platform::PtyPair> master;
  std::shared_ptr<PtyReplay> replay;
  pid_t child_pid = -1;
  std::shared_ptr<MoshWatch> mosh_watch;
};

// Resizes the session's terminal ("resize pty: <cause>").
std::expected<void, std::string> pty_session_resize(PtySession& s, uint16_t rows, uint16_t cols);
// Clears the subscription, closes the input and kills the program.
void pty_session_close(PtySession& s);

// What a constructor hands the threads.
struct PtyThreads {
  std::shared_ptr<MoshWatch> mosh_watch;
  std::string reader_name = "vuvudazid-pty-reader";
  std::string wait_name = "vuvudazid-pty-wait";
  std::string reader_context = "spawn pty reader thread";
  std::string wait_context = "spawn pty wait thread";
  // Called once with the first decoded output (the spawn timeline's mark).
  std::function<void()> first_output;
};

// Starts the reader, the waiter and the writer of a spawned program; the
// session is complete after it. `data_event` and `exit_event` are the full
// event names.
std::expected<std::shared_ptr<PtySession>, std::string> pty_session_start(
    std::string key, std::shared_ptr<platform::PtyPair> pair, std::shared_ptr<platform::PtyChild> child,
    std::string data_event, std::string exit_event, PtyEmitter emit, bool with_replay, PtyThreads threads = {});

// A program for a sign-in, connect or shell flow: output kept in a 128 KiB
// replay until a page subscribes; events named after `key`.
std::expected<std::shared_ptr<PtySession>, std::string> pty_spawn_raw_session(std::string key,
                                                                              platform::PtySpawn spawn, uint16_t rows,
                                                                              uint16_t cols, PtyEmitter emit);
// A subscriber's start: the retained text as one event, then the end when
// the program has ended, then live output, under the replay's lock so
// nothing is lost or repeated between them.
void pty_replay_subscribe(PtySession& s, const PtyEmitter& emit);
void pty_replay_unsubscribe(PtySession& s);

}  // namespace quorrin::pty
