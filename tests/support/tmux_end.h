// For tests: a tmux server of the test's ended, and what ran in its panes
// waited for, before the test's folders go.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/fs.h"

namespace quorrin::test_support {

// The processes of the session `sid` (a tmux pane's, which tmux starts as a
// session of its own), zombies aside.
inline bool session_runs(pid_t sid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = ::quorrin::fs::read_file(e.path() / "stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) == 4 &&
        session == sid && state != 'Z')
      return true;
  }
  return false;
}

// Ends the tmux server "quorrin" whose TMUX_TMPDIR is `dir` and waits (at
// most 10 s) until what ran in its panes has ended: a harness that still
// writes as it ends (Claude Code saves its settings when hung up on) would
// otherwise write into the test's folder after it is removed.
inline void tmux_server_end(const std::filesystem::path& dir) {
  std::string quoted;
  for (char c : dir.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const std::string tmux = "TMUX_TMPDIR='" + quoted + "' tmux -L quorrin ";
  std::vector<pid_t> panes;
  if (FILE* f = ::popen((tmux + "list-panes -a -F '#{pane_pid}' 2>/dev/null").c_str(), "r")) {
    long pid = 0;
    while (std::fscanf(f, "%ld", &pid) == 1) panes.push_back(static_cast<pid_t>(pid));
    ::pclose(f);
  }
  (void)std::system((tmux + "kill-server >/dev/null 2>&1").c_str());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pid_t p : panes)
    while (session_runs(p) && std::chrono::steady_clock::now() < until) ::usleep(20'000);
}

}  // namespace quorrin::test_support
