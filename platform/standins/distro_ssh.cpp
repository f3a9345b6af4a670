// ssh as a distribution of the wsl.exe stand-in runs it. ssh takes its
// home from the account database, never from HOME: its ~/.ssh/config, the
// keys ~/.ssh names, known_hosts and "%d". In a real WSL distribution that
// home is the distribution user's own; a stand-in distribution is a folder
// of this machine, whose account database names this machine's home. So
// the stand-in puts this program first on the distribution's PATH (every
// ssh there, rsync's and mosh's too, is this one): it runs the next ssh on
// PATH in user and mount namespaces of its own where the account database
// gives the caller's id the distribution's HOME, as the distribution's
// /etc/passwd would.
//
// Where namespaces cannot be made, ssh runs as it is (this machine's home);
// nothing else changes: its arguments, streams, exit status and signals are
// ssh's own (exec'd in place), and its network is the caller's.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The first "ssh" on PATH that is not this program.
std::string next_ssh() {
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      const fs::path cand = fs::path(dir) / "ssh";
      if (::access(cand.c_str(), X_OK) == 0 && fs::canonical(cand, ec) != self && !ec) return cand.string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

bool write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// /etc/passwd with the caller's home made `home` (a line added when the id
// has none).
std::string passwd_with_home(uid_t uid, gid_t gid, const std::string& home) {
  std::ifstream in("/etc/passwd");
  std::ostringstream out;
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t at; (at = line.find(':', start)) != std::string::npos; start = at + 1) f.push_back(line.substr(start, at - start));
    f.push_back(line.substr(start));
    if (!found && f.size() == 7 && f[2] == std::to_string(uid)) {
      found = true;
      f[5] = home;
      line = f[0];
      for (size_t i = 1; i < f.size(); ++i) line += ":" + f[i];
    }
    out << line << '\n';
  }
  if (!found) {
    const char* user = std::getenv("USER");
    out << (user && *user ? user : "quorrin") << ":x:" << uid << ':' << gid << "::" << home << ":/bin/bash\n";
  }
  return out.str();
}

// The user and mount namespaces with the caller's own ids, and a private
// view of the mounts; false at the first step that fails.
bool namespaces_enter(uid_t uid, gid_t gid) {
  return ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
         write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n") &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The namespaces and the account database. Where they cannot be made (a
// machine that refuses them, or grants no rights inside them) ssh sees
// this machine's as before: a child tries first, since a namespace made
// but not mapped cannot be left and would leave ssh without its own id.
void home_view(const std::string& home) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const std::string text = passwd_with_home(uid, gid, home);
  const pid_t probe = ::fork();
  if (probe == 0) ::_exit(namespaces_enter(uid, gid) ? 0 : 1);
  int st = 0;
  if (probe < 0 || ::waitpid(probe, &st, 0) != probe || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return;
  if (!namespaces_enter(uid, gid)) {
    std::fprintf(stderr, "ssh: the distribution's user cannot be set up: %s\n", std::strerror(errno));
    std::exit(255);
  }
  // The copy lives in the distribution's own tmp; the mount keeps it once
  // its name is gone.
  const char* dir = std::getenv("QUORRIN_WSL_STANDIN_DIR");
  std::string tmpl = (dir && *dir ? std::string(dir) + "/tmp" : std::string("/tmp")) + "/.ssh-passwd.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fchmod(fd, 0644) == 0;
  ::close(fd);
  if (written) (void)::mount(name.data(), "/etc/passwd", nullptr, MS_BIND, nullptr);
  ::unlink(name.data());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string ssh = next_ssh();
  if (ssh.empty()) {
    std::fprintf(stderr, "ssh: command not found\n");
    return 127;
  }
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/' && std::getenv("QUORRIN_WSL_STANDIN_DIR")) home_view(home);
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  ::execv(ssh.c_str(), args.data());
  std::fprintf(stderr, "ssh: %s: %s\n", ssh.c_str(), std::strerror(errno));
  return 127;
}
