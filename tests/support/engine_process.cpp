#include "tests/support/engine_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/text/digits.h"
#include "engine/fleet/proctree.h"

extern char** environ;

namespace quorrin::test_support {

using Clock = std::chrono::steady_clock;

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::expected<EngineProcess, std::string> EngineProcess::start(const std::string& binary, const EngineOptions& opts,
                                                               const std::filesystem::path& output_file) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The spawn cap counts every app's harnesses on the machine, other tests'
  // too; a test that means a cap sets its own.
  if (!env.contains("QUORRIN_MAX_CLAUDE_PROCS")) env["QUORRIN_MAX_CLAUDE_PROCS"] = "100000";
  for (const auto& name : opts.unset) env.erase(name);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(std::string("posix_spawn: ") + std::strerror(rc));
  return EngineProcess(pid, output_file);
}

EngineProcess::EngineProcess(EngineProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_(std::move(o.out_)), status_(o.status_) {}

EngineProcess::~EngineProcess() {
  if (pid_ > 0 && !status_) {
    // The engine's children run in sessions of their own and outlive it; one
    // that reads no more input never sees the end of it. So the whole tree
    // goes with the engine: stopped first, the engine before the rest, so
    // no process of it reaps another (whose pid could then be another's)
    // before all are killed.
    ::kill(pid_, SIGSTOP);
    std::vector<pid_t> tree;
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& r : fleet::proctree_descendants({static_cast<uint32_t>(pid_)})) {
        const pid_t p = static_cast<pid_t>(r.pid);
        if (p == pid_ || std::find(tree.begin(), tree.end(), p) != tree.end()) continue;
        ::kill(p, SIGSTOP);
        tree.push_back(p);
        grew = true;
      }
    }
    for (pid_t p : tree) ::kill(p, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::optional<int> EngineProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool EngineProcess::wait_healthy(const Endpoint& ep, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (wait_exit(std::chrono::milliseconds(0))) return false;
    auto a = http_get(ep, "/health", std::chrono::milliseconds(500));
    if (a && a->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void EngineProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string EngineProcess::output() const { return read_file(out_); }

bool EngineProcess::wait_output(std::string_view needle, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (output().find(needle) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A loopback port free when asked, below the kernel's ephemeral range: a
// port the kernel hands out can be taken again at any moment as the source
// port of another connection on the machine before the caller listens on it.
uint16_t free_loopback_port() {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lk(mu);
  auto free_port = [](uint32_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  uint32_t ephemeral_low = 32768;
  {
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    if (uint32_t low = 0; f >> low) ephemeral_low = std::max<uint32_t>(low, 12000);
  }
  for (int tries = 0; tries < 500; ++tries) {
    const uint32_t p = 10000 + static_cast<uint32_t>(rng() % (ephemeral_low - 10000));
    if (free_port(p)) return static_cast<uint16_t>(p);
  }
  // No port of that range is free: one of the kernel's, as a last resort.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::optional<uint16_t> listen_port_in(std::string_view output) {
  constexpr std::string_view kMark = "tillerd.listen port=";
  size_t at = output.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + kMark.size());
  size_t end = rest.find_first_not_of("0123456789");
  // A line only half written yet ends without a blank after the digits.
  if (end == std::string_view::npos) return std::nullopt;
  auto port = quorrin::text::digits_value(rest.substr(0, end), UINT16_MAX);
  if (!port) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

std::optional<uint16_t> listening_port_of(pid_t pid) {
  // The process's sockets by inode, then the loopback one in LISTEN state.
  std::set<std::string> inodes;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(it->path(), lec).string();
    if (!lec && target.starts_with("socket:[") && target.ends_with("]")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != "0A" || !local.starts_with("0100007F:") || !inodes.contains(inode)) continue;
    return static_cast<uint16_t>(std::stoul(local.substr(9), nullptr, 16));
  }
  return std::nullopt;
}

std::expected<Endpoint, std::string> EngineProcess::wait_serving(const std::filesystem::path& engine_log,
                                                                 std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto port = listen_port_in(output());
    if (!port && !engine_log.empty()) port = listen_port_in(read_file(engine_log));
    // Asked for port 0, the line names 0: the port is the one it listens on.
    if (port == 0) port = listening_port_of(pid_);
    if (port) {
      Endpoint ep = Endpoint::tcp(*port);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (wait_healthy(ep, std::max(left, std::chrono::milliseconds(0)))) return ep;
      break;
    }
    if (wait_exit(std::chrono::milliseconds(0)) || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected("engine did not come up: " + output());
}

}  // namespace quorrin::test_support
