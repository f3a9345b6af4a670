#include "kit/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/os/os.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"

namespace quorrin::kit {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPass = 2ms;              // pause between two looks at the run
constexpr auto kStdinWait = 200ms;       // how long the finish waits for the stdin writer
constexpr size_t kReadChunk = 8192;
constexpr size_t kMaxWrite = 4294967295u;

std::error_code last_error() { return os::errno_code(); }
using os::Fd;

struct Pipe {
  Fd read, write;
};

// A pipe whose end kept by the runner (`ours`: 0 read, 1 write) does not
// block; the child's end stays blocking.
std::expected<Pipe, std::error_code> make_pipe(int ours) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(last_error());
  Pipe pipe{Fd(p[0]), Fd(p[1])};
  int fd = ours == 0 ? p[0] : p[1];
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return std::unexpected(last_error());
  return pipe;
}

Clock::time_point add_saturating(Clock::time_point t, std::chrono::nanoseconds d) {
  auto dd = std::chrono::duration_cast<Clock::duration>(std::max(d, std::chrono::nanoseconds::zero()));
  if (t.time_since_epoch() > Clock::duration::max() - dd) return Clock::time_point::max();
  return t + dd;
}

struct Capture {
  std::mutex mu;
  CapturedStream stream;
  std::atomic<bool> done{false};
};

struct StdinState {
  std::mutex mu;
  std::optional<std::pair<uint64_t, uint64_t>> incomplete;  // (written, total)
  std::atomic<bool> done{true};
};

// The run's threads and the switch that ends them. Destroying it stops and
// joins every thread, so no thread outlives the call.
struct Workers {
  Fd stop_fd;
  // Poked by a reader or the stdin writer when it is done, so the run's
  // loop looks again at once instead of at its next pass.
  Fd done_fd;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;

  void note_done() const {
    if (done_fd.get() < 0) return;
    uint64_t one = 1;
    while (::write(done_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void stop() {
    if (stopping.exchange(true)) return;
    uint64_t one = 1;
    while (::write(stop_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  ~Workers() {
    stop();
    for (auto& t : threads) t.join();
  }
};

enum class Ready { yes, stop, fail };

Ready wait_ready(int fd, short events, const Workers& w) {
  pollfd p[2] = {{fd, events, 0}, {w.stop_fd.get(), POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Ready::fail;
    if (p[1].revents != 0) return Ready::stop;
    return Ready::yes;
  }
}

void read_stream(Fd fd, Capture& cap, size_t cap_bytes, bool keep_tail, const Workers& w) {
  char buf[kReadChunk];
  while (!w.stopping.load()) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      std::lock_guard lk(cap.mu);
      capped_append(cap.stream, std::string_view(buf, static_cast<size_t>(n)), cap_bytes, keep_tail);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || wait_ready(fd.get(), POLLIN, w) != Ready::yes) break;  // a read error ends the reader
  }
  fd.reset();
  cap.done.store(true);
  w.note_done();
}

void write_stdin(Fd fd, std::string bytes, StdinState& st, const Workers& w) {
  // A program that stops reading must not kill the app with SIGPIPE: the
  // signal stays pending on this thread and is taken off below.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  size_t written = 0;
  bool failed = false;
  while (written < bytes.size() && !w.stopping.load()) {
    size_t chunk = std::min(bytes.size() - written, kMaxWrite);
    ssize_t n = ::write(fd.get(), bytes.data() + written, chunk);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      Ready r = wait_ready(fd.get(), POLLOUT, w);
      if (r == Ready::yes) continue;
      failed = r == Ready::fail;
      break;  // stopped: the run is over and counts stdin as delivered
    }
    failed = true;  // an error, or a write that took nothing
    break;
  }
  if (failed) {
    std::lock_guard lk(st.mu);
    st.incomplete = std::pair<uint64_t, uint64_t>{written, bytes.size()};
  }
  timespec zero{};
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  fd.reset();  // the program sees the end of its input
  st.done.store(true);
  w.note_done();
}

// One pass's pause: at most `pass`, over sooner when the child ends (its
// pidfd, while it has not been seen to exit) or a worker is done.
void pass_wait(int child_fd, const Workers& w, std::chrono::milliseconds pass) {
  pollfd p[2];
  nfds_t n = 0;
  if (w.done_fd.get() >= 0) p[n++] = {w.done_fd.get(), POLLIN, 0};
  if (child_fd >= 0) p[n++] = {child_fd, POLLIN, 0};
  if (n == 0) {
    std::this_thread::sleep_for(pass);
    return;
  }
  int r = ::poll(p, n, static_cast<int>(pass.count()));
  if (r > 0 && w.done_fd.get() >= 0 && p[0].revents != 0) {
    uint64_t v;
    (void)::read(w.done_fd.get(), &v, sizeof v);
  }
}

class SubprocessCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "subprocess"; }
  std::string message(int c) const override {
    if (c == static_cast<int>(SubprocessErrc::not_ended)) return "the program did not exit after it was ended";
    return "subprocess error";
  }
};

}  // namespace

const std::error_category& subprocess_category() {
  static const SubprocessCategory cat;
  return cat;
}

std::string RunError::text() const {
  switch (kind) {
    case Kind::Spawn:
      if (refused) return "refused to start the program: " + *refused;
      return "failed to start the program: " + error.message();
    case Kind::Stopped: return "the program was stopped";
    case Kind::Wait: return "failed to wait for the program: " + error.message();
  }
  return "subprocess failed";
}

void capped_append(CapturedStream& c, std::string_view chunk, size_t cap, bool keep_tail) {
  const size_t n = chunk.size();
  if (!keep_tail) {
    size_t room = c.bytes.size() >= cap ? 0 : cap - c.bytes.size();
    c.bytes.append(chunk.substr(0, std::min(room, n)));
    if (n > room) c.truncated = true;
    return;
  }
  if (n < cap) {
    if (c.bytes.size() + n > cap) {
      c.bytes.erase(0, c.bytes.size() - (cap - n));
      c.truncated = true;
    }
    c.bytes.append(chunk);
    return;
  }
  if (!c.bytes.empty() || n > cap) c.truncated = true;
  c.bytes.assign(chunk.substr(n - cap));
}

std::string program_label(const std::filesystem::path& program) {
  std::string_view s = program.native();
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
  if (s.empty() || s == "." || s == "..") return "?";
  return log::single_line(text::utf8_lossy(s));
}

std::expected<OutputResult, size_t> subprocess_output_result(RunOutput run) {
  if (run.out.truncated) return std::unexpected(run.out.bytes.size());
  return OutputResult{run.exit_code, std::move(run.out.bytes), std::move(run.err.bytes)};
}

namespace {

// The run of subprocess_run and subprocess_run_from: stdin is the bytes'
// pipe, else `stdin_fd` when it is one, else the null device.
std::expected<RunOutput, RunError> subprocess_run_with(const platform::Command& cmd,
                                                       std::optional<std::string_view> stdin_bytes, int stdin_fd,
                                                       const SubprocessOptions& opts,
                                                       const std::atomic<bool>* cancel) {
  const std::string label = program_label(cmd.program);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = add_saturating(start, opts.timeout);
  auto spawn_error = [](std::error_code ec) { return std::unexpected(RunError{RunError::Kind::Spawn, ec}); };
  if (cmd.refused)
    return std::unexpected(RunError{RunError::Kind::Spawn, std::make_error_code(std::errc::invalid_argument), cmd.refused});

  Capture out, err;
  StdinState in;
  std::optional<Pipe> in_pipe;
  if (stdin_bytes) {
    auto p = make_pipe(1);
    if (!p) return spawn_error(p.error());
    in_pipe = std::move(*p);
  }
  auto out_pipe = make_pipe(0);
  if (!out_pipe) return spawn_error(out_pipe.error());
  auto err_pipe = make_pipe(0);
  if (!err_pipe) return spawn_error(err_pipe.error());

  Workers workers;
  workers.stop_fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (workers.stop_fd.get() < 0) return spawn_error(last_error());
  workers.done_fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));  // without it the loop only paces itself

  auto child = platform::Child::spawn(
      cmd,
      in_pipe              ? platform::Stdio::from_fd(in_pipe->read.get())
      : stdin_fd >= 0      ? platform::Stdio::from_fd(stdin_fd)
                           : platform::Stdio::null(),
      platform::Stdio::from_fd(out_pipe->write.get()), platform::Stdio::from_fd(err_pipe->write.get()));
  if (in_pipe) in_pipe->read.reset();
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!child) return spawn_error(child.error());

  try {
    if (in_pipe) {
      in.done.store(false);
      workers.threads.emplace_back(write_stdin, std::move(in_pipe->write), std::string(*stdin_bytes), std::ref(in),
                                   std::cref(workers));
    }
    workers.threads.emplace_back(read_stream, std::move(out_pipe->read), std::ref(out), opts.stdout_cap, false,
                                 std::cref(workers));
    workers.threads.emplace_back(read_stream, std::move(err_pipe->read), std::ref(err), opts.stderr_cap,
                                 opts.stderr_keep_tail, std::cref(workers));
  } catch (const std::system_error& e) {
    // Without its threads the run cannot go on.
    child->terminate();
    (void)child->wait_for(opts.grace);
    return spawn_error(e.code());
  }

  // Readable once the child has ended; the child is reaped only by the
  // loop below, so its pid cannot name another process meanwhile. Where
  // the kernel has no pidfds the loop looks every pass as before.
  Fd child_fd(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)));

  bool exited = false;
  Clock::time_point exit_at{};
  uint32_t exit_code = 0;
  std::optional<Clock::time_point> stopping_since;
  bool cancelled = false, timed_out = false, stragglers = false, overflow = false, grace_expired = false;
  std::optional<std::error_code> wait_error;

  for (bool first = true;; first = false) {
    if (!first) pass_wait(exited ? -1 : child_fd.get(), workers, kPass);
    const Clock::time_point now = Clock::now();
    if (!exited) {
      auto r = child->try_wait();
      if (!r) {
        child->terminate();
        warn("subprocess.wait_failed").kv("program", label).kv("err", r.error().message());
        return std::unexpected(RunError{RunError::Kind::Wait, r.error()});
      }
      if (*r) {
        exited = true;
        exit_at = now;
        exit_code = **r;
      }
    }
    if (exited && out.done.load() && err.done.load()) break;

    if (opts.stop_on_stdout_overflow && !stopping_since) {
      bool over;
      {
        std::lock_guard lk(out.mu);
        over = out.stream.truncated;
      }
      if (over) {
        child->terminate();
        overflow = true;
        stopping_since = now;
      }
    }

    if (stopping_since) {
      if (now >= add_saturating(*stopping_since, opts.grace)) {
        grace_expired = true;
        break;
      }
      continue;
    }

    const Clock::time_point effective = exited ? std::min(deadline, add_saturating(exit_at, opts.grace)) : deadline;
    if (!exited && cancel != nullptr && cancel->load() && now < effective) {
      cancelled = true;
      child->terminate();
      stopping_since = now;
    } else if (now >= effective) {
      if (exited) {
        // The program is gone and its readers have had their grace: there
        // is nothing left to end, so the run is over now.
        stragglers = true;
        break;
      }
      timed_out = true;
      child->terminate();
      stopping_since = now;
    }
  }

  if (grace_expired && !exited) {
    // The program was ended a grace period ago and has not gone yet. Wait
    // one more grace period at most; a process that outlasts that fails the
    // run instead of hanging it.
    auto r = child->wait_for(opts.grace);
    if (!r) {
      wait_error = r.error();
    } else if (!*r) {
      wait_error = make_error_code(SubprocessErrc::not_ended);
    } else {
      exited = true;
      exit_code = **r;
    }
  }

  for (auto waited = Clock::now(); !in.done.load() && Clock::now() - waited < kStdinWait;) {
    std::this_thread::sleep_for(kPass);
  }
  std::optional<std::pair<uint64_t, uint64_t>> stdin_incomplete;
  {
    std::lock_guard lk(in.mu);
    stdin_incomplete = in.incomplete;
  }
  // A writer still blocked now counts as having delivered its bytes; it and
  // any reader still held open by another process end here.
  workers.stop();
  CapturedStream out_copy, err_copy;
  {
    std::lock_guard lk(out.mu);
    out_copy = out.stream;
  }
  {
    std::lock_guard lk(err.mu);
    err_copy = err.stream;
  }

  const uint64_t elapsed_ms = time::whole_ms(Clock::now() - start);
  if (stdin_incomplete) {
    warn("subprocess.stdin_incomplete")
        .kv("program", label)
        .kv("written", stdin_incomplete->first)
        .kv("total", stdin_incomplete->second);
  }
  if (out_copy.truncated) {
    warn("subprocess.output_truncated").kv("program", label).kv("stream", "stdout").kv("retained", out_copy.bytes.size());
  }
  if (err_copy.truncated) {
    warn("subprocess.output_truncated").kv("program", label).kv("stream", "stderr").kv("retained", err_copy.bytes.size());
  }
  if (cancelled) {
    info("subprocess.cancelled").kv("program", label).kv("elapsed_ms", elapsed_ms);
    return std::unexpected(RunError{RunError::Kind::Stopped, {}});
  }
  if (timed_out) {
    warn("subprocess.timed_out").kv("program", label).kv("timeout_ms", time::whole_ms(opts.timeout)).kv("elapsed_ms", elapsed_ms);
    return std::unexpected(RunError{RunError::Kind::Stopped, {}});
  }
  if (stragglers) warn("subprocess.stragglers_ended").kv("program", label).kv("elapsed_ms", elapsed_ms);
  if (overflow) {
    info("subprocess.overflow_ended").kv("program", label).kv("retained", out_copy.bytes.size()).kv("elapsed_ms", elapsed_ms);
  }
  if (wait_error) return std::unexpected(RunError{RunError::Kind::Wait, *wait_error});
  return RunOutput{std::move(out_copy), std::move(err_copy), exit_code, stragglers, !stdin_incomplete.has_value()};
}

}  // namespace

std::expected<RunOutput, RunError> subprocess_run(const platform::Command& cmd,
                                                  std::optional<std::string_view> stdin_bytes,
                                                  const SubprocessOptions& opts, const std::atomic<bool>* cancel) {
  return subprocess_run_with(cmd, stdin_bytes, -1, opts, cancel);
}

std::expected<RunOutput, RunError> subprocess_run_from(const platform::Command& cmd, int stdin_fd,
                                                       const SubprocessOptions& opts,
                                                       const std::atomic<bool>* cancel) {
  return subprocess_run_with(cmd, std::nullopt, stdin_fd, opts, cancel);
}

}  // namespace quorrin::kit
