// The app's memory for one large task description: `task_add` and then
// `task_update` of a description of N bytes through the real quorrin's IPC,
// as the page sends them. Measured: the app's peak growth over the call
// (VmHWM after the peak was reset to the current RSS through clear_refs).
// Baseline, in the same run: N itself, and the time of a plain atomic write
// of as many bytes through base/fs in this process. Goal: the peak
// growth a small multiple of N.
//
//   task_mem_bench [MiB ...]      (default 16 60)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "bench/support/app.h"
#include "platform/process.h"
#include "tests/support/engine_process.h"

namespace {

using namespace quorrin;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// A "VmXXX:" figure of /proc/<pid>/status in KiB, or -1.
long status_kib(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(key));
  return -1;
}

bool peak_reset(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// The peak growth of the app over `call`, in KiB, or -1 when the call failed.
template <class F>
long growth_over(int pid, F call, double& took_ms) {
  std::this_thread::sleep_for(200ms);  // let the page's own requests settle
  long before = status_kib(pid, "VmRSS:");
  if (!peak_reset(pid)) return -1;
  auto t0 = Clock::now();
  bool ok = call();
  took_ms = ms(Clock::now() - t0);
  long peak = status_kib(pid, "VmHWM:");
  return ok ? peak - before : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::atol(argv[i])) << 20);
  if (sizes.empty()) sizes = {16u << 20, 60u << 20};

  test_support::TempDir root("task-mem-bench");
  auto data = root / "data", run = root / "run", home = root / "home";
  for (const auto& d : {data, home}) stdfs::create_directories(d);
  ::mkdir(run.c_str(), 0700);

  test_support::AppStart start{QUORRIN_BIN, {}, data, run, home, root / "quorrin.out", {{"QUORRIN_TEST_ENGINE_ATTACH", "1"}}};
  auto child = test_support::app_start(start);
  if (!child) {
    std::fprintf(stderr, "quorrin did not start: %s\n", child.error().c_str());
    return 1;
  }
  int pid = child->pid();
  auto page = test_support::page_find(test_support::app_url_file(run), 30s);
  if (!page) {
    std::fprintf(stderr, "no page address\n");
    return 1;
  }
  for (int i = 0; i < 400 && !bench::invoke(*page, "plugin:agents%7Cvuvudazid_load", "{}").first; ++i)
    std::this_thread::sleep_for(25ms);
  auto file = data / "quorrin" / "apps" / "agents" / "agents.json";

  int failed = 0;
  std::printf("task_mem_bench: the app's peak growth (VmHWM - VmRSS before) per call, median of 3 [min-max]\n");
  for (size_t n : sizes) {
    std::vector<double> adds, updates, add_t, update_t, plain_t;
    for (int round = 0; round < 3; ++round) {
      std::string details(n, 'x');
      for (size_t i = 0; i < n; i += 97) details[i] = static_cast<char>('a' + (i + round) % 26);
      std::string add = R"({"projectId":null,"title":"big","details":")" + details + R"(","attachments":[]})";
      std::string answer;
      double add_ms = 0, update_ms = 0;
      long add_kib = growth_over(pid, [&] {
        auto r = bench::invoke(*page, "plugin:agents%7Ctask_add", add);
        answer = r.second;
        return r.first;
      }, add_ms);
      std::string().swap(add);
      auto at = answer.find(R"("id":")");
      std::string id = at == std::string::npos ? "" : answer.substr(at + 6, answer.find('"', at + 6) - at - 6);
      std::string().swap(answer);
      for (size_t i = 0; i < n; i += 89) details[i] = static_cast<char>('A' + i % 26);
      std::string update = R"({"taskId":")" + id + R"(","title":"big","details":")" + details + R"(","attachments":[]})";
      std::string().swap(details);
      long update_kib = growth_over(
          pid, [&] { return bench::invoke(*page, "plugin:agents%7Ctask_update", update).first; }, update_ms);
      std::string().swap(update);
      // The document holds one large task at a time.
      (void)bench::invoke(*page, "plugin:agents%7Ctask_remove", R"({"projectId":null,"taskId":")" + id + R"("})");

      // The baseline write: the same size of document through base/fs.
      std::string text(n + 200, 'x');
      auto t0 = Clock::now();
      bool wrote = fs::atomic_write(root / "plain.json", text, {}).has_value();
      plain_t.push_back(ms(Clock::now() - t0));
      stdfs::remove(root / "plain.json");
      if (add_kib < 0 || update_kib < 0 || !wrote) ++failed;
      adds.push_back(mib(add_kib));
      updates.push_back(mib(update_kib));
      add_t.push_back(add_ms);
      update_t.push_back(update_ms);
    }
    double nm = static_cast<double>(n) / (1 << 20);
    auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    auto lo = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    auto hi = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    std::printf("  N = %.0f MiB\n", nm);
    std::printf("    task_add     +%.1f MiB [%.1f-%.1f]  %.2f x N  %.0f ms\n", med(adds), lo(adds), hi(adds), med(adds) / nm,
                med(add_t));
    std::printf("    task_update  +%.1f MiB [%.1f-%.1f]  %.2f x N  %.0f ms\n", med(updates), lo(updates), hi(updates),
                med(updates) / nm, med(update_t));
    std::printf("    baseline     N = %.1f MiB; a plain atomic write of as many bytes %.0f ms\n", nm, med(plain_t));
  }
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) std::printf("  load average %.1f\n", load[0]);
  ::kill(pid, SIGTERM);
  if (auto w = child->wait_for(10s); !w || !*w) child->terminate();
  if (failed) std::fprintf(stderr, "%d size(s) failed\n", failed);
  return failed ? 1 : 0;
}
