// The harness catalogue's two costs against their bare baselines, in the
// same run and interleaved:
//  - a Codex model fetch (codex_models_fetch_local: the child, the reader
//    thread, the reply check and the rows) against a bare client that writes
//    the three lines into `codex app-server` and reads to the reply
//    (goal <= 1.2x at p50); and a cached lookup's p50;
//  - a remote settings write (RemoteSettingsStore over the transport to a
//    local sshd: lock, compare, replace) against bare `ssh host 'cat > f'`
//    on the same master (goal <= 1.5x at p50).
//
//   harness_bench [model runs] [write runs]     (defaults 10 and 100)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench.h"
#include "plugin/harness/codex_models.h"
#include "plugin/harness/settings_store.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "tests/fakes/fake_model.h"
#include "tests/support/ssh_sandbox.h"

namespace {

using namespace quorrin;
using Clock = std::chrono::steady_clock;

using quorrin::bench::ms;
const auto percentile = quorrin::bench::quantile_rank;

// The bare client: the three lines in, read until the reply, end the child.
bool bare_fetch(const std::string& codex) {
  // Index 0 of a pipe is its read end and index 1 its write end: `in` carries the requests to the
  // child, `out` brings its replies back.
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
  platform::Command cmd{codex, {"app-server"}};
  // The child reads from in[0] and writes to out[1]. This process closes its own copies right
  // after, since read() on out[0] reports end of file only once no write end of that pipe is left
  // open.
  auto child = platform::Child::spawn(cmd, platform::Stdio::from_fd(in[0]), platform::Stdio::from_fd(out[1]),
                                      platform::Stdio::null());
  ::close(in[0]);
  ::close(out[1]);
  if (!child) return false;
  // The three lines go out in one write, with no wait for the reply to the first, so the baseline
  // pays for no extra round trip.
  std::string lines = harness::codex_models_initialize_request() + "\n" +
                      std::string(harness::kCodexModelsInitialized) + "\n" + harness::codex_models_list_request() + "\n";
  (void)!::write(in[1], lines.data(), lines.size());
  std::string got;
  char buf[8192];
  bool found = false;
  // The whole text so far is searched after each read, since the marker may be split: one read can
  // end in `{"id"` and the next begin with `:2,`. The reply counts only when a line feed follows
  // the marker, that is, when its whole line is in.
  while (!found) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // Zero means the child closed its output, a negative value a failed read; both leave `found`
    // false.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    found = got.find("{\"id\":2,") != std::string::npos && got.find('\n', got.find("{\"id\":2,")) != std::string::npos;
  }
  ::close(in[1]);
  // Ending the child and waiting for it, five seconds at most, falls inside the caller's timing.
  child->terminate();
  (void)child->wait_for(std::chrono::seconds(5));
  ::close(out[0]);
  return found;
}

// Returns 0 when the CLI is absent, so main still goes on to the settings part.
int codex_part(int runs) {
  if (!test_support::codex_cli_available()) {
    std::printf("codex: the Codex CLI is not installed; skipped\n");
    return 0;
  }
  test_support::TempDir home("harness-bench-codex");
  test_support::FakeModelServer model(R"({"rules":[],"default":{"text":"ok"}})");
  // Set before the first fetch and in this process's own environment, with existing values
  // overwritten.
  for (const auto& [k, v] : test_support::codex_cli_env(home.path(), model)) ::setenv(k.c_str(), v.c_str(), 1);
  harness::CodexExchangeOptions o;
  o.program = test_support::codex_cli_path();
  // One untimed fetch of each kind keeps first-start costs out of the samples and shows that both
  // sides work.
  if (!harness::codex_models_fetch_local(o) || !bare_fetch(o.program)) {
    std::fprintf(stderr, "codex warm-up failed\n");
    return 1;
  }
  std::vector<double> ours, bare;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (!harness::codex_models_fetch_local(o)) return 1;
    ours.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    if (!bare_fetch(o.program)) return 1;
    bare.push_back(ms(Clock::now() - t0));
  }
  // Filled once by a real fetch, under the same "local" and "1.0.0" that the timed lookups use.
  harness::CodexModelCache cache;
  (void)harness::codex_models_cached("local", "1.0.0", [&] { return harness::codex_models_fetch_local(o); }, cache);
  std::vector<double> hits;
  for (int i = 0; i < 1000; ++i) {
    auto t0 = Clock::now();
    // The fetch passed here yields nothing, so a lookup that missed the cache could not pass the
    // check below.
    auto r = harness::codex_models_cached("local", "1.0.0", [] { return std::nullopt; }, cache);
    hits.push_back(ms(Clock::now() - t0));
    if (!r || !r->cached) return 1;
  }
  double o50 = percentile(ours, 0.5), b50 = percentile(bare, 0.5);
  std::printf("codex model fetch  runs=%d  ours p50=%.1f ms  bare p50=%.1f ms  ratio=%.2fx (goal <= 1.20x): %s\n", runs,
              o50, b50, o50 / b50, o50 / b50 <= 1.2 ? "met" : "missed");
  std::printf("codex cached lookup p50=%.4f ms\n", percentile(hits, 0.5));
  return 0;
}

int settings_part(int runs) {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"harness-bench-sshd"};
  test_support::LocalSshd sshd(dir.path());
  // The name "box" written here is the one the transport, the bare ssh and the closing `ssh -O
  // exit` use.
  sshd.write_client_config(wsl.home(), {"box"});
  transport::host_wsl_forget_all();
  auto path = transport::transport_ssh_control_dir("box");
  if (!path) return 1;
  // The transport and the bare command's -S are given the same control path, so neither side has a
  // connection of its own to pay for.
  transport::HostTransport t = transport::Ssh{"box", *path};
  auto store = harness::remote_settings_open(harness::settings_transport_runner(t));
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().c_str());
    return 1;
  }
  test_support::TempDir files{"harness-bench-files"};
  std::string ours_file = (files / "settings.json").string(), bare_file = (files / "bare.json").string();
  // Done before the clock starts, so this step is not part of the first write's figure.
  if (!store->prefetch({ours_file})) return 1;
  // Left open on purpose: the loop adds the run number and the last brace, giving `"n":0}`, then
  // `"n":1}`, so no write repeats the content before it.
  std::string content = "{\"permissions\":{\"allow\":[" + std::string(4000, ' ') + "]},\"n\":";
  // The last argument is a command line for the remote shell, hence the quoted path. The content
  // arrives on stdin, and `cat` does no locking or comparing.
  platform::Command bare{.program = "ssh",
                         .args = {"-F", (wsl.home() / ".ssh" / "config").string(), "-S", *path, "box",
                                  "cat > " + transport::transport_shell_quote(bare_file)}};
  kit::SubprocessOptions so{std::chrono::seconds(30), std::chrono::seconds(1), 1 << 20, 1 << 20, false, false};
  std::vector<double> ours, direct;
  for (int i = 0; i < runs; ++i) {
    std::string c = content + std::to_string(i) + "}";
    auto t0 = Clock::now();
    if (auto r = store->write(ours_file, c); !r) {
      std::fprintf(stderr, "write %d: %s\n", i, r.error().c_str());
      return 1;
    }
    ours.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    auto b = kit::subprocess_run(bare, c, so);
    direct.push_back(ms(Clock::now() - t0));
    if (!b || b->exit_code != 0) return 1;
  }
  (void)transport::transport_exec_bounded(transport::Wsl{wsl.distro()},
                                          {"ssh", "-O", "exit", "-o", "ControlPath=" + *path, "box"}, 30);
  double o50 = percentile(ours, 0.5), b50 = percentile(direct, 0.5);
  std::printf("settings write     runs=%d  ours p50=%.2f ms  bare ssh p50=%.2f ms  ratio=%.2fx (goal <= 1.50x): %s\n",
              runs, o50, b50, o50 / b50, o50 / b50 <= 1.5 ? "met" : "missed");
  // A missed goal is only printed; the exit code tells whether the runs could be made.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // At least two runs: atoi gives 0 for text that is no number, which becomes 2 here.
  int model_runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  int write_runs = argc > 2 ? std::max(2, std::atoi(argv[2])) : 100;
  if (int r = codex_part(model_runs)) return r;
  return settings_part(write_runs);
}
