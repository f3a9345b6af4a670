/*
 * Runs a helper program under a time-out and an output cap, and builds and parses the ps listings
 * such a run can produce. The calling thread polls the child while a second thread drains its
 * pipe; the two meet in a shared state struct, and an eventfd tells the reader to stop. Output
 * that is cut off or fails to read is dropped rather than returned in part.
 */
#include "engine/fleet/probe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "engine/fleet/proctree.h"
#include "engine/fleet/spawn.h"
#include "engine/fleet/text.h"

namespace quorrin::fleet {

namespace {

using Clock = std::chrono::steady_clock;

// What the output reader thread collects.
struct ReaderState {
  std::mutex mu;
  std::condition_variable cv;
  // Set under mu together with the result fields, as the reader's last step, so a waiter that sees
  // it true sees the final values too.
  bool done = false;
  std::string buf;
  bool truncated = false;
  bool failed = false;   // a read error
  bool stopped = false;  // told to stop before end of file
};

// Collects into local variables and publishes once at the end, so mu is not held during reads. It
// keeps reading past the cap, since a child facing a full pipe would block and never exit.
void probe_read_output(int fd, int stop_fd, uint64_t cap, ReaderState& st) {
  // The thread name is cut to what the kernel keeps (15 bytes).
  pthread_setname_np(pthread_self(), "vuvudazid-tille");
  char chunk[8192];
  std::string buf;
  bool truncated = false, failed = false, stopped = false;
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    // Checked before the read, so a process that keeps writing to the pipe cannot hold off the
    // stop.
    if (fds[1].revents & POLLIN) {
      stopped = true;
      break;
    }
    // Reached on hang-up as well as on data; at end of file the read returns 0 and ends the loop.
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    // With a cap of 10000 and two reads of 8192 bytes, the second finds room for 1808, keeps those
    // and marks the output truncated. Output of exactly 10000 bytes is not truncated.
    size_t room = buf.size() < cap ? static_cast<size_t>(cap - buf.size()) : 0;
    size_t take = std::min(room, static_cast<size_t>(n));
    buf.append(chunk, take);
    if (take < static_cast<size_t>(n)) truncated = true;
  }
  std::lock_guard lk(st.mu);
  st.buf = std::move(buf);
  st.truncated = truncated;
  st.failed = failed;
  st.stopped = stopped;
  st.done = true;
  st.cv.notify_all();
}

}  // namespace

void probe_log_timeout(std::string_view program, std::chrono::nanoseconds timeout) {
  log::warn("tillerd.probe_timeout")
      .kv("program", program)
      .kv("timeout_ms", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
}

std::optional<std::string> probe_run(const ProbeRequest& req, const ProbeLimits& limits) {
  ProcCommand cmd;
  cmd.program = req.program;
  cmd.args = req.args;
  cmd.env = req.env;
  cmd.in = Stdio::null;
  cmd.out = Stdio::pipe;
  cmd.err = Stdio::null;
  auto child = proc_spawn_locked(cmd);
  if (!child) return std::nullopt;
  Fd out = child->take_stdout();
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (!out || !stop) {
    (void)probe_child_kill_wait(*child);
    return std::nullopt;
  }

  ReaderState st;
  // The thread borrows both descriptors and st, so they must outlive the join below. No return may
  // come between here and the join: destroying a joinable std::thread ends the process.
  std::thread reader(probe_read_output, out.get(), stop.get(), limits.output_cap, std::ref(st));

  const auto start = Clock::now();
  const auto deadline = start + limits.timeout;
  bool timed_out = false;
  std::optional<int> status;
  bool wait_failed = false;
  while (true) {
    auto r = child->try_wait();
    if (!r) {
      wait_failed = true;
      break;
    }
    if (*r) {
      status = **r;
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      probe_log_timeout(req.program, limits.timeout);
      (void)child->kill(SIGKILL);
      // The wait after SIGKILL reaps the child, so that no zombie is left.
      auto w = child->wait();
      if (!w) wait_failed = true;
      break;
    }
    // The sleep is cut to the time left: a poll step of 50 ms with 20 ms to go sleeps 20 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(limits.poll, deadline - now));
  }

  // The program has gone; its output ends soon unless something it started
  // still holds the pipe. Wait for the reader within the time-out (and a
  // short grace), then stop it rather than wait without bound.
  {
    std::unique_lock lk(st.mu);
    // With a 5 s time-out, a child that exits after 1 s leaves the reader until 5 s; one killed at
    // 5 s leaves it about 100 ms more.
    auto reader_deadline = std::max(deadline, Clock::now() + std::chrono::milliseconds(100));
    if (!st.cv.wait_until(lk, reader_deadline, [&] { return st.done; })) {
      uint64_t one = 1;
      // A non-zero eventfd counter makes stop readable, which wakes the reader's poll.
      ssize_t w = ::write(stop.get(), &one, sizeof one);
      (void)w;
    }
  }
  // Joined only after the block above has let go of mu, which the reader needs to publish its
  // result; joining with it held would deadlock.
  reader.join();

  if (timed_out || wait_failed || !status) return std::nullopt;
  // Death by signal fails this test as well as a non-zero exit code. Without need_exit_zero, the
  // output counts whatever the status.
  if (req.need_exit_zero && (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)) return std::nullopt;
  if (st.failed || st.stopped || st.truncated) return std::nullopt;
  if (!ascii_only(st.buf) && !text::utf8_valid(st.buf)) {
    if (!req.utf8_lossy) return std::nullopt;
    return text::utf8_lossy(st.buf);
  }
  return std::move(st.buf);
}

namespace {

// One process's line of a "pid=,command=" listing: ps joins the arguments
// with blanks, so "--settings" begins an argument when a blank stands
// before it, and its value runs to the next blank and "-".
bool harness_line_counts(std::string_view line) {
  if (line.find(kEngineFolderMarker) != std::string_view::npos) return false;
  constexpr std::string_view kOption = "--settings";
  // Goes on to later matches, so a first "--settings" without the marker does not hide a second
  // one that has it.
  for (size_t at = line.find(kOption); at != std::string_view::npos; at = line.find(kOption, at + 1)) {
    if (at == 0 || line[at - 1] != ' ') continue;
    size_t from = at + kOption.size();
    // Turns down longer names such as "--settings-file"; both "--settings x" and "--settings=x"
    // pass.
    if (from >= line.size() || (line[from] != ' ' && line[from] != '=')) continue;
    ++from;
    // In "--settings /a b.json -p x" the value is "/a b.json": a blank alone does not end it, so
    // paths with blanks stay whole.
    size_t next = line.find(" -", from);
    std::string_view value = line.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
    if (value.find(kHooksSettingsMarker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

uint64_t machine_harness_count(std::string_view listing) {
  uint64_t n = 0;
  size_t start = 0;
  while (start < listing.size()) {
    size_t lf = listing.find('\n', start);
    std::string_view line = listing.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (harness_line_counts(line)) ++n;
    // A last line without a line feed has been counted by now; an empty listing never enters the
    // loop and gives 0.
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return n;
}

ProbeRequest machine_harness_listing() {
  // The "=" after each column name leaves its header empty, so ps prints no title line that could
  // be taken for a process.
  return ProbeRequest{"ps", {"-u", std::to_string(::geteuid()), "-o", "pid=,command="}, {}};
}

std::optional<std::vector<std::string>> usage_rss_args(const std::vector<uint32_t>& pids) {
  // Without any "-p", ps would fall back to its default selection instead of listing nothing.
  if (pids.empty()) return std::nullopt;
  std::vector<std::string> args = {"-o", "pid=,rss="};
  for (uint32_t p : pids) {
    args.push_back("-p");
    args.push_back(std::to_string(p));
  }
  return args;
}

std::map<uint32_t, uint64_t> usage_rss_parse(std::string_view listing) {
  std::map<uint32_t, uint64_t> out;
  size_t start = 0;
  while (start < listing.size()) {
    size_t lf = listing.find('\n', start);
    std::string_view line = listing.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    std::string_view cur = trim_unicode_space(line);
    auto pid = proctree_next_u32(cur);
    auto rss = pid ? proctree_next_u64(cur) : std::nullopt;
    // A line "  812 20480" stores 20480 under 812. Lines lacking either number are skipped, and a
    // repeated pid keeps its last value.
    if (pid && rss) out[*pid] = *rss;
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

}  // namespace quorrin::fleet
