// command_run_bench: command runs and chat shells on this machine's tmux
// (a bare agent's shell), in throw-away folders, against bare tmux:
//  - a run printing 64 MiB, from the start of `gui_run_command`'s body until
//    its "finished" event, against the same script in a bare
//    `tmux new-window` with `pipe-pane -O` into a file, timed until the file
//    holds every byte (goal: at most 1.3 times the wall time);
//  - `gui_open_shell` until the terminal's first byte arrives as its event,
//    against a bare `tmux new-session -d` plus a `tmux attach` on a pty of
//    the bench's own until its first byte (goal: at most 1.5 times).
// Prints the medians of each pair, their ratio and the load average.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "kit/subprocess.h"
#include "platform/pty.h"
#include "plugin/command_run/runs.h"
#include "plugin/command_run/shell.h"
#include "plugin/kernel/app_state.h"
#include "plugin/terminal/terminal_commands.h"
#include "plugin/pty/session.h"
#include "plugin/agent_place/terminal_sessions.h"
#include "plugin/command_run/command_runs.h"

namespace {

namespace cr = quorrin::command_run;
namespace vz = quorrin::vuvudazid;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr const char* kScript = "head -c 67108864 /dev/zero | tr '\\0' x";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Events : vz::AppEvents {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool shell_byte = false;
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lk(mu);
    if (event.starts_with("gui:command:") && payload.find("\"state\":\"finished\"") != std::string_view::npos)
      finished = true;
    if (event == "pty:data:gui-shell:bench") shell_byte = true;
    cv.notify_all();
    return {};
  }
  void wait(bool Events::*flag) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 120s, [&] { return this->*flag; });
    this->*flag = false;
  }
};

int tmux(const std::vector<std::string>& words, std::string* out = nullptr) {
  std::vector<std::string> args{"-L", "qrbench"};
  args.insert(args.end(), words.begin(), words.end());
  quorrin::platform::Command c{"tmux", args};
  quorrin::kit::SubprocessOptions o{30s, 1s, 1u << 20, 1u << 20, true, false};
  auto r = quorrin::kit::subprocess_run(c, std::nullopt, o);
  if (!r) return -1;
  if (out) *out = r->out.bytes;
  return static_cast<int>(r->exit_code);
}

// The bare run: a window that waits for "go", its output piped into a file.
double bare_run(const std::filesystem::path& dir) {
  auto file = dir / "bare.out";
  auto go = dir / "bare.go";
  std::filesystem::remove(file);
  std::filesystem::remove(go);
  std::string pane;
  auto t0 = Clock::now();
  tmux({"new-window", "-d", "-t", "=base:", "-P", "-F", "#{pane_id}", "sh", "-c",
        "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; " + kScript},
       &pane);
  while (!pane.empty() && pane.back() == '\n') pane.pop_back();
  tmux({"pipe-pane", "-O", "-t", pane, "cat > '" + file.string() + "'"});
  std::ofstream(go).put('1');
  std::error_code ec;
  while (std::filesystem::file_size(file, ec) < 67108864ull || ec) std::this_thread::sleep_for(5ms);
  return ms_since(t0);
}

// The bare shell: a detached session, then a client on a pty until its
// first byte.
double bare_shell() {
  tmux({"kill-session", "-t", "=bare-shell"});
  auto t0 = Clock::now();
  tmux({"new-session", "-d", "-x", "80", "-y", "24", "-s", "bare-shell", "/bin/bash", "-l"});
  auto pair = quorrin::platform::PtyPair::open({24, 80, 0, 0});
  quorrin::platform::PtySpawn spawn{"tmux", {"-L", "qrbench", "-u", "attach-session", "-t", "=bare-shell"}, {{"TERM", "xterm-256color"}}, {"TMUX"}};
  auto child = pair->spawn(spawn);
  pair->close_slave();
  pollfd p{pair->master_fd(), POLLIN, 0};
  (void)::poll(&p, 1, 30000);
  double ms = ms_since(t0);
  char buf[4096];
  (void)::read(pair->master_fd(), buf, sizeof buf);
  if (child) {
    (*child)->kill();
    (void)(*child)->wait();
  }
  return ms;
}

}  // namespace

int main() {
  quorrin::test_support::TempDir dir{"qr-run-bench"};
  std::filesystem::create_directories(dir / "tmux");
  std::filesystem::create_directories(dir / "project");
  ::setenv("TMUX_TMPDIR", (dir / "tmux").c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  ::unsetenv("TMUX");
  quorrin::agents::AppState st;
  quorrin::agents::CommandRuns runs;
  auto ev = std::make_shared<Events>();
  st.events = ev;
  st.folders = std::make_shared<vz::FixedAppFolders>(dir / "c", dir / "d", dir / "h");
  {
    vz::Project p;
    p.id = "p";
    p.path = dir / "project";
    vz::Agent a;
    a.id = "bench";
    a.bare = true;
    a.port_slot = 1;
    p.agents = {a};
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(p);
  }
  tmux({"new-session", "-d", "-s", "base", "sleep", "100000"});

  std::vector<double> run_ms, base_run_ms, shell_ms, base_shell_ms;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto id = cr::command_run_start(st, runs, "p", "bench", kScript, std::nullopt, "bash", "bench");
    if (!id) {
      std::fprintf(stderr, "run failed: %s\n", id.error().c_str());
      return 1;
    }
    ev->wait(&Events::finished);
    run_ms.push_back(ms_since(t0));
    base_run_ms.push_back(bare_run(dir.path()));

    // A fresh session each round: the shell's and its terminal gone.
    (void)quorrin::agents::pty_sessions_evict(st, {"gui-shell:bench"});
    std::string killer = "kill-session";
    quorrin::kit::SubprocessOptions o{10s, 1s, 1u << 16, 1u << 16, true, false};
    (void)quorrin::kit::subprocess_run(quorrin::platform::Command{"tmux", {"-L", "quorrin", killer, "-t", "=quorrin-p-bench-shell"}},
                                       std::nullopt, o);
    auto t1 = Clock::now();
    auto key = cr::chat_shell_open(st, "p", "bench", 24, 80);
    if (!key) {
      std::fprintf(stderr, "shell failed: %s\n", key.error().c_str());
      return 1;
    }
    {
      auto g = st.get<quorrin::agents::TerminalSessions>().sessions.lock();
      quorrin::pty::pty_replay_subscribe(*g->at(*key), {});
    }
    ev->wait(&Events::shell_byte);
    shell_ms.push_back(ms_since(t1));
    base_shell_ms.push_back(bare_shell());
  }
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  auto report = [](const char* what, const std::vector<double>& a, const std::vector<double>& b, double goal) {
    double r = median(a) / median(b);
    std::printf("%-44s %9.1f ms  baseline %9.1f ms  ratio %.2fx  goal <= %.1fx %s\n", what, median(a), median(b), r,
                goal, r <= goal ? "met" : "MISSED");
  };
  std::printf("command_run_bench: medians of %d rounds, load average %.1f %.1f %.1f\n", kRounds, load[0], load[1], load[2]);
  report("gui_run_command 64 MiB until finished", run_ms, base_run_ms, 1.3);
  report("gui_open_shell until its first byte", shell_ms, base_shell_ms, 1.5);
  tmux({"kill-server"});
  (void)quorrin::kit::subprocess_run(quorrin::platform::Command{"tmux", {"-L", "quorrin", "kill-server"}}, std::nullopt,
                                     quorrin::kit::SubprocessOptions{10s, 1s, 1u << 16, 1u << 16, true, false});
  return 0;
}
