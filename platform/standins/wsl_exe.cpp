// wsl.exe stand-in: the program the app runs to reach its own Linux
// distribution, for machines without WSL. A distribution is a folder of a
// sandbox root; the command runs as the calling user with the
// distribution's HOME, and is exec'd in place, so its exit status, standard
// streams and signals are its own.
//
// Forms it speaks (the app's):
//   wsl.exe -d NAME [-u USER] [--cd DIR|~] -e PROGRAM [ARGS...]
//       runs PROGRAM with its arguments directly, without a shell;
//   wsl.exe -d NAME [-u USER] [--cd DIR|~] -- WORDS...
//       joins WORDS with single spaces and runs the text with `bash -c`, as
//       the real program hands its command line to the default shell: words
//       with spaces or quotes are not protected, so quoting faults show.
//   wsl.exe --status
//       exit 0 and a line naming the default distribution (WSL is there);
//   while the root holds a file ".wsl-off" (WSL not turned on in Windows),
//       every form answers exit 1 and the line saying WSL is not installed;
//       while it holds ".restart-pending" (turned on, Windows not restarted
//       since), exit 1 and the line asking to restart the computer;
//   wsl.exe -l -q (--list --quiet)
//       the registered distributions, one name a line; exit 1 and WSL's
//       line when there is none;
//   wsl.exe --terminate NAME (-t NAME)
//       ends every process running in the distribution: each one started
//       through this stand-in carries the distribution's folder in its
//       environment (QUORRIN_WSL_STANDIN_DIR), as do their children (a tmux
//       server, the engine it runs, a hold's cat).
//   wsl.exe --unregister NAME
//       ends the distribution's processes as --terminate does, then deletes
//       its folder, disk and all; while the root holds a file
//       ".unregister-refused", WSL's access-denied failure and exit 1 (as
//       when the distribution cannot be taken away), and nothing changes.
// With QUORRIN_WSL_STANDIN_NETNS naming a network namespace (a file such
// as /proc/PID/ns/net), commands run inside it, as a real distribution has
// a network of its own: its loopback ports reach the app's side only
// through a forwarder.
// Long names --distribution, --user, --exec are accepted too. Every other
// form (--install, --manage, --import, --export, --shutdown,
// --set-default..., a bare command line, an interactive shell) is refused
// with exit status 2 and a line naming the form on stderr, until the app
// needs it.
//
// Sandbox layout, under $QUORRIN_WSL_STANDIN_ROOT (default
// $XDG_DATA_HOME/quorrin/wsl-standin, or ~/.local/share/...):
//   NAME/                     the distribution; absent: not registered
//   NAME/etc/default-user     the default user's name (absent: "quorrin")
//   NAME/etc/quorrin/         the app's records of the distribution (its
//                             marker, distro.json), which the app's platform
//                             layer reads as the distribution's /etc/quorrin
//   NAME/home/USER/           a user's HOME (the default user's is created
//                             when missing; another must exist)
//   NAME/root/                root's HOME (created when missing)
//   NAME/usr/local/bin/       the distribution's own programs, first on PATH
//                             (a home without a login profile gets a
//                             .profile keeping them first in login shells)
//   NAME/tmp/                 the distribution's TMUX_TMPDIR, so its tmux
//                             servers are its own, apart from this machine's
//
// Fault modes, as the real program shows them:
//   unknown distribution: stderr "There is no distribution with the supplied
//     name." and "Error code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND", exit 1;
//   unknown user: stderr "<3>WSL ERROR: getpwnam(USER) failed", exit 1;
//   a program that cannot be run: stderr "<3>WSL ERROR: execvpe(PROGRAM)
//     failed: <reason>", exit 1;
//   --cd to a missing folder: stderr "<3>WSL ERROR: chdir(DIR) failed", exit 1.
#include "platform/standins/wsl_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int code, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(code);
}

[[noreturn]] void refuse_form(std::string_view arg) {
  fail(2, "wsl.exe stand-in: the form '" + std::string(arg) + "' is not built yet");
}

fs::path sandbox_root() { return quorrin::standins::wsl_standin_root(); }

bool plain_name(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return s.find('/') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// Every process of this user whose environment names `dir` as its
// distribution folder gets SIGKILL, as WSL ends a terminated distribution.
int terminate_distro(const fs::path& dir) {
  const std::string mark = "QUORRIN_WSL_STANDIN_DIR=" + dir.string();
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  for (int round = 0; round < 5; ++round) {
    int found = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 1;
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0' || pid == self) continue;
      std::string base = std::string("/proc/") + e->d_name;
      struct stat st{};
      if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
      std::ifstream env(base + "/environ", std::ios::binary);
      std::string entry;
      bool ours = false;
      while (std::getline(env, entry, '\0'))
        if (entry == mark) {
          ours = true;
          break;
        }
      if (ours && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++found;
    }
    ::closedir(d);
    if (found == 0) break;
    ::usleep(50000);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    std::string_view a1 = argv[1];
    std::error_code ec;
    // WSL not turned on in Windows: its own programs answer only that.
    if (fs::exists(sandbox_root() / ".wsl-off", ec))
      fail(1, "Windows Subsystem for Linux is not installed. You can install by running 'wsl.exe --install'.");
    // Turned on, Windows not restarted since: the same, asking for that.
    if (fs::exists(sandbox_root() / ".restart-pending", ec))
      fail(1, "The Windows Subsystem for Linux needs a restart to finish installing. Please restart your computer.");
    if (a1 == "--status") {
      std::printf("Default Distribution: Quorrin\nDefault Version: 2\n");
      return 0;
    }
    if ((a1 == "-l" || a1 == "--list") && argc == 3 &&
        (std::string_view(argv[2]) == "-q" || std::string_view(argv[2]) == "--quiet")) {
      std::vector<std::string> names;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(sandbox_root(), ec))
        if (e.is_directory(ec) && plain_name(e.path().filename().string())) names.push_back(e.path().filename().string());
      if (names.empty())
        fail(1, "Windows Subsystem for Linux has no installed distributions.\nError code: Wsl/WSL_E_DEFAULT_DISTRO_NOT_FOUND");
      for (const auto& n : names) std::printf("%s\n", n.c_str());
      return 0;
    }
    if ((a1 == "--terminate" || a1 == "-t") && argc == 3) {
      std::string name = argv[2];
      std::error_code ec;
      fs::path dir = sandbox_root() / name;
      if (!plain_name(name) || !fs::is_directory(dir, ec))
        fail(1, "There is no distribution with the supplied name.\nError code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND");
      std::printf("The operation completed successfully.\n");
      return terminate_distro(fs::absolute(dir).lexically_normal());
    }
    if (a1 == "--unregister" && argc == 3) {
      std::string name = argv[2];
      std::error_code ec;
      fs::path dir = sandbox_root() / name;
      if (!plain_name(name) || !fs::is_directory(dir, ec))
        fail(1, "There is no distribution with the supplied name.\nError code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND");
      if (fs::exists(sandbox_root() / ".unregister-refused", ec))
        fail(1, "Access is denied.\nError code: Wsl/Service/UnregisterDistro/E_ACCESSDENIED");
      std::printf("Unregistering.\nThe operation completed successfully.\n");
      terminate_distro(fs::absolute(dir).lexically_normal());
      fs::remove_all(dir, ec);
      if (ec) fail(1, "Error code: Wsl/Service/UnregisterDistro/" + ec.message());
      return 0;
    }
  }
  std::optional<std::string> distro, user, cd;
  enum class Mode { none, exec, shell } mode = Mode::none;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view what) -> std::string {
      if (i + 1 >= argc) fail(1, "wsl.exe: missing argument for " + std::string(what));
      return argv[++i];
    };
    if (a == "-d" || a == "--distribution") {
      distro = value(a);
    } else if (a == "-u" || a == "--user") {
      user = value(a);
    } else if (a == "--cd") {
      cd = value(a);
    } else if (a == "-e" || a == "--exec") {
      mode = Mode::exec;
      ++i;
      break;
    } else if (a == "--") {
      mode = Mode::shell;
      ++i;
      break;
    } else {
      refuse_form(a);
    }
  }
  if (mode == Mode::none) refuse_form(distro ? "interactive shell" : "no distribution");
  if (!distro) refuse_form("default distribution");
  if (i >= argc) fail(1, "wsl.exe: no command given");

  fs::path dir = sandbox_root() / *distro;
  std::error_code ec;
  if (!plain_name(*distro) || !fs::is_directory(dir, ec))
    fail(1, "There is no distribution with the supplied name.\nError code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND");

  std::string default_user = "quorrin";
  if (std::ifstream f(dir / "etc" / "default-user"); f) {
    std::string line;
    if (std::getline(f, line) && plain_name(line)) default_user = line;
  }
  std::string name = user.value_or(default_user);
  fs::path home;
  if (name == "root") {
    home = dir / "root";
    fs::create_directories(home, ec);
  } else {
    if (!plain_name(name)) fail(1, "<3>WSL ERROR: getpwnam(" + name + ") failed");
    home = dir / "home" / name;
    if (name == default_user) fs::create_directories(home, ec);
    if (!fs::is_directory(home, ec)) fail(1, "<3>WSL ERROR: getpwnam(" + name + ") failed");
  }

  // A real distribution's login shells keep its /usr/local/bin on PATH; this
  // machine's /etc/profile would drop the distribution's own folder, so a
  // home without a login profile gets one that puts it back, as a
  // distribution's skeleton files would.
  if (!fs::exists(home / ".profile", ec) && !fs::exists(home / ".bash_profile", ec) &&
      !fs::exists(home / ".bash_login", ec)) {
    std::ofstream profile(home / ".profile");
    profile << "# Written by the wsl.exe stand-in: the distribution's own programs stay\n"
               "# first on PATH in login shells too.\n"
               "d=\"$QUORRIN_WSL_STANDIN_DIR/usr/local/bin\"\n"
               "case \":$PATH:\" in *\":$d:\"*) ;; *) [ -d \"$d\" ] && PATH=\"$d:$PATH\" ;; esac\n"
               "unset d\n";
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("USER", name.c_str(), 1);
  ::setenv("LOGNAME", name.c_str(), 1);
  ::setenv("WSL_DISTRO_NAME", distro->c_str(), 1);
  ::setenv("QUORRIN_WSL_STANDIN_DIR", fs::absolute(dir).lexically_normal().c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  fs::path tmp = dir / "tmp";
  fs::create_directories(tmp, ec);
  ::setenv("TMUX_TMPDIR", tmp.c_str(), 1);
  ::unsetenv("TMUX");
  fs::path own_bin = dir / "usr" / "local" / "bin";
  if (fs::is_directory(own_bin, ec)) {
    const char* p = std::getenv("PATH");
    std::string path = own_bin.string() + ":" + (p ? p : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
  }
  if (cd) {
    std::string target = *cd == "~" ? home.string() : *cd;
    if (::chdir(target.c_str()) != 0) fail(1, "<3>WSL ERROR: chdir(" + *cd + ") failed");
  }

  if (const char* ns = std::getenv("QUORRIN_WSL_STANDIN_NETNS"); ns && *ns) {
    int fd = ::open(ns, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
      fail(1, "<3>WSL ERROR: the distribution's network cannot be entered: " + std::string(std::strerror(errno)));
    ::close(fd);
  }

  std::vector<char*> args;
  std::string script;
  if (mode == Mode::exec) {
    for (int k = i; k < argc; ++k) args.push_back(argv[k]);
  } else {
    for (int k = i; k < argc; ++k) {
      if (k > i) script += ' ';
      script += argv[k];
    }
    args = {const_cast<char*>("bash"), const_cast<char*>("-c"), script.data()};
  }
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  int err = errno;
  fail(1, "<3>WSL ERROR: execvpe(" + std::string(args[0]) + ") failed: " + std::strerror(err));
}
