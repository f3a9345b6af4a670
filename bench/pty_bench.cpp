// A raw pty session's reader (cursor filter, UTF-8 decoding with a carry,
// the replay, the emit) against a bare read loop on an openpty master, in
// the same run: `cat` of the same file of mixed UTF-8 and escapes on each.
// Goal: the session at least 0.5 x the bare loop's MB/s. (The page's event
// socket is not in this figure; it comes on top in the app.)
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"
#include "platform/pty.h"
#include "plugin/pty/session.h"

using namespace quorrin;
using Clock = std::chrono::steady_clock;

namespace {

double bare(const std::string& file) {
  auto pair = platform::PtyPair::open({50, 200, 0, 0});
  auto t0 = Clock::now();
  auto child = pair->spawn({"sh", {"-c", "stty raw -echo; exec cat '" + file + "'"}});
  pair->close_slave();
  std::vector<char> buf(65536);
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(pair->master_fd(), buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  (void)(*child)->wait();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(total) / s / 1e6;
}

double session(const std::string& file, size_t& got) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<size_t> bytes{0};
  pty::PtyEmitter e;
  e.data = [&](std::string_view, std::string_view c) -> std::expected<void, std::string> {
    bytes += c.size();
    return {};
  };
  e.exit = [&](std::string_view, std::optional<int32_t>) -> std::expected<void, std::string> {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
    return {};
  };
  auto t0 = Clock::now();
  auto s = pty::pty_spawn_raw_session("bench", {"sh", {"-c", "stty raw -echo; exec cat '" + file + "'"}}, 50, 200, e);
  if (!s) return 0;
  pty::pty_replay_subscribe(**s, e);
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
  lk.unlock();
  // The reader may still be draining what the program wrote before it ended.
  size_t last = 0;
  while ((last = bytes.load()) == 0 || (std::this_thread::sleep_for(std::chrono::milliseconds(20)), bytes.load() != last)) {
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count() - 0.02;
  got = bytes.load();
  return static_cast<double>(got) / secs / 1e6;
}

}  // namespace

int main() {
  size_t mib = std::getenv("QUORRIN_PTY_BENCH_MIB") ? std::strtoul(std::getenv("QUORRIN_PTY_BENCH_MIB"), nullptr, 10) : 64;
  test_support::TempDir dir{"quorrin-pty-bench"};
  auto file = (dir.path() / "mixed.txt").string();
  {
    std::ofstream f(file, std::ios::binary);
    std::string line = "plain ascii text \x1b[31mred\x1b[0m caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x1b]0;t\x07 z\r\n";
    std::string block;
    while (block.size() < (1 << 20)) block += line;
    for (size_t i = 0; i < mib; ++i) f << block;
  }
  double b = bare(file);
  size_t got = 0;
  double s = session(file, got);
  std::printf("pty_bench: cat of %zu MiB of mixed UTF-8 and escapes on a pty\n", mib);
  std::printf("  bare read loop on an openpty master   %8.1f MB/s\n", b);
  std::printf("  raw pty session (decode, replay, emit) %8.1f MB/s  (%zu bytes decoded)\n", s, got);
  std::printf("  ratio %.2f (goal >= 0.50: %s)\n", s / b, s / b >= 0.5 ? "met" : "missed");
}
