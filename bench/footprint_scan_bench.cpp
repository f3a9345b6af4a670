// The footprint scan (the working folder of every process of the user,
// which every removal runs on its host) on a machine with a given number of
// processes, at rest and beside busy loops: the script under `sh -c`, as a
// host runs it, timed whole, its output read to its end record. Processes
// are added up to the number with `sleep` children of the bench's own (the
// machine's own count stands when it is higher); the loops are bounded
// shell loops the bench starts and ends itself.
//
//   footprint_scan_bench [processes] [loops] [runs]   (default 700 8 7)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench.h"
#include "plugin/agents/cleanup_scans.h"
#include "tests/support/ssh_sandbox.h"

namespace {

using quorrin::bench::Clock;

size_t process_count() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc"))
    if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) ++n;
  return n;
}

pid_t start(const char* sh, const char* script) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(sh, sh, "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void end_all(std::vector<pid_t>& pids) {
  for (pid_t p : pids) ::kill(p, SIGKILL);
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  pids.clear();
}

// Median, least and most of `runs` scans, in ms; false when one was not a
// complete, conclusive scan.
bool measure(const char* label, int runs) {
  const std::string script = quorrin::agents::footprint_scan_script();
  std::vector<double> t;
  size_t entries = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto r = quorrin::test_support::run_program({"/bin/sh", "-c", script});
    t.push_back(quorrin::bench::ms_since(t0));
    auto cwds = quorrin::agents::footprint_scan_parse(r.out);
    if (r.code != 0 || !cwds) {
      std::printf("%s: run %d gave no result (exit %d)\n", label, i, r.code);
      return false;
    }
    entries = cwds->size();
  }
  std::sort(t.begin(), t.end());
  std::printf("%s: %zu processes, %zu folders read: p50 %.1f ms (%.1f-%.1f)\n", label, process_count(), entries,
              quorrin::bench::p50(t), t.front(), t.back());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t want = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 700;
  const int loops = argc > 2 ? std::atoi(argv[2]) : 8;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 7;
  std::vector<pid_t> sleepers, busy;
  for (size_t n = process_count(); n < want; ++n) sleepers.push_back(start("/bin/sh", "exec sleep 600"));
  bool ok = measure("at rest", runs);
  for (int i = 0; i < loops; ++i)
    busy.push_back(start("/bin/sh", "i=0; while [ $i -lt 100000000 ]; do i=$((i+1)); done"));
  ok = measure(("beside " + std::to_string(loops) + " busy loops").c_str(), runs) && ok;
  end_all(busy);
  end_all(sleepers);
  return ok ? 0 : 1;
}
