// wsl.exe stand-in: the program the app runs to reach its own Linux
// distribution, for machines without WSL. A distribution is a folder of a
// sandbox root; the command runs as the calling user with the
// distribution's HOME, with this program's standard streams, and this
// program ends as it ends (its exit status, its signal): in a plain
// distribution it is exec'd in place; in an installed one it runs as this
// program's child in the distribution's session (below), which hands on the
// signals sent to it and takes the command down when it is killed.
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
//   wsl.exe --install IMAGE --name NAME --location DIR --web-download --no-launch
//       registers NAME from our image of IMAGE ("Ubuntu-24.04" only): the
//       folder NAME/ with the image's programs (below) and root as its
//       default user, its disk file DIR/ext4.vhdx; with
//       $QUORRIN_WSL_STANDIN_IMAGE naming a folder, that folder's tree is
//       laid over the image (a test's own programs, a pinned CLI). While the
//       root holds ".install-fails", the download's failure and exit 1;
//   wsl.exe --manage NAME --set-default-user USER
//       makes USER (an account of the distribution) its default user.
// Long names --distribution, --user, --exec are accepted too. Every other
// form (--import, --export, --shutdown, --set-default..., a bare command
// line, an interactive shell) is refused with exit status 2 and a line
// naming the form on stderr, until the app needs it.
//
// An installed distribution (one holding ".standin-image") runs its
// commands in namespaces of its own, so what its root does never reaches
// this machine: one session per account (its root's, its users'), whose
// user, mount and pid namespaces every command of that account joins, so
// the distribution's processes see and read each other, as WSL runs them,
// and see none of this machine's (its /proc is the session's); a command's
// number there is this program's own, so commands of two sessions running at
// once never share a $$ (their /tmp is this machine's). A session
// starts with the first command and ends once nothing runs in it; its init
// is pid 1 there ("wsl.exe --session-init", which NAME/.work/session-ACCOUNT
// names, under the lock NAME/.work/sessions.lock). /etc and /usr are overlays whose changes land
// in NAME/etc and NAME/usr (each session's overlays work in a folder of
// their own under NAME/.work, so sessions may run side by side), /home and
// /root are NAME/home and NAME/root. The account files' lock names
// (passwd.lock, shadow.lock, ...) of this machine's /etc are hidden there
// (NAME/.work/etc-locks), so a useradd running here at the same moment
// never locks the distribution's accounts. Under a test's switch
// (QUORRIN_TEST_WSL_HOMES_INSIDE, wsl_root.h) its users' HOMEs are named
// as inside it (/home/USER, /root) and --cd goes to a folder named so.
// A command as root: users map one to one when the caller is root
// (useradd's chown works), else the distribution's root is the caller. A
// command as another account of the distribution (the default user's,
// without -u) runs as that account's ids, which are the caller's one id:
// so `id -un`, `whoami`, HOME, USER and LOGNAME all name that user, who owns
// its home and is no root (a CLI that refuses root runs), whoever calls.
// The image's own `sudo` (runs its command), `whoami` ($USER) and
// `visudo -cf` (the sudoers lines checked) stand in for Ubuntu's.
//
// Sandbox layout, under $QUORRIN_WSL_STANDIN_ROOT (default
// $XDG_DATA_HOME/quorrin/wsl-standin, or ~/.local/share/...):
//   NAME/                     the distribution; absent: not registered
//   .drives/LETTER/           Windows drive LETTER: (lower case), which the
//                             app opens for a distribution's /mnt/LETTER;
//                             an installed distribution's /mnt holds these
//                             drives alone (a plain one sees this machine's)
//   NAME/etc/default-user     the default user's name (absent: "quorrin")
//   NAME/etc/quorrin/         the app's records of the distribution (its
//                             marker, distro.json), which the app's platform
//                             layer reads as the distribution's /etc/quorrin
//   NAME/home/USER/           a user's HOME (the default user's is created
//                             when missing; another must exist)
//   NAME/root/                root's HOME (created when missing)
//   NAME/usr/local/bin/       the distribution's own programs, first on PATH
//                             (a home without a login profile gets a
//                             .profile keeping them first in login shells);
//                             then distro/ beside this program, whose ssh
//                             takes the distribution's HOME as its home
//                             (distro_ssh.cpp), as a real distribution's
//                             account database has it
//   NAME/tmp/                 the distribution's TMUX_TMPDIR and TMPDIR (the
//                             caller's TMPDIR where WSLENV shares it), so
//                             its tmux servers and temporary files are its
//                             own, apart from this machine's
//                             (a short folder linked from NAME/tmp/tmux-<uid>
//                             where NAME lies too deep for a socket's address)
//
// A root holding ".hang": every run sleeps for an hour before it begins (a
// WSL that stopped answering).
//
// Fault modes, as the real program shows them:
//   unknown distribution: stderr "There is no distribution with the supplied
//     name." and "Error code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND", exit 1;
//   unknown user: stderr "<3>WSL ERROR: getpwnam(USER) failed", exit 1;
//   a program that cannot be run: stderr "<3>WSL ERROR: execvpe(PROGRAM)
//     failed: <reason>", exit 1;
//   --cd to a missing folder: stderr "<3>WSL ERROR: chdir(DIR) failed", exit 1.
#include "platform/standins/wsl_root.h"
#include "base/text/digits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// Makes the folders of `rel` below the distribution's folder `dir`, a level
// at a time from `dir` as it was opened, never `dir` itself: a command that
// meets the distribution's removal or move (between its look and its first
// folder) makes no empty distribution in its place. False when `dir` is not
// there or a level cannot be made.
bool make_below(const fs::path& dir, const fs::path& rel) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
      ::close(fd);
      return false;
    }
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return false;
    fd = next;
  }
  ::close(fd);
  return true;
}

bool plain_name(std::string_view s) {
  // ".drives" holds the drives (wsl_root.h), never a distribution.
  if (s.empty() || s == "." || s == ".." || s == ".drives") return false;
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


// The image's programs that stand in for Ubuntu's in an installed
// distribution (its /usr/local/bin comes first on PATH).
constexpr const char* kImageSudo =
    "#!/bin/bash\n"
    "# The image's sudo: commands already run as the distribution's root.\n"
    "while [ $# -gt 0 ]; do case \"$1\" in -n|-E|-H|-S) shift ;; -u) shift 2 ;; --) shift; break ;; -*) shift ;; *) break ;; esac; done\n"
    "[ $# -gt 0 ] || exit 0\n"
    "exec \"$@\"\n";
constexpr const char* kImageWhoami =
    "#!/bin/sh\n"
    "# The image's whoami: the user wsl.exe started the command as.\n"
    "printf '%s\\n' \"${USER:-root}\"\n";
constexpr const char* kImageVisudo =
    "#!/bin/sh\n"
    "# The image's visudo: -cf FILE checks each rule line's form.\n"
    "[ \"$1\" = -cf ] && [ -f \"$2\" ] || { echo 'usage: visudo -cf FILE' >&2; exit 1; }\n"
    "grep -v -e '^#' -e '^[[:space:]]*$' \"$2\" | grep -qvE '^[a-z_][a-z0-9_-]* ALL=\\(ALL\\) NOPASSWD:ALL$' && { echo \"$2: syntax error\" >&2; exit 1; }\n"
    "echo \"$2: parsed OK\"\n";

void write_program(const fs::path& p, const char* body) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << body;
  f.close();
  ::chmod(p.c_str(), 0755);
}

// --install: the image laid out as the folder of a new distribution.
int install_distro(int argc, char** argv) {
  std::string image, name, location;
  bool web = false, no_launch = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--name" && i + 1 < argc) name = argv[++i];
    else if (a == "--location" && i + 1 < argc) location = argv[++i];
    else if (a == "--web-download") web = true;
    else if (a == "--no-launch") no_launch = true;
    else if (!a.starts_with("-") && image.empty()) image = a;
    else refuse_form(a);
  }
  if (!web || !no_launch || location.empty()) refuse_form("--install without --location, --web-download or --no-launch");
  if (image != "Ubuntu-24.04") fail(1, "Invalid distribution name: '" + image + "'.\nError code: Wsl/InstallDistro/WSL_E_DISTRO_NOT_FOUND");
  if (!plain_name(name)) fail(1, "The supplied name is not valid.\nError code: Wsl/InstallDistro/E_INVALIDARG");
  std::error_code ec;
  const fs::path dir = sandbox_root() / name;
  if (fs::exists(dir, ec)) fail(1, "A distribution with the supplied name already exists.\nError code: Wsl/InstallDistro/ERROR_ALREADY_EXISTS");
  if (fs::exists(sandbox_root() / ".install-fails", ec))
    fail(1, "Downloading: Ubuntu 24.04 LTS\nThe server name or address could not be resolved\nError code: Wsl/InstallDistro/WININET_E_NAME_NOT_RESOLVED");
  // Laid out beside the final folder and renamed in, so a listing never
  // shows half an image.
  const fs::path part = sandbox_root() / ("." + name + ".installing-" + std::to_string(::getpid()));
  fs::remove_all(part, ec);
  for (const char* sub : {"etc/sudoers.d", "usr/local/bin", "home", "root", "tmp", ".work/etc", ".work/usr"})
    fs::create_directories(part / sub, ec);
  write_program(part / "usr/local/bin/sudo", kImageSudo);
  write_program(part / "usr/local/bin/whoami", kImageWhoami);
  write_program(part / "usr/local/bin/visudo", kImageVisudo);
  { std::ofstream(part / "etc/default-user") << "root\n"; }
  if (const char* t = std::getenv("QUORRIN_WSL_STANDIN_IMAGE"); t && *t)
    fs::copy(t, part, fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks, ec);
  { std::ofstream(part / ".standin-image") << image << "\n"; }
  fs::create_directories(location, ec);
  { std::ofstream(fs::path(location) / "ext4.vhdx", std::ios::binary); }
  fs::rename(part, dir, ec);
  if (ec) {
    fs::remove_all(part, ec);
    fail(1, "Error code: Wsl/InstallDistro/E_FAIL");
  }
  std::printf("Installing: Ubuntu 24.04 LTS\nDistribution successfully installed.\n");
  return 0;
}

// The user's line in the distribution's /etc/passwd (its own copy, when it
// has one, is the whole file; else this machine's).
std::optional<std::string> distro_passwd_line(const fs::path& dir, const std::string& user) {
  for (fs::path p : {dir / "etc/passwd", fs::path("/etc/passwd")}) {
    std::ifstream f(p);
    if (!f) continue;
    std::string line;
    while (std::getline(f, line))
      if (line.rfind(user + ":", 0) == 0) return line;
    if (p == dir / "etc/passwd") return std::nullopt;
  }
  return std::nullopt;
}

// Whether the distribution knows the user.
bool distro_knows_user(const fs::path& dir, const std::string& user) { return distro_passwd_line(dir, user).has_value(); }

// An account of the distribution: its ids in its /etc/passwd.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};
// None for a user it does not know or a line whose ids are no numbers.
std::optional<Account> distro_account(const fs::path& dir, const std::string& user) {
  auto line = distro_passwd_line(dir, user);
  if (!line) return std::nullopt;
  // name:password:uid:gid:...
  std::vector<std::string_view> f;
  for (std::string_view rest = *line; f.size() < 4;) {
    const size_t c = rest.find(':');
    f.push_back(rest.substr(0, c));
    if (c == std::string_view::npos) break;
    rest.remove_prefix(c + 1);
  }
  if (f.size() < 4) return std::nullopt;
  auto uid = quorrin::text::digits_value(f[2], UINT32_MAX - 1), gid = quorrin::text::digits_value(f[3], UINT32_MAX - 1);
  if (!uid || !gid) return std::nullopt;
  return Account{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
}

// A caller that is this machine's root runs the distribution's root with
// every id mapped, so useradd gives a new account's home to the account's
// own id; the user's commands run as the caller's one id, which would not
// own it. What in the home the account's id holds is given to the caller
// once, when the home itself is found so. Only a real folder
// "<distribution>/home/USER" is taken over, reached without a link from the
// distribution's folder, and nothing below it is followed through a link
// (each entry changes as itself): a home or an entry that is a link to
// folders elsewhere leaves what lies there to its owner. The home itself
// changes last, so a take-over cut short is taken up again.
void home_take(const fs::path& dir, const std::string& user, const Account& a) {
  if (::getuid() != 0 || a.uid == 0) return;
  auto below = [](int at, const char* name) {
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  };
  const int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return;
  const int homes = below(top, "home");
  ::close(top);
  if (homes < 0) return;
  const int home = below(homes, user.c_str());
  ::close(homes);
  if (home < 0) return;
  struct stat st{};
  if (::fstat(home, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != a.uid) {
    ::close(home);
    return;
  }
  // The folders still to walk, each open; an entry is looked at and changed
  // through the folder that holds it.
  std::vector<int> todo{::dup(home)};
  while (!todo.empty()) {
    const int fd = todo.back();
    todo.pop_back();
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat es{};
      if (::fstatat(::dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (es.st_uid == a.uid) (void)::fchownat(::dirfd(d), e->d_name, 0, 0, AT_SYMLINK_NOFOLLOW);
      if (S_ISDIR(es.st_mode))
        if (int sub = below(::dirfd(d), e->d_name); sub >= 0) todo.push_back(sub);
    }
    ::closedir(d);
  }
  (void)::fchown(home, 0, 0);
  ::close(home);
}

int manage_distro(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[3]) != "--set-default-user") refuse_form("--manage");
  std::string name = argv[2], user = argv[4];
  std::error_code ec;
  const fs::path dir = sandbox_root() / name;
  if (!plain_name(name) || !fs::is_directory(dir, ec))
    fail(1, "There is no distribution with the supplied name.\nError code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND");
  if (!plain_name(user) || (user != "root" && !distro_knows_user(dir, user) && !fs::is_directory(dir / "home" / user, ec)))
    fail(1, "The user could not be found.\nError code: Wsl/Service/WSL_E_USER_NOT_FOUND");
  std::ofstream(dir / "etc" / "default-user", std::ios::trunc) << user << "\n";
  return 0;
}

void write_proc(pid_t pid, const char* file, const std::string& text) {
  std::string p = "/proc/" + std::to_string(pid) + "/" + file;
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail(1, std::string("<3>WSL ERROR: the distribution cannot be started: ") + file + ": " + std::strerror(errno));
  ::close(fd);
}

// This process's mount namespace, as the number /proc names it by.
std::string mount_ns_id(const std::string& pid) {
  char buf[64];
  ssize_t n = ::readlink(("/proc/" + pid + "/ns/mnt").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string_view v(buf, static_cast<size_t>(n));
  size_t open = v.find('['), close = v.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) return "";
  return std::string(v.substr(open + 1, close - open - 1));
}

// Removes a work folder the kernel left (its inner folder has no
// permissions at all).
void remove_work_folder(const fs::path& p) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto& e : fs::directory_iterator(p, ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(p, ec);
}

// Each session's overlays get a work folder of their own: overlays that
// share one clear each other's work as they mount, and two commands running
// at once in the distribution then fail their writes to /etc. The folder is
// made under a passing name, locked (flock) and only then given its "ns-"
// name; its maker and the session's init hold the lock, so it is released
// once the session has ended, and nothing else is in its namespaces (they
// die with the init). Run before each command: the "ns-" folders no one
// holds are removed. The lock, not a look at /proc, decides: a look can miss
// a live session (its maker ending, its init not yet listed) and take the
// folder its overlays copy up through.
int session_work_lock = -1;

void sweep_work_folders(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(dir / ".work", ec))
    if (e.path().filename().string().starts_with("ns-")) folders.push_back(e.path());
  for (const auto& f : folders) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) remove_work_folder(f);
    ::close(fd);
  }
}

// The lock files useradd, usermod and passwd take on this machine's
// account files would show through the distribution's /etc overlay, and a
// command there then finds its accounts locked by a process it cannot see.
// A layer of whiteouts for those names (0/0 character devices, which the
// kernel lets anyone make) lies between the distribution's changes and this
// machine's /etc, so the distribution only ever sees its own lock files:
// also when it takes a lock a second time, after this machine's useradd
// took the same name meanwhile. Made once per distribution, renamed into
// place whole. Empty when it cannot be made: then /etc alone lies below.
fs::path account_lock_layer(const fs::path& dir) {
  const fs::path layer = dir / ".work" / "etc-locks";
  std::error_code ec;
  if (fs::is_directory(layer, ec)) return layer;
  const fs::path part = dir / ".work" / ("etc-locks.part-" + std::to_string(::getpid()));
  fs::remove_all(part, ec);
  if (!make_below(dir, fs::path(".work") / part.filename())) return {};
  for (const char* f : {"passwd", "shadow", "group", "gshadow", "subuid", "subgid"})
    if (::mknod((part / (std::string(f) + ".lock")).c_str(), S_IFCHR, ::makedev(0, 0)) != 0) {
      fs::remove_all(part, ec);
      return {};
    }
  fs::rename(part, layer, ec);
  if (ec) fs::remove_all(part, ec);  // another command put its own in place first
  return fs::is_directory(layer, ec) ? layer : fs::path();
}

// The namespaces a new session of the distribution gets: user, mount and
// pid namespaces made by this process (forked for it, never the command
// itself), with the distribution's folders laid over the machine's (see
// the header). `account`: the distribution's user the session runs as
// (none: its root).
void make_session_namespaces(const fs::path& dir, std::optional<Account> account) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) fail(1, "<3>WSL ERROR: pipe failed");
  pid_t helper = -1;
  if (uid == 0 && !account) {
    // Only a process outside the new namespace can map more than one id.
    helper = ::fork();
    if (helper == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(1);
      pid_t parent = ::getppid();
      write_proc(parent, "uid_map", "0 0 65536\n");
      write_proc(parent, "gid_map", "0 0 65536\n");
      ::_exit(0);
    }
    if (helper < 0) fail(1, "<3>WSL ERROR: fork failed");
  }
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0)
    fail(1, std::string("<3>WSL ERROR: the distribution cannot be started: ") + std::strerror(errno));
  if (helper > 0) {
    if (::write(go[1], "g", 1) != 1) fail(1, "<3>WSL ERROR: pipe failed");
    int st = 0;
    ::waitpid(helper, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::exit(1);
  } else {
    // The caller is this one id: the distribution's root, or its user, who
    // then owns what the caller owns (its home, the drives) and is no root.
    write_proc(::getpid(), "setgroups", "deny");
    write_proc(::getpid(), "uid_map", std::to_string(account ? account->uid : 0) + " " + std::to_string(uid) + " 1\n");
    write_proc(::getpid(), "gid_map", std::to_string(account ? account->gid : 0) + " " + std::to_string(gid) + " 1\n");
  }
  ::close(go[0]);
  ::close(go[1]);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail(1, std::string("<3>WSL ERROR: mount failed: ") + std::strerror(errno));
  std::error_code ec;
  // Named by the namespace and made new: a number the kernel gives again may
  // still name an older folder that another command's sweep is removing.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const fs::path work_name = "ns-" + mount_ns_id("self") + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  const fs::path work = dir / ".work" / work_name;
  const fs::path part_name = "part-" + work_name.string();
  if (!make_below(dir, fs::path(".work") / part_name))
    fail(1, "<3>WSL ERROR: the distribution cannot be started: .work");
  session_work_lock = ::open((dir / ".work" / part_name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (session_work_lock < 0 || ::flock(session_work_lock, LOCK_EX) != 0 ||
      ::rename((dir / ".work" / part_name).c_str(), work.c_str()) != 0)
    fail(1, std::string("<3>WSL ERROR: the distribution cannot be started: ") + std::strerror(errno));
  const fs::path locks = account_lock_layer(dir);
  for (const char* top : {"etc", "usr"}) {
    make_below(dir, fs::path(".work") / work_name / top);
    const std::string lower = (top == std::string_view("etc") && !locks.empty() ? locks.string() + ":" : "") + "/" + top;
    std::string opts = "lowerdir=" + lower + ",upperdir=" + (dir / top).string() +
                       ",workdir=" + (work / top).string();
    if (::mount("overlay", (std::string("/") + top).c_str(), "overlay", 0, opts.c_str()) != 0)
      fail(1, "<3>WSL ERROR: the distribution's /" + std::string(top) + " cannot be mounted: " + std::strerror(errno));
  }
  for (const char* top : {"home", "root"}) {
    make_below(dir, top);
    if (::mount((dir / top).c_str(), (std::string("/") + top).c_str(), nullptr, MS_BIND, nullptr) != 0)
      fail(1, "<3>WSL ERROR: the distribution's /" + std::string(top) + " cannot be mounted: " + std::strerror(errno));
  }
  // Windows' drives: /mnt holds one folder per drive of the root's ".drives"
  // (wsl_root.h), the folders the app opens for the same paths.
  const fs::path drives = sandbox_root() / ".drives";
  if (fs::is_directory(drives, ec) && fs::is_directory("/mnt", ec)) {
    if (::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=755") != 0)
      fail(1, std::string("<3>WSL ERROR: the distribution's /mnt cannot be mounted: ") + std::strerror(errno));
    for (const auto& e : fs::directory_iterator(drives, ec)) {
      const std::string letter = e.path().filename().string();
      if (letter.size() != 1 || letter[0] < 'a' || letter[0] > 'z' || !e.is_directory(ec) || e.is_symlink(ec)) continue;
      const std::string at = "/mnt/" + letter;
      fs::create_directory(at, ec);
      if (::mount(e.path().c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        fail(1, "<3>WSL ERROR: drive " + letter + ": cannot be mounted: " + std::strerror(errno));
    }
  }
}

// The start time of `pid` in clock ticks (field 22 of its stat), which
// tells a process from a later one given the same number; empty when it
// is gone.
std::string start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(") ");
  if (close == std::string::npos) return "";
  std::string_view rest = std::string_view(line).substr(close + 2);
  for (int field = 3; field < 22; ++field) {
    const size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return "";
    rest.remove_prefix(sp + 1);
  }
  return std::string(rest.substr(0, rest.find(' ')));
}

// The session's init: pid 1 of its pid namespace, where the distribution's
// /proc is mounted, so its processes see each other and none of this
// machine's. It reaps the orphans handed to it and ends once no other
// process is left (under the sessions' lock, so a command joining it is
// never left without its namespaces): a distribution nothing runs in
// stops, as WSL stops one.
// The init's loop, run as "wsl.exe --session-init FD" (FD: the
// distribution's .work folder), so its environment and command line are
// those of the distribution's processes, and --terminate ends it with them.
[[noreturn]] void session_loop(int work_fd) {
  ::signal(SIGPIPE, SIG_IGN);
  auto alone = [] {
    DIR* d = ::opendir("/proc");
    if (!d) return false;
    bool others = false;
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid > 1 && *end == '\0') others = true;
    }
    ::closedir(d);
    return !others;
  };
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (alone()) {
      // The distribution's folder gone (unregistered, a test's removed):
      // nothing can join any more.
      const int lock = ::openat(work_fd, "sessions.lock", O_RDWR | O_CLOEXEC);
      if (lock < 0) ::_exit(0);
      if (::flock(lock, LOCK_EX) == 0) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (alone()) ::_exit(0);
      }
      ::close(lock);
    }
    ::poll(nullptr, 0, 200);
  }
}

// The session's init: pid 1 of its pid namespace, where the distribution's
// /proc is mounted, so its processes see each other and none of this
// machine's. It reaps the orphans handed to it and ends once no other
// process is left (under the sessions' lock, so a command joining it is
// never left without its namespaces): a distribution nothing runs in
// stops, as WSL stops one.
[[noreturn]] void session_init(int work_fd) {
  ::setsid();
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(1);
  if (::chdir("/") != 0) ::_exit(1);
  // The work folder's lock stays held for as long as the session lives.
  for (int fd = 0; fd < 1024; ++fd)
    if (fd != work_fd && fd != session_work_lock) ::close(fd);
  ::fcntl(work_fd, F_SETFD, 0);
  ::fcntl(session_work_lock, F_SETFD, 0);
  const std::string fd = std::to_string(work_fd);
  ::execl("/proc/self/exe", "wsl.exe", "--session-init", fd.c_str(), static_cast<char*>(nullptr));
  session_loop(work_fd);
}

// Starts a session of the distribution for `account` and answers its
// init's pid; fails the command when it cannot.
pid_t session_start(const fs::path& dir, std::optional<Account> account, int work_fd) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail(1, "<3>WSL ERROR: pipe failed");
  const pid_t maker = ::fork();
  if (maker < 0) fail(1, "<3>WSL ERROR: fork failed");
  if (maker == 0) {
    ::close(out[0]);
    make_session_namespaces(dir, account);
    const pid_t init = ::fork();
    if (init < 0) ::_exit(1);
    if (init == 0) {
      ::close(out[1]);
      session_init(work_fd);
    }
    const bool sent = ::write(out[1], &init, sizeof init) == static_cast<ssize_t>(sizeof init);
    ::_exit(sent ? 0 : 1);
  }
  ::close(out[1]);
  pid_t init = -1;
  const bool got = ::read(out[0], &init, sizeof init) == static_cast<ssize_t>(sizeof init);
  ::close(out[0]);
  int st = 0;
  ::waitpid(maker, &st, 0);
  if (!got || !WIFEXITED(st) || WEXITSTATUS(st) != 0) std::exit(1);
  return init;
}

pid_t relayed_child = -1;
void relay_signal(int sig, siginfo_t* info, void*) {
  // Sent by a process (kill, the app's time-out): the command gets it too.
  // One the terminal sends reaches the command itself, in the same group.
  if (info->si_code <= 0 && relayed_child > 0) ::kill(relayed_child, sig);
}

// Runs the rest of this command in the distribution: its account's session
// (started when none runs), whose user, mount and pid namespaces every
// command of that account joins, so the distribution's processes see and
// read each other as WSL's do, and this machine's stay out of sight. The
// command itself is a child in the session's pid namespace; this process
// waits for it and ends as it ends (its exit status, its signal), hands on
// the signals sent to it, and the command dies with it.
void enter_distro_namespaces(const fs::path& dir, std::optional<Account> account) {
  sweep_work_folders(dir);
  if (!make_below(dir, ".work")) fail(1, "<3>WSL ERROR: the distribution cannot be started: .work");
  const int work_fd = ::open((dir / ".work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int lock = ::openat(work_fd, "sessions.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (work_fd < 0 || lock < 0 || ::flock(lock, LOCK_EX) != 0)
    fail(1, "<3>WSL ERROR: the distribution cannot be started: " + std::string(std::strerror(errno)));
  const std::string record = "session-" + (account ? std::to_string(account->uid) : std::string("root"));
  int ns[3] = {-1, -1, -1};
  for (int attempt = 0; attempt < 3 && ns[2] < 0; ++attempt) {
    pid_t init = -1;
    std::string started;
    {
      std::ifstream in(dir / ".work" / record);
      long long p = 0;
      if (in >> p >> started) init = static_cast<pid_t>(p);
    }
    if (init <= 0 || started.empty() || start_time(init) != started) {
      init = session_start(dir, account, work_fd);
      started = start_time(init);
      const fs::path part = dir / ".work" / (record + ".part-" + std::to_string(::getpid()));
      {
        std::ofstream o(part);
        o << init << ' ' << started << '\n';
      }
      std::error_code ec;
      fs::rename(part, dir / ".work" / record, ec);
    }
    const std::string base = "/proc/" + std::to_string(init) + "/ns/";
    for (int& fd : ns) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ns[0] = ::open((base + "user").c_str(), O_RDONLY | O_CLOEXEC);
    ns[1] = ::open((base + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    ns[2] = ::open((base + "pid").c_str(), O_RDONLY | O_CLOEXEC);
    // Ended between the look and the open: its record is stale.
    if (ns[0] < 0 || ns[1] < 0 || ns[2] < 0 || start_time(init) != started) {
      for (int& fd : ns) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
      std::error_code ec;
      fs::remove(dir / ".work" / record, ec);
    }
  }
  if (ns[2] < 0) fail(1, "<3>WSL ERROR: the distribution cannot be started: its session ended");
  // The folder the command starts in, named again in the session's mount
  // namespace (joining one puts a process at its root); kept as it is when
  // the session names no folder so.
  const int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string cwd_name;
  if (char* c = ::getcwd(nullptr, 0)) {
    cwd_name = c;
    std::free(c);
  }
  if (::setns(ns[0], CLONE_NEWUSER) != 0 || ::setns(ns[1], CLONE_NEWNS) != 0 || ::setns(ns[2], CLONE_NEWPID) != 0)
    fail(1, "<3>WSL ERROR: the distribution cannot be entered: " + std::string(std::strerror(errno)));
  for (int fd : ns) ::close(fd);
  if ((cwd_name.empty() || ::chdir(cwd_name.c_str()) != 0) && cwd >= 0 && ::fchdir(cwd) != 0)
    fail(1, "<3>WSL ERROR: chdir failed");
  if (cwd >= 0) ::close(cwd);
  const pid_t parent = ::getpid();
  // The distribution's /tmp is this machine's, shared by every
  // distribution and session, while each session numbers its processes
  // from 1: commands of two sessions would get the same $$, and the names
  // they make of it in /tmp (the app's scripts) would meet. The command is
  // given this program's own number, which no other process here holds
  // while it runs: a helper in the session (which may set the session's
  // next number, as it joined its user namespace) names it, and the fork
  // below takes it, the sessions' lock still held (a process of the session
  // forking in between takes it first, and the command the next free one).
  if (const pid_t helper = ::fork(); helper == 0) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const std::string last = std::to_string(parent - 1);
    ::_exit(fd >= 0 && ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size()) ? 0 : 1);
  } else if (helper > 0) {
    while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  const pid_t child = ::fork();
  if (child < 0) fail(1, "<3>WSL ERROR: fork failed");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != 0 && ::getppid() != parent) ::_exit(1);
    ::close(lock);
    ::close(work_fd);
    return;
  }
  ::close(lock);
  ::close(work_fd);
  relayed_child = child;
  struct sigaction sa{};
  sa.sa_sigaction = relay_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCONT, SIGWINCH})
    ::sigaction(sig, &sa, nullptr);
  int st = 0;
  while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) ::_exit(WEXITSTATUS(st));
  const int sig = WIFSIGNALED(st) ? WTERMSIG(st) : SIGKILL;
  ::signal(sig, SIG_DFL);
  sigset_t one;
  ::sigemptyset(&one);
  ::sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}
}  // namespace

// The distribution's TMUX_TMPDIR: `<distro>/tmp`, so its tmux servers are its
// own. tmux puts a server's socket at `<TMUX_TMPDIR>/tmux-<uid>/<name>`, and a
// socket's address holds at most 107 bytes: a distribution deep in a long
// home (`make run`'s lies five folders down) would leave no room for it, and
// every tmux command in it would fail. There the folder is a short one of
// this user's own in the system's temporary folder, named for the
// distribution's path and its folder (one installed again at the same place
// gets another), and `<distro>/tmp/tmux-<uid>` links to its sockets'
// folder, so they are found under the distribution as elsewhere. A short
// folder that is a link, another user's or open to others is not used.
//
// The link, once made, is what every later run follows, whatever its own
// temporary folder: callers with different TMPDIRs (the app, a person's own
// shell, a test's helper) reach the same servers. A new short folder is made
// only where the link names none that can be used, and a link made meanwhile
// by another run is taken rather than replaced.
fs::path distro_tmux_tmpdir(const fs::path& dir, uid_t inside) {
  std::error_code ec;
  const fs::path tmp = fs::absolute(dir, ec).lexically_normal() / "tmp";
  make_below(dir, "tmp");
  const std::string uid = std::to_string(::getuid());
  // tmux names its sockets' folder by the id it runs as in the distribution.
  const std::string sockets = "tmux-" + std::to_string(inside);
  // The longest server name the app gives tmux is 16 bytes.
  constexpr std::size_t kLongestName = 16, kAddressRoom = 107;
  if (tmp.string().size() + 1 + sockets.size() + 1 + kLongestName <= kAddressRoom) return tmp;
  const fs::path link = tmp / sockets;
  // The short folder a link names, when it may hold this user's sockets.
  auto named = [&]() -> std::optional<fs::path> {
    std::error_code e;
    const fs::path target = fs::read_symlink(link, e);
    if (e || !target.is_absolute() || target.filename() != sockets) return std::nullopt;
    const fs::path short_dir = target.parent_path();
    struct stat st{};
    if (short_dir.string().size() + 1 + sockets.size() + 1 + kLongestName > kAddressRoom ||
        ::lstat(short_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0)
      return std::nullopt;
    return short_dir;
  };
  if (auto found = named()) return *found;
  // FNV-1a of the distribution's path and of its folder as it is now, so
  // one removed and installed again at the same place gets a short folder
  // of its own, and never reaches a tmux server the old one left running.
  struct stat here{};
  std::string named_by = tmp.string();
  if (::stat(dir.c_str(), &here) == 0)
    named_by += ":" + std::to_string(here.st_dev) + ":" + std::to_string(here.st_ino);
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : named_by) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  const char* sys = std::getenv("TMPDIR");
  const fs::path short_dir = fs::path(sys && *sys == '/' && std::strlen(sys) < 40 ? sys : "/tmp") /
                             ("qr-wsl-" + uid + "-" + hex);
  (void)::mkdir(short_dir.c_str(), 0700);
  struct stat st{};
  if (::lstat(short_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    return tmp;
  const fs::path target = short_dir / sockets;
  if (::symlink(target.c_str(), link.c_str()) == 0) return short_dir;
  if (errno != EEXIST) return tmp;
  // Another run linked one first, or the link names a folder that is gone
  // (its temporary folder removed) or that may not be used: the first is
  // taken, the others replaced in one rename.
  if (auto found = named()) return *found;
  const fs::path fresh = tmp / (sockets + ".new-" + std::to_string(::getpid()));
  fs::remove(fresh, ec);
  if (::symlink(target.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link.c_str()) != 0) {
    fs::remove(fresh, ec);
    return tmp;
  }
  return short_dir;
}

namespace {
// Whether WSLENV ("NAME[/flags]:...") shares the caller's `name`.
bool wslenv_shares(std::string_view name) {
  const char* v = std::getenv("WSLENV");
  std::string_view list = v ? v : "";
  while (!list.empty()) {
    const size_t colon = list.find(':');
    std::string_view item = list.substr(0, colon);
    if (item.substr(0, item.find('/')) == name) return true;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--session-init") session_loop(std::atoi(argv[2]));
  // A test counts what the app runs: every call's words, one line each (a
  // line feed in a word written as "\n"), at the end of the file
  // QUORRIN_TEST_WSL_RUNS names.
  if (const char* runs = std::getenv("QUORRIN_TEST_WSL_RUNS"); runs && *runs) {
    std::string line;
    for (int k = 1; k < argc; ++k) {
      if (k > 1) line += ' ';
      for (const char* c = argv[k]; *c; ++c) line += *c == '\n' ? std::string("\\n") : std::string(1, *c);
    }
    line += '\n';
    if (int fd = ::open(runs, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (argc >= 2) {
    std::string_view a1 = argv[1];
    std::error_code ec;
    // WSL not turned on in Windows: its own programs answer only that.
    if (fs::exists(sandbox_root() / ".wsl-off", ec))
      fail(1, "Windows Subsystem for Linux is not installed. You can install by running 'wsl.exe --install'.");
    // Turned on, Windows not restarted since: the same, asking for that.
    if (fs::exists(sandbox_root() / ".restart-pending", ec))
      fail(1, "The Windows Subsystem for Linux needs a restart to finish installing. Please restart your computer.");
    if (fs::exists(sandbox_root() / ".hang", ec)) ::sleep(3600);
    if (a1 == "--install") return install_distro(argc, argv);
    if (a1 == "--manage") return manage_distro(argc, argv);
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
      // A command that looked before the removal may make a folder in it
      // while it goes, or be started meanwhile: it is ended in its turn,
      // and what is left taken again.
      for (int tries = 0; tries < 20; ++tries) {
        terminate_distro(fs::absolute(dir).lexically_normal());
        ec.clear();
        fs::remove_all(dir, ec);
        if (ec != std::errc::directory_not_empty) break;
      }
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
  const bool installed = fs::exists(dir / ".standin-image", ec);
  fs::path home;
  if (installed && name != "root" && !distro_knows_user(dir, name))
    fail(1, "<3>WSL ERROR: getpwnam(" + name + ") failed");
  if (name == "root") {
    home = dir / "root";
    make_below(dir, "root");
  } else {
    if (!plain_name(name)) fail(1, "<3>WSL ERROR: getpwnam(" + name + ") failed");
    home = dir / "home" / name;
    if (name == default_user || installed) make_below(dir, fs::path("home") / name);
    if (!fs::is_directory(dir, ec)) fail(1, "There is no distribution with the supplied name.\nError code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND");
    if (!fs::is_directory(home, ec)) fail(1, "<3>WSL ERROR: getpwnam(" + name + ") failed");
  }

  // An installed distribution runs its user's commands as that account, as
  // WSL does: `id -un`, `whoami`, HOME and USER all name it.
  std::optional<Account> account;
  if (installed && name != "root") {
    account = distro_account(dir, name);
    if (!account) fail(1, "<3>WSL ERROR: getpwnam(" + name + ") failed");
    if (account->uid == 0) account.reset();
    else home_take(dir, name, *account);
  }

  // A real distribution's login shells keep its /usr/local/bin on PATH; this
  // machine's /etc/profile would drop the distribution's own folder, so a
  // home without a login profile gets one that puts it back, as a
  // distribution's skeleton files would.
  if (!installed && !fs::exists(home / ".profile", ec) && !fs::exists(home / ".bash_profile", ec) &&
      !fs::exists(home / ".bash_login", ec)) {
    std::ofstream profile(home / ".profile");
    profile << "# Written by the wsl.exe stand-in: the distribution's own programs stay\n"
               "# first on PATH in login shells too.\n"
               "d=\"$QUORRIN_WSL_STANDIN_DIR/usr/local/bin\"\n"
               "case \":$PATH:\" in *\":$d:\"*) ;; *) [ -d \"$d\" ] && PATH=\"$d:$PATH\" ;; esac\n"
               "unset d\n";
  }
  // Under the homes switch (wsl_root.h) an installed distribution's homes
  // are named as inside it; its namespaces put them there.
  const bool homes_inside = installed && quorrin::standins::wsl_standin_homes_inside();
  const std::string home_named = !homes_inside ? home.string() : name == "root" ? "/root" : "/home/" + name;
  ::setenv("HOME", home_named.c_str(), 1);
  ::setenv("USER", name.c_str(), 1);
  ::setenv("LOGNAME", name.c_str(), 1);
  ::setenv("WSL_DISTRO_NAME", distro->c_str(), 1);
  ::setenv("QUORRIN_WSL_STANDIN_DIR", fs::absolute(dir).lexically_normal().c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  // Its /tmp, as a distribution's own: its tmux servers' sockets and every
  // program's temporary files (the CLIs' sockets and folders), never the
  // caller's or this machine's shared /tmp; a caller that shares its TMPDIR
  // through WSLENV, as a Windows program shares a variable with WSL, keeps it.
  const fs::path own_tmp = distro_tmux_tmpdir(dir, installed ? (account ? account->uid : 0) : ::getuid());
  ::setenv("TMUX_TMPDIR", own_tmp.c_str(), 1);
  if (!wslenv_shares("TMPDIR") || !std::getenv("TMPDIR")) ::setenv("TMPDIR", own_tmp.c_str(), 1);
  ::unsetenv("TMUX");
  fs::path own_bin = dir / "usr" / "local" / "bin";
  // The distribution's ssh (distro/ssh beside this program): ssh there takes
  // the distribution's HOME as its home, as a real distribution's account
  // database gives it.
  const fs::path distro_ssh = fs::canonical("/proc/self/exe", ec).parent_path() / "distro";
  const std::string ssh_first = fs::exists(distro_ssh / "ssh", ec) ? distro_ssh.string() + ":" : "";
  if (installed) {
    // Ubuntu's own PATH (its /usr/local/bin is the overlay's, the image's
    // programs in it), then the caller's, as WSL appends Windows' PATH.
    const char* p = std::getenv("PATH");
    std::string path = ssh_first + "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    if (p && *p) path += std::string(":") + p;
    ::setenv("PATH", path.c_str(), 1);
  } else {
    const char* p = std::getenv("PATH");
    std::string path = (fs::is_directory(own_bin, ec) ? own_bin.string() + ":" : "") + ssh_first + (p ? p : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
  }
  // A folder named as the distribution names it is found inside it.
  auto cd_in = [&] {
    if (!cd) return;
    std::string target = *cd == "~" ? home_named : *cd;
    if (::chdir(target.c_str()) != 0) fail(1, "<3>WSL ERROR: chdir(" + *cd + ") failed");
  };
  if (!homes_inside) cd_in();

  if (const char* ns = std::getenv("QUORRIN_WSL_STANDIN_NETNS"); ns && *ns) {
    int fd = ::open(ns, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
      fail(1, "<3>WSL ERROR: the distribution's network cannot be entered: " + std::string(std::strerror(errno)));
    ::close(fd);
  }

  if (installed) enter_distro_namespaces(fs::absolute(dir).lexically_normal(), account);
  if (homes_inside) cd_in();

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
