// The harness files' two costs against their bare baselines, in the same
// run and interleaved:
//  - a Claude Code hook event (bash running the installed hook script with
//    its payload) until the agent window's tmux option reads back, against
//    a bare `tmux set-option -w` with the same read-back (goal <= 3x at p50);
//  - a Muse default-profile write on a host over a local sshd (home, read,
//    lock, compare, replace) against bare `ssh host 'cat > f'` on the same
//    master (goal <= 1.5x at p50).
//
//   settings_bench [hook runs] [write runs]     (defaults 100 and 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/bench.h"
#include "kit/subprocess.h"
#include "plugin/chat/muse_profile.h"
#include "plugin/harness/claude_hooks.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/vuvudazid/location.h"
#include "tests/support/ssh_sandbox.h"

namespace {

using namespace quorrin;
using Clock = std::chrono::steady_clock;
using quorrin::bench::ms;
using quorrin::bench::p50;
using quorrin::bench::spread;

// Measures two operations of the program against the plain command that does the least equivalent
// work, first tmux and then ssh. In each part a loop iteration times the program's way and then
// the bare way, so a change in machine load falls on both. The medians are then divided and
// compared with a goal. A missed goal is only printed, while a step that fails ends the run with
// status 1, and a failure in the hook part keeps the muse part from starting.
const kit::SubprocessOptions kRun{std::chrono::seconds(30), std::chrono::seconds(1), 1 << 20, 1 << 16, false, false};

// A command that could not be run and one that exited nonzero both come back as false. out is
// written only on success, so on failure the caller's string keeps its old content.
bool run_ok(const platform::Command& c, std::optional<std::string_view> in, std::string* out = nullptr) {
  auto r = kit::subprocess_run(c, in, kRun);
  if (!r || r->exit_code != 0) return false;
  if (out) *out = r->out.bytes;
  return true;
}

// Strips line ends only, so other trailing blanks still count in a comparison. The pane id read
// from tmux needs this before it can serve as a target: "%0\n" becomes "%0".
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

int hook_part(int runs) {
  test_support::TempDir dir{"settings-bench-hook"};
  vuvudazid::FixedAppFolders folders{dir / "config", dir / "data", dir / "home"};
  if (!harness::claude_hooks_install(folders)) return 1;
  const std::string script = (dir / "data" / std::string(harness::kClaudeHookScriptName)).string();
  const std::string sock = (dir / "tmux.sock").string();
  // Puts -S and a socket inside the temporary directory ahead of the words, so each call talks to
  // a private tmux server and leaves the user's sessions alone.
  auto tmux = [&](std::vector<std::string> words, std::string* out = nullptr) {
    words.insert(words.begin(), {"-S", sock});
    return run_ok({"tmux", words}, std::nullopt, out);
  };
  // The empty configuration keeps the user's tmux settings out of the timing, and the sleep keeps
  // the pane alive during the rounds.
  if (!tmux({"-f", "/dev/null", "new-session", "-d", "-s", "b", "-x", "80", "-y", "24", "sleep 600"})) return 1;
  std::string pane;
  if (!tmux({"display-message", "-p", "-t", "b:", "#{pane_id}"}, &pane)) return 1;
  pane = trim(pane);
  std::filesystem::create_directories(dir / "tmp");
  // The empty second argument is a slot that each round fills with its state word.
  platform::Command hook{"bash", {script, ""}};
  // tmux takes the socket path from the part of TMUX before the first comma, so a tmux started by
  // the script reaches the private server, and TMUX_PANE tells it which pane it belongs to.
  hook.env = {{"TMUX", sock + ",1,0"}, {"TMUX_PANE", pane}, {"TMPDIR", (dir / "tmp").string()}};
  const std::string payload = R"({"session_id":"bench-1","hook_event_name":"UserPromptSubmit","cwd":"/tmp"})";
  // Both sides are timed up to this read-back, so its cost is in both medians and a write that did
  // not take effect fails the round.
  auto reads = [&](std::string_view option, std::string_view want) {
    std::string v;
    return tmux({"show-option", "-wqv", "-t", pane, std::string(option)}, &v) && trim(v) == want;
  };
  std::vector<double> ours, bare;
  for (int i = 0; i < runs; ++i) {
    // The word changes each round, done for 0, busy for 1, done for 2. A value left from the round
    // before therefore cannot pass the read-back.
    const char* word = i % 2 ? "busy" : "done";
    hook.args[1] = word;
    auto t0 = Clock::now();
    if (!run_ok(hook, payload) || !reads("@quorrin_claude_state", word)) {
      std::fprintf(stderr, "hook %d did not read back\n", i);
      return 1;
    }
    ours.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    // Uses an option name of its own, so the bare write cannot satisfy or disturb the hook's
    // check.
    if (!tmux({"set-option", "-w", "-t", pane, "@bench_state", word}) || !reads("@bench_state", word)) return 1;
    bare.push_back(ms(Clock::now() - t0));
  }
  (void)tmux({"kill-server"});
  // With medians of 12 ms and 5 ms the ratio prints as 2.40x and the goal is met.
  const double o = p50(ours), b = p50(bare);
  std::printf("hook event         runs=%d  ours p50=%.2f ms (spread %.2f)  bare tmux p50=%.2f ms (spread %.2f)  "
              "ratio=%.2fx (goal <= 3.00x): %s\n",
              runs, o, spread(ours), b, spread(bare), o / b, o / b <= 3.0 ? "met" : "missed");
  return 0;
}

int muse_part(int runs) {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"settings-bench-sshd"};
  test_support::LocalSshd sshd(dir.path());
  sshd.write_client_config(wsl.home(), {"box"});
  transport::host_wsl_forget_all();
  auto path = transport::transport_ssh_control_dir("box");
  // The same control path goes into the transport and into the bare command's -S, so both sides
  // share one ssh master and neither pays for a new login per round.
  if (!path) return 1;
  const transport::HostTransport t = transport::Ssh{"box", *path};
  test_support::TempDir files{"settings-bench-files"};
  const std::string bare_file = (files / "bare.json").string();
  // ssh passes the last argument to the remote shell as a command line, which is why the file path
  // has to be quoted.
  platform::Command bare{.program = "ssh",
                         .args = {"-F", (wsl.home() / ".ssh" / "config").string(), "-S", *path, "box",
                                  "cat > " + transport::transport_shell_quote(bare_file)}};
  const char* profiles[] = {":read-only", ":ask-me"};
  agents::AppState st;
  // An untimed write before the loop, so first-use costs stay out of round 0. It writes :ask-me
  // because round 0 writes :read-only, and so the first timed write is already a change.
  if (!agents::chat::muse_box_write_profile(st, t, "muse", "box", std::string(profiles[1]))) {
    std::fprintf(stderr, "muse warm-up write failed\n");
    return 1;
  }
  const std::string doc = "{\n  \"schema_version\": 1,\n  \"permissions\": {\n    \"schema_version\": 1,\n"
                          "    \"default_profile\": \":read-only\"\n  }\n}\n";
  std::vector<double> ours, direct;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    // Alternating by i % 2 means no two consecutive writes carry the same profile.
    if (auto r = agents::chat::muse_box_write_profile(st, t, "muse", "box", std::string(profiles[i % 2])); !r) {
      std::fprintf(stderr, "write %d: %s\n", i, r.error().chain().c_str());
      return 1;
    }
    ours.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    // The bare side overwrites the file with the same fixed document each time, with no read, lock
    // or compare.
    if (!run_ok(bare, doc)) return 1;
    direct.push_back(ms(Clock::now() - t0));
  }
  (void)transport::transport_exec_bounded(transport::Wsl{wsl.distro()},
                                          {"ssh", "-O", "exit", "-o", "ControlPath=" + *path, "box"}, 30);
  // The limit is inclusive: 30 ms against 20 ms is 1.50x and still counts as met.
  const double o = p50(ours), b = p50(direct);
  std::printf("muse profile write runs=%d  ours p50=%.2f ms (spread %.2f)  bare ssh p50=%.2f ms (spread %.2f)  "
              "ratio=%.2fx (goal <= 1.50x): %s\n",
              runs, o, spread(ours), b, spread(direct), o / b, o / b <= 1.5 ? "met" : "missed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, and max lifts that to 2, so both state words are
  // used at least once. The default of 100 applies only when the argument is absent.
  const int hook_runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 100;
  const int write_runs = argc > 2 ? std::max(2, std::atoi(argv[2])) : 50;
  if (int r = hook_part(hook_runs)) return r;
  return muse_part(write_runs);
}
