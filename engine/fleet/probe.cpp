#include "engine/fleet/probe.h"

#include <dirent.h>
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
  bool done = false;
  std::string buf;
  bool truncated = false;
  bool failed = false;   // a read error
  bool stopped = false;  // told to stop before end of file
};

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
    if (fds[1].revents & POLLIN) {
      stopped = true;
      break;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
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
      auto w = child->wait();
      if (!w) wait_failed = true;
      break;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(limits.poll, deadline - now));
  }

  // The program has gone; its output ends soon unless something it started
  // still holds the pipe. Wait for the reader within the time-out (and a
  // short grace), then stop it rather than wait without bound.
  {
    std::unique_lock lk(st.mu);
    auto reader_deadline = std::max(deadline, Clock::now() + std::chrono::milliseconds(100));
    if (!st.cv.wait_until(lk, reader_deadline, [&] { return st.done; })) {
      uint64_t one = 1;
      ssize_t w = ::write(stop.get(), &one, sizeof one);
      (void)w;
    }
  }
  reader.join();

  if (timed_out || wait_failed || !status) return std::nullopt;
  if (req.need_exit_zero && (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)) return std::nullopt;
  if (st.failed || st.stopped || st.truncated) return std::nullopt;
  if (!ascii_only(st.buf) && !text::utf8_valid(st.buf)) {
    if (!req.utf8_lossy) return std::nullopt;
    return text::utf8_lossy(st.buf);
  }
  return std::move(st.buf);
}

namespace {

// One process's line of a "pid=,command=" listing names an app-launched
// harness.
bool harness_line_counts(std::string_view line) {
  return line.find(kHooksSettingsMarker) != std::string_view::npos &&
         line.find(kEngineFolderMarker) == std::string_view::npos;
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
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return n;
}

std::optional<uint64_t> machine_harness_count_proc(const std::filesystem::path& proc) {
  DIR* dir = ::opendir(proc.c_str());
  if (!dir) return std::nullopt;
  const int dfd = ::dirfd(dir);
  uint64_t n = 0;
  std::string line;
  std::string buf(64 * 1024, '\0');
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // A process that ends meanwhile is simply not there any more.
    std::string rel = std::string(name) + "/cmdline";
    int fd = ::openat(dfd, rel.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    line.assign(name);
    line += ' ';
    const size_t head = line.size();
    // The whole command line, however long: a marker may stand late in it.
    while (true) {
      ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      line.append(buf.data(), static_cast<size_t>(r));
      if (line.size() > (8u << 20)) break;
    }
    ::close(fd);
    // As ps shows it: the arguments joined by blanks, control bytes as "?".
    while (line.size() > head && line.back() == '\0') line.pop_back();
    for (size_t i = head; i < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (c == 0) line[i] = ' ';
      else if (c < 0x20 || c == 0x7f) line[i] = '?';
    }
    if (line.size() > head && harness_line_counts(line)) ++n;
  }
  ::closedir(dir);
  return n;
}

std::map<uint32_t, uint64_t> usage_rss_proc(const std::vector<uint32_t>& pids, const std::filesystem::path& proc) {
  std::map<uint32_t, uint64_t> out;
  if (pids.empty()) return out;
  long page = ::sysconf(_SC_PAGESIZE);
  const uint64_t page_kib = page > 0 ? static_cast<uint64_t>(page) / 1024 : 4;
  char buf[256];
  for (uint32_t pid : pids) {
    // "size resident shared text lib data dt", in pages; a process gone
    // meanwhile (or never there) is simply left out.
    std::string path = (proc / std::to_string(pid) / "statm").string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t r;
    do r = ::read(fd, buf, sizeof buf - 1);
    while (r < 0 && errno == EINTR);
    ::close(fd);
    if (r <= 0) continue;
    std::string_view cur(buf, static_cast<size_t>(r));
    auto size = proctree_next_u64(cur);
    auto resident = size ? proctree_next_u64(cur) : std::nullopt;
    if (resident) out[pid] = *resident * page_kib;
  }
  return out;
}

}  // namespace quorrin::fleet
