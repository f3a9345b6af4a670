// What the clone benches share: the generated project they clone, assess
// and claim spares of, and programs run bare beside them for the baselines.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace quorrin::bench {

// `p` quoted for sh.
inline std::string sh_quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct RepoShape {
  size_t bytes = 200u << 20;  // of the 20,000 tracked files together
  uint64_t seed = 7;
  bool node_modules = true;   // an ignored dependency folder of 1,000 files
};

// A git repository at `root` with one commit: 20,000 tracked files in 200
// folders whose content does not compress away, and ignored configuration
// (.env, .env.local, .vscode/, config/local/) beside them. False when git
// fails.
inline bool generated_repo_make(const std::filesystem::path& root, const RepoShape& shape = {}) {
  namespace stdfs = std::filesystem;
  std::mt19937_64 rng(shape.seed);
  const size_t files = 20000, mean = shape.bytes / files;
  std::string buf(2 * mean, '\0');
  for (int d = 0; d < 200; ++d) {
    auto dir = root / "src" / ("m" + std::to_string(d));
    stdfs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      size_t n = mean / 2 + static_cast<size_t>(rng() % mean);
      for (size_t i = 0; i < n; i += 8) {
        uint64_t r = rng();
        std::memcpy(buf.data() + i, &r, std::min<size_t>(8, n - i));
      }
      std::ofstream(dir / ("f" + std::to_string(f) + ".dat"), std::ios::binary)
          .write(buf.data(), static_cast<std::streamsize>(n));
    }
  }
  std::ofstream(root / ".gitignore") << ".env\n.env.local\n"
                                     << (shape.node_modules ? "node_modules/\n" : "") << ".vscode/\nconfig/local/\n";
  std::ofstream(root / ".env") << "KEY=1\n";
  std::ofstream(root / ".env.local") << "LOCAL=1\n";
  stdfs::create_directories(root / ".vscode");
  std::ofstream(root / ".vscode/settings.json") << "{}\n";
  stdfs::create_directories(root / "config/local");
  for (int i = 0; i < 20; ++i) std::ofstream(root / "config/local" / ("c" + std::to_string(i) + ".json")) << "{}\n";
  if (shape.node_modules) {
    for (int p = 0; p < 50; ++p) {
      auto dir = root / "node_modules" / ("pkg" + std::to_string(p));
      stdfs::create_directories(dir);
      for (int f = 0; f < 20; ++f) std::ofstream(dir / ("i" + std::to_string(f) + ".js")) << "module.exports=" << f << ";\n";
    }
  }
  const std::string r = sh_quote(root);
  // The commit's own gc runs before it returns, not beside the rounds: a
  // repack in the background would remove loose objects under a copy.
  return std::system(("git init -q -b main " + r + " && git -C " + r + " add -A && git -C " + r +
                      " -c user.email=b@b -c user.name=b -c gc.autoDetach=false commit -q -m gen")
                         .c_str()) == 0;
}

namespace repo_detail {
inline pid_t spawn_quiet(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}
inline int wait_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
}  // namespace repo_detail

// A program run to its end with its output to /dev/null and no shell in
// between: its exit status, -1 when it could not run or was killed.
inline int program_run_quiet(const std::vector<std::string>& argv) {
  pid_t pid = repo_detail::spawn_quiet(argv);
  return pid < 0 ? -1 : repo_detail::wait_status(pid);
}

// Programs started together, as above, and waited for: whether every one
// ran and exited 0.
inline bool programs_run_quiet_all(const std::vector<std::vector<std::string>>& argvs) {
  std::vector<pid_t> pids;
  for (const auto& argv : argvs)
    if (pid_t pid = repo_detail::spawn_quiet(argv); pid >= 0) pids.push_back(pid);
  bool ok = pids.size() == argvs.size();
  for (pid_t pid : pids) ok = repo_detail::wait_status(pid) == 0 && ok;
  return ok;
}

}  // namespace quorrin::bench
