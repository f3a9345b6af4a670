// Running the store command as a real process in tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/store/test_support.h"

#ifndef STORE_CLI_TESTBIN
#error "STORE_CLI_TESTBIN names the test program"
#endif

extern char** environ;

namespace quorrin::store::testing {

struct Run {
  int status = -1;       // exit status, or -signal when killed
  std::string out, err;  // what it wrote
};

// Runs the test program with `args`, the environment plus `env`.
inline Run run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  TempDir io;
  std::string out = (io / "out").string(), err = (io / "err").string();
  std::vector<std::string> argv_s{STORE_CLI_TESTBIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.contains(kv.substr(0, kv.find('=')))) env_s.push_back(kv);
  }
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Run r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// The command's own lines, without the log lines it writes to stderr.
inline std::string messages(const std::string& err) {
  std::string out;
  size_t i = 0;
  while (i < err.size()) {
    size_t j = err.find('\n', i);
    if (j == std::string::npos) j = err.size();
    std::string line = err.substr(i, j - i);
    if (!line.starts_with("[vuvudazid] ")) out += line + "\n";
    i = j + 1;
  }
  return out;
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_TRUE(fs::atomic_write(p, text, {.sync = false}));
}

}  // namespace quorrin::store::testing
