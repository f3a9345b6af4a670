/*
 * Runs a program on a pseudo-terminal with three detached threads that share state through
 * reference-counted objects instead of being joined. Output passes from the terminal through the
 * cursor filter and the UTF-8 decoder, then into the replay or straight to the emitter. Input
 * passes through admission, which either writes it in place or queues it for the writer thread.
 * When the program ends, the waiter closes the input queue, gives the reader a bounded time to
 * deliver its last output, and then reports the exit. Whatever the thread lambdas copy must be set
 * on the session before the threads start.
 */
#include "plugin/pty/session.h"

#include <condition_variable>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "kit/env.h"
#include "kit/log.h"
#include "kit/spawn_gate.h"

namespace quorrin::pty {

namespace {

constexpr std::string_view kQuery = "\x1b[6n";
constexpr std::string_view kAnswer = "\x1b[1;1R";

// Returns nothing on success and "context: cause" when the system refuses a thread. The thread is
// detached, so `body` must own what it uses; the callers below capture shared pointers and values
// for that reason.
std::optional<std::string> start_thread(const std::string& name, const std::string& context, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      // Linux takes at most 15 characters here and fails on a longer name, leaving it unset.
      // "vuvudazid-pty-reader" therefore shows as "vuvudazid-pty-r", and the waiter and the writer
      // both show as "vuvudazid-pty-w".
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return context + ": " + e.what();
  }
  return std::nullopt;
}

// The length of the well-formed UTF-8 sequence at the front, 0 for an
// ill-formed one, or -1 when the bytes end inside a sequence that could
// still be well-formed.
int utf8_seq(std::string_view s, size_t& bad_len) {
  // Reads through `unsigned char`, because a plain `char` may be signed and bytes from 0x80 up
  // would then compare as negative. The caller must pass at least one byte.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  bad_len = 1;
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The narrowed second-byte ranges refuse overlong forms (E0, F0), surrogates (ED) and values
    // above U+10FFFF (F4). ED A0 80 fails at its second byte with `bad_len` 1, and the two bytes
    // left are then ill-formed on their own, so it decodes to three U+FFFD.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    if (i >= s.size()) return -1;
    unsigned char x = b(i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      // Only the bytes that fitted are skipped, so the offending byte is looked at again as a
      // possible start. E2 82 41 gives `bad_len` 2: one U+FFFD, then "A".
      bad_len = i;
      return 0;
    }
  }
  return static_cast<int>(n);
}

}  // namespace

std::string utf8_decode_carry(std::string_view bytes, std::string& carry) {
  std::string data;
  std::string_view in = bytes;
  if (!carry.empty()) {
    // The carried bytes go in front of the new ones in a buffer of their own, and `in` then views
    // that buffer. Without a carry the caller's bytes are scanned with no copy.
    data = std::move(carry);
    data.append(bytes);
    in = data;
  }
  carry.clear();
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // Runs of ASCII go across whole.
    size_t j = i;
    while (j < in.size() && static_cast<unsigned char>(in[j]) < 0x80) ++j;
    if (j > i) {
      out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    size_t bad = 1;
    int n = utf8_seq(in.substr(i), bad);
    if (n > 0) {
      out.append(in.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else if (n < 0) {
      // At most three bytes can wait here, since a sequence has at most four. E2 82 at the end of
      // one read is held, and AC at the start of the next completes the character.
      carry.assign(in.substr(i));
      break;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

// The queue's lock is held across the in-place write, so two callers cannot interleave their
// bytes. That is bearable because `try_write` does not wait.
AdmitResult pty_input_admit(PtyInputQueue& q, std::string_view bytes) {
  std::unique_lock lk(q.mu);
  if (q.error) return {Admit::StoredError, *q.error};
  if (q.closed) return {Admit::Closed, {}};
  if (bytes.empty()) return {Admit::Empty, {}};
  // All three conditions keep the input in order: bytes written in place while older ones are
  // queued, or are in the writer's hands, would overtake them.
  if (q.direct && q.queued_bytes == 0 && !q.writing) {
    auto took = q.direct->try_write(bytes);
    if (!took) {
      std::string text = took.error().message();
      kit::warn("pty.input_write_failed").kv("session", q.session).kv("error", text);
      q.error = text;
      // Closing along with the stored error ends the writer thread; later callers still get the
      // error, because it is tested before `closed`.
      q.closed = true;
      lk.unlock();
      q.wakeup.notify_all();
      return {Admit::StoredError, text};
    }
    // A partial write leaves the rest for the queue: of 10 bytes with 4 taken, 6 are queued.
    // `queued_bytes` is 0 on this path, so the test below admits the rest whatever its size, and a
    // chunk already partly written is never refused.
    bytes.remove_prefix(*took);
    if (bytes.empty()) return {Admit::Queued, {}};
  }
  size_t sum = q.queued_bytes + bytes.size();
  // A sum that wraps around is pinned to the maximum, so it cannot pass as a small one.
  if (sum < q.queued_bytes) sum = SIZE_MAX;
  // The first half lets a chunk larger than the whole limit through when nothing waits. A 2 MiB
  // paste is taken by an empty queue, and a further byte is then refused until the writer has
  // picked the paste up.
  if (q.queued_bytes == 0 || sum <= q.limit) {
    q.chunks.emplace_back(bytes);
    q.queued_bytes += bytes.size();
    lk.unlock();
    q.wakeup.notify_one();
    return {Admit::Queued, {}};
  }
  if (!q.backpressure_logged) {
    // The writer clears this flag when it takes the last queued chunk, so the next backlog is
    // logged again.
    q.backpressure_logged = true;
    kit::warn("pty.input_backpressure").kv("session", q.session).kv("queued_bytes", q.queued_bytes).kv("limit", q.limit);
  }
  return {Admit::Backpressure, {}};
}

void pty_input_discard(PtyInputQueue& q) {
  size_t chunks = 0, bytes = 0;
  {
    std::lock_guard lk(q.mu);
    // The closing, the waiter and a failed writer can each call this; the first call drops and
    // counts the chunks and the others do nothing.
    if (q.closed) return;
    q.closed = true;
    chunks = q.chunks.size();
    bytes = q.queued_bytes;
    q.chunks.clear();
    q.queued_bytes = 0;
  }
  q.wakeup.notify_all();
  if (chunks > 0)
    kit::info("pty.input_discarded")
        .kv("session", q.session)
        .kv("chunks", static_cast<uint64_t>(chunks))
        .kv("bytes", static_cast<uint64_t>(bytes));
}

// The caller holds `mu`; the method does not lock. Small texts are joined onto the last chunk
// until it reaches kReplayChunk, so a chunk can end up longer than that by the last text added.
void PtyReplay::append(std::string_view text) {
  if (!chunks.empty() && chunks.back().size() < kReplayChunk)
    chunks.back().append(text);
  else
    chunks.emplace_back(text);
  total_bytes += text.size();
  if (total_bytes <= cap_bytes) return;
  size_t excess = total_bytes - cap_bytes;
  while (excess > 0 && !chunks.empty()) {
    // `front_offset` marks bytes of the first chunk that are already dropped, which avoids
    // shifting the string. With 8 bytes too many, a front chunk of 4100 at offset 4096 has 4 left:
    // it is popped, and the next chunk starts at offset 4.
    size_t remaining = chunks.front().size() - front_offset;
    if (excess >= remaining) {
      chunks.pop_front();
      front_offset = 0;
      total_bytes -= remaining;
      excess -= remaining;
    } else {
      front_offset += excess;
      total_bytes -= excess;
      excess = 0;
    }
  }
  // Never start inside a character.
  while (!chunks.empty()) {
    const std::string& f = chunks.front();
    // Continuation bytes at the new front belong to a character whose start was cut off. If E2 of
    // E2 82 AC was trimmed, 82 and AC go too and the total falls by two more.
    while (front_offset < f.size() && (static_cast<unsigned char>(f[front_offset]) & 0xC0) == 0x80) {
      ++front_offset;
      --total_bytes;
    }
    if (front_offset < f.size()) break;
    chunks.pop_front();
    front_offset = 0;
  }
}

std::string PtyReplay::joined() const {
  std::string out;
  out.reserve(total_bytes);
  bool first = true;
  for (const auto& c : chunks) {
    // The offset applies to the front chunk alone; later chunks are whole. As with `append`, the
    // caller holds the lock.
    out.append(first ? std::string_view(c).substr(front_offset) : std::string_view(c));
    first = false;
  }
  return out;
}

std::expected<void, std::error_code> SharedWriter::write_all(std::string_view bytes) {
  // Held until the last byte is out, including while waiting for room. A `try_write` in that time
  // gets 0, and its bytes go to the queue.
  std::lock_guard lk(mu_);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    // Without this, a write that takes nothing would repeat forever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<size_t, std::error_code> SharedWriter::try_write(std::string_view bytes) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return 0;
  for (;;) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    // Reported as an error so that 0 for non-empty input keeps one meaning: nothing was taken now,
    // queue it.
    if (n == 0 && !bytes.empty()) return std::unexpected(std::make_error_code(std::errc::io_error));
    return static_cast<size_t>(n);
  }
}

size_t CursorFilter::filter(std::string_view fresh, std::string& out) {
  std::string data = std::move(carry_);
  carry_.clear();
  data.append(fresh);
  size_t queries = 0;
  size_t i = 0;
  while (i < data.size()) {
    // Everything up to the next ESC is plain output.
    const void* esc = std::memchr(data.data() + i, 0x1b, data.size() - i);
    size_t stop = esc ? static_cast<size_t>(static_cast<const char*>(esc) - data.data()) : data.size();
    if (stop > i) {
      out.append(data, i, stop - i);
      i = stop;
      continue;
    }
    size_t left = data.size() - i;
    // Four bytes are needed to decide. "ab" ESC "[" puts out "ab" and carries ESC "["; when "6n"
    // opens the next read, the joined bytes count as one query and none of them reach the output.
    if (left >= 4 && std::string_view(data).substr(i, 4) == kQuery) {
      i += 4;
      ++queries;
    } else if (left < 4 && kQuery.starts_with(std::string_view(data).substr(i))) {
      carry_.assign(data, i);
      break;
    } else {
      // Just the ESC is passed on and scanning resumes at the byte after it, so in ESC ESC [ 6 n
      // the query behind the first ESC is still found.
      out.push_back(data[i]);
      ++i;
    }
  }
  return queries;
}

ssize_t CursorFilter::read_once() {
  char local[4096];
  ssize_t n;
  for (;;) {
    n = ::read(fd_, local, sizeof local);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    // A terminal made non-blocking for its direct writes: wait for output.
    pollfd p{fd_, POLLIN, 0};
    (void)::poll(&p, 1, -1);
  }
  // The result is the raw count from read(2), so a positive value can go with an empty `pending_`
  // when the read held nothing but a query or the start of one.
  if (n <= 0) return n;
  size_t queries = filter(std::string_view(local, static_cast<size_t>(n)), pending_);
  for (size_t q = 0; q < queries; ++q)
    if (!writer_->write_all(kAnswer)) break;
  if (queries > 0) kit::debug("pty.conpty_cursor_answered").kv("count", queries);
  return n;
}

ssize_t CursorFilter::read(char* buf, size_t len) {
  // Loops because a read may leave nothing to hand on, and returning 0 then would look like the
  // end of the stream.
  while (pending_.empty()) {
    ssize_t n = held_end_ ? *held_end_ : read_once();
    held_end_.reset();
    if (n < 0) return -1;
    if (n == 0) {
      // At the end of the stream a held start of a query can no longer be completed, so it is
      // handed out as ordinary output, and the end is left for the next call.
      pending_ = std::move(carry_);
      carry_.clear();
      if (!pending_.empty()) break;
      return 0;
    }
  }
  // A terminal gives at most a page a read: under a flood, what is already
  // waiting is taken in the same call (up to the caller's buffer) and goes
  // on as one chunk instead of one per page. A lone key finds nothing more
  // and goes at once. An end met here is kept for the next call.
  while (!held_end_ && pending_.size() < len) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) break;
    if (ssize_t n = read_once(); n <= 0) held_end_ = n < 0 ? -1 : 0;
  }
  size_t take = std::min(len, pending_.size());
  std::memcpy(buf, pending_.data(), take);
  // What exceeds the caller's buffer stays for the next call. With 65535 bytes pending and 65536
  // asked for, one more read of 4096 is taken, and 4095 remain.
  pending_.erase(0, take);
  return static_cast<ssize_t>(take);
}

std::expected<void, std::string> pty_session_resize(PtySession& s, uint16_t rows, uint16_t cols) {
  std::lock_guard lk(s.master_mu);
  if (!s.master) return std::unexpected("resize pty: no terminal");
  auto r = s.master->resize({rows, cols, 0, 0});
  if (!r) return std::unexpected("resize pty: " + r.error().message());
  return {};
}

void pty_session_close(PtySession& s) {
  // A terminal closed on purpose is no mosh failure: its watch stands down
  // before the client is killed.
  if (s.mosh_watch) s.mosh_watch->disarmed.store(true);
  // This silences the reader of a session without a replay. With a replay, the replay's `live`
  // flag decides instead, and closing leaves that flag alone.
  s.subscribed->store(false);
  if (s.input) pty_input_discard(*s.input);
  if (s.killer) s.killer();
}

namespace {

// `SharedWriter` holds a bare descriptor number, so the thread keeps a reference to the pair for
// as long as it may write.
void pty_writer_run(std::shared_ptr<PtyInputQueue> q, std::shared_ptr<SharedWriter> w,
                    std::shared_ptr<platform::PtyPair> keep) {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lk(q->mu);
      q->wakeup.wait(lk, [&] { return q->closed || !q->chunks.empty(); });
      // Tested before any chunk is taken, so once the queue is closed no further chunk is started.
      if (q->closed) return;
      chunk = std::move(q->chunks.front());
      q->chunks.pop_front();
      // A chunk stops counting against the limit when it is taken, not when it is written;
      // `writing` covers the time in between.
      q->queued_bytes -= chunk.size();
      if (q->queued_bytes == 0) q->backpressure_logged = false;
      // Admission writes nothing in place while this chunk is on its way.
      q->writing = true;
    }
    auto r = w->write_all(chunk);
    {
      std::lock_guard lk(q->mu);
      q->writing = false;
    }
    if (!r) {
      std::string text = r.error().message();
      kit::warn("pty.input_write_failed").kv("session", q->session).kv("error", text);
      {
        std::lock_guard lk(q->mu);
        // Stored before the queue is closed, so a caller refused because of this failure learns
        // the cause and not merely that the queue is closed.
        q->error = text;
      }
      pty_input_discard(*q);
      return;
    }
  }
  (void)keep;
}

// Set when the reader has emitted its last chunk, so the exit event never
// overtakes the program's last output (a client's closing sequence, say).
struct ReaderDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void set() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
  // Bounded: a grandchild that keeps the terminal open keeps the reader
  // reading after the program itself has ended.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    // The predicate makes a `set` that came before this wait count, so a reader that has already
    // finished costs no delay.
    cv.wait_for(lk, limit, [&] { return done; });
  }
};
constexpr std::chrono::milliseconds kReaderDrainWait{2000};

// Runs until the terminal ends, a read fails or the page refuses a data event. It owns `fd` and
// closes it on the way out.
void pty_reader_run(int fd, std::shared_ptr<SharedWriter> w, std::shared_ptr<platform::PtyPair> keep,
                    std::string event, PtyEmitter emit, std::shared_ptr<std::atomic<bool>> subscribed,
                    std::shared_ptr<PtyReplay> replay, std::function<void()> first_output,
                    std::optional<std::string> path, std::shared_ptr<ReaderDone> reader_done,
                    std::shared_ptr<MoshWatch> watch) {
  std::string giveup_window;
  std::vector<char> buf(kReadBuffer);
  std::string carry;
  int log_fd = -1;
  if (path && !path->empty()) {
    // Raw terminal bytes hold whatever was typed or shown, sign-in codes
    // too: the file is the user's alone.
    log_fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log_fd >= 0)
      log::Line(log::Level::debug, "logging", log::Unfiltered{}).text(" raw PTY bytes to " + *path);
    else
      kit::warn(kit::kit_env_name("LOG_PTY") + "=" + *path).text(" could not be opened: " + std::string(std::strerror(errno)));
  }
  CursorFilter in(fd, std::move(w));
  for (;;) {
    ssize_t n = in.read(buf.data(), buf.size());
    if (n <= 0) break;
    // These bytes have passed the cursor filter but not the decoder: cursor queries are missing
    // from the log, while ill-formed UTF-8 is there unchanged.
    if (log_fd >= 0) (void)!::write(log_fd, buf.data(), static_cast<size_t>(n));
    std::string text = utf8_decode_carry(std::string_view(buf.data(), static_cast<size_t>(n)), carry);
    // Happens when a read held nothing but the beginning of a character, which now waits in the
    // carry.
    if (text.empty()) continue;
    if (first_output) {
      first_output();
      first_output = nullptr;
    }
    if (watch && watch->armed() && mosh_giveup_scan(giveup_window, text)) watch->fire("udp-giveup");
    bool ok = true;
    if (replay) {
      // Storing and sending under one lock keeps a subscriber from slipping in between, which
      // would lose this text or send it twice. The emitter runs with the lock held, so it must not
      // call the subscribe functions of the same session.
      std::lock_guard lk(replay->mu);
      replay->append(text);
      if (replay->live) ok = emit.data(event, text).has_value();
    } else if (subscribed->load()) {
      ok = emit.data(event, text).has_value();
    }
    if (!ok) break;
    // A bulk read that left the buffer room waits a moment, so tmux draws
    // once for what comes meanwhile; one that filled it left more waiting
    // and is read again at once.
    if (static_cast<size_t>(n) >= kBulkChunk && static_cast<size_t>(n) < buf.size()) std::this_thread::sleep_for(kBulkGap);
  }
  if (log_fd >= 0) ::close(log_fd);
  ::close(fd);
  (void)keep;
  reader_done->set();
}

void pty_wait_run(std::shared_ptr<platform::PtyChild> child, std::string event, PtyEmitter emit,
                  std::shared_ptr<std::atomic<bool>> alive, std::shared_ptr<PtyInputQueue> input,
                  std::shared_ptr<ReaderDone> reader_done, std::shared_ptr<MoshWatch> watch,
                  std::shared_ptr<PtyReplay> replay) {
  auto r = child->wait();
  std::optional<int32_t> code;
  // A failed wait or a negative status becomes an empty code, which the page receives as an end
  // without a number.
  if (r && static_cast<int32_t>(*r) >= 0) code = static_cast<int32_t>(*r);
  alive->store(false);
  // Input is closed before the wait for the reader, so keys typed during those up to two seconds
  // are refused at once instead of piling up for a dead program.
  pty_input_discard(*input);
  reader_done->wait(kReaderDrainWait);
  if (watch) {
    // A mosh client that failed early is the watchdog's to report: the page
    // hears of the fallback, not of an ended terminal.
    if (watch->fired.load()) return;
    // An empty code differs from 0 too, so an end whose status is unknown counts as a failure. A
    // clean exit with 0 falls through and is reported like any other.
    if (watch->armed() && code != std::optional<int32_t>(0)) {
      watch->fire("early-exit");
      return;
    }
  }
  if (replay) {
    // A page that subscribes after a quick program has ended still hears
    // of the end, after the output it is replayed.
    std::lock_guard lk(replay->mu);
    // The outer optional says that the program has ended, the inner one whether its code is known;
    // an end without a code is thus still replayed.
    replay->exited = code;
    if (replay->live) (void)emit.exit(event, code);
    return;
  }
  (void)emit.exit(event, code);
}

}  // namespace

bool mosh_giveup_scan(std::string& window, std::string_view text) {
  std::string stripped = strip_terminal_escapes(text);
  if (stripped.find(kMoshGiveUp) != std::string::npos) {
    window.clear();
    return true;
  }
  // Catches a phrase split between reads: "Please verify " stays in the window after the first
  // chunk, and "that UDP port" from the second completes it.
  window += stripped;
  if (window.find(kMoshGiveUp) != std::string::npos) {
    window.clear();
    return true;
  }
  constexpr size_t keep = kMoshGiveUp.size();
  if (window.size() > keep) {
    // A window of 40 bytes is cut at 13 to leave 27. The cut then moves forward past continuation
    // bytes, so slightly fewer may stay.
    size_t cut = window.size() - keep;
    while (cut < window.size() && (static_cast<unsigned char>(window[cut]) & 0xC0) == 0x80) ++cut;
    window.erase(0, cut);
  }
  return false;
}

std::expected<std::shared_ptr<PtySession>, std::string> pty_session_start(
    std::string key, std::shared_ptr<platform::PtyPair> pair, std::shared_ptr<platform::PtyChild> child,
    std::string data_event, std::string exit_event, PtyEmitter emit, bool with_replay, PtyThreads threads) {
  auto reader_fd = pair->clone_reader();
  if (!reader_fd) {
    child->kill();
    return std::unexpected("clone pty reader: " + reader_fd.error().message());
  }
  auto writer = std::make_shared<SharedWriter>(pair->master_fd());
  auto s = std::make_shared<PtySession>();
  s->key = key;
  s->child_pid = child->pid();
  // The lambda shares ownership of the child, so the session can kill it however long the waiter
  // thread has been gone.
  s->killer = [child] { child->kill(); };
  s->input = std::make_shared<PtyInputQueue>(key);
  // Non-blocking, so a key can be written in place from the caller's thread
  // without ever waiting on a full terminal; the reader and the writer wait
  // in poll instead.
  if (int fl = ::fcntl(pair->master_fd(), F_GETFL); fl >= 0 && ::fcntl(pair->master_fd(), F_SETFL, fl | O_NONBLOCK) == 0)
    s->input->direct = writer;
  s->master = pair;
  s->mosh_watch = threads.mosh_watch;
  // Created before the threads start, because their lambdas copy this pointer; one set later would
  // not reach them.
  if (with_replay) s->replay = std::make_shared<PtyReplay>();
  auto reader_done = std::make_shared<ReaderDone>();
  if (auto e = start_thread(threads.reader_name, threads.reader_context,
                            [fd = *reader_fd, writer, pair, data_event, emit, sub = s->subscribed, rp = s->replay,
                             fo = threads.first_output, log = kit::kit_env_var_os("LOG_PTY"), reader_done,
                             mw = threads.mosh_watch] {
                              pty_reader_run(fd, writer, pair, data_event, emit, sub, rp, fo, log, reader_done, mw);
                            })) {
    ::close(*reader_fd);
    child->kill();
    return std::unexpected(*e);
  }
  if (auto e = start_thread(threads.wait_name, threads.wait_context,
                            [child, exit_event, emit, alive = s->alive, q = s->input, reader_done,
                             mw = threads.mosh_watch, rp = s->replay] {
                              pty_wait_run(child, exit_event, emit, alive, q, reader_done, mw, rp);
                            })) {
    // The reader is already running and owns its descriptor, so nothing is closed here by hand;
    // killing the program is what lets that thread come to its end.
    pty_session_close(*s);
    return std::unexpected(*e);
  }
  if (auto e = start_thread("vuvudazid-pty-writer", "spawn pty writer thread",
                            [q = s->input, writer, pair] { pty_writer_run(q, writer, pair); })) {
    pty_session_close(*s);
    return std::unexpected(*e);
  }
  return s;
}

std::expected<std::shared_ptr<PtySession>, std::string> pty_spawn_raw_session(std::string key,
                                                                              platform::PtySpawn spawn, uint16_t rows,
                                                                              uint16_t cols, PtyEmitter emit) {
  auto pair = platform::PtyPair::open({rows, cols, 0, 0});
  if (!pair) return std::unexpected("open pty pair: " + pair.error().message());
  auto shared = std::make_shared<platform::PtyPair>(std::move(*pair));
  spawn.env_set.emplace_back("TERM", "xterm-256color");
  auto child = shared->spawn(kit::spawn_gate_check_pty(std::move(spawn)));
  if (!child) return std::unexpected("spawn raw pty session: " + child.error().message());
  // While this process holds the slave side open, the master does not report the end of the
  // output, and the reader would go on waiting after the program is gone.
  shared->close_slave();
  PtyThreads t;
  t.reader_name = "vuvudazid-login-pty-reader";
  t.wait_name = "vuvudazid-login-pty-wait";
  t.reader_context = "spawn login pty reader thread";
  t.wait_context = "spawn login pty wait thread";
  return pty_session_start(key, shared, *child, "pty:data:" + key, "pty:exit:" + key, std::move(emit), true, t);
}

void pty_replay_subscribe(PtySession& s, const PtyEmitter& emit) {
  s.subscribed->store(true);
  if (!s.replay) return;
  std::lock_guard lk(s.replay->mu);
  // The replay is not emptied by sending it, so a page that unsubscribes and subscribes again
  // receives the whole retained text once more, and the end as well if there was one.
  if (s.replay->total_bytes > 0 && emit.data) (void)emit.data("pty:data:" + s.key, s.replay->joined());
  if (s.replay->exited && emit.exit) (void)emit.exit("pty:exit:" + s.key, *s.replay->exited);
  s.replay->live = true;
}

void pty_replay_unsubscribe(PtySession& s) {
  s.subscribed->store(false);
  if (!s.replay) return;
  std::lock_guard lk(s.replay->mu);
  // The reader goes on storing output while nobody listens, so the next subscriber gets what was
  // missed, up to the replay's cap.
  s.replay->live = false;
}

}  // namespace quorrin::pty
