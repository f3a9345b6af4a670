/*
 * Builds the command line and environment of a headless Chromium, starts it with two pipes on its
 * descriptors 3 and 4, and ends it again. launch makes the pipes, spawns the child and hands our
 * two ends to a DevToolsPipe, which owns them from then on. end and reap both go through finish
 * under one mutex; the first to get there records how the browser ended, and later calls answer
 * that same text.
 */
#include "platform/shell/chromium_browser.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quorrin::platform::shell {

namespace {

// What a headless browser needs of the app's environment; nothing else
// (tokens, keys, test knobs) is passed on.
constexpr const char* kKeptEnv[] = {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE",
                                    "TZ", "TMPDIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                    "XDG_RUNTIME_DIR", "FONTCONFIG_FILE", "FONTCONFIG_PATH"};

// A descriptor moved above the child's 3 and 4, close-on-exec.
int high_fd(int fd) {
  // Takes the lowest free number from 10 up, so that a pipe end does not itself sit on 3 or 4 when
  // the ends are placed there for the child.
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return h;
}

std::string status_text(uint32_t code) {
  // 128 + n is read as signal n, for n from 1 to 64: 137 gives "signal 9", while 193 stays "exit
  // 193".
  if (code > 128 && code < 128 + 65) return "signal " + std::to_string(code - 128);
  return "exit " + std::to_string(code);
}

}  // namespace

std::string chromium_temp_dir() {
  // The path must be absolute and, without its trailing slashes, at most 107 - 45 = 62 bytes long.
  auto fits = [](std::string_view d) {
    while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
    return d.starts_with('/') && d.size() <= kChromiumTempDirMax;
  };
  const char* own = std::getenv("TMPDIR");
  if (!own || !*own) return "/tmp";  // where Chromium goes without one
  if (fits(own)) return own;
  std::error_code ec;
  // The overload with an error code does not throw for a folder that cannot be examined; the
  // choice then falls to /tmp.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && fits(run) && std::filesystem::is_directory(run, ec))
    return run;
  return "/tmp";
}

std::vector<std::string> chromium_args(const ChromiumLaunch& l) {
  std::vector<std::string> a = {
      "--headless",
      "--remote-debugging-pipe",
      "--user-data-dir=" + l.user_data_dir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      // Window requests reach the app's new-window hook, never a blocker.
      "--disable-popup-blocking",
      // Permission requests are answered "denied", never asked.
      "--deny-permission-prompts",
      "--window-size=1280,800",
      // Hidden agent tabs keep running at full speed.
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--password-store=basic",
      "--mute-audio",
  };
  // Chromium's sandbox refuses to run as root; only then is it off.
  if (::geteuid() == 0) a.push_back("--no-sandbox");
  for (const auto& x : l.extra_args) a.push_back(x);
  a.push_back("about:blank");
  return a;
}

std::expected<std::unique_ptr<ChromiumProcess>, std::string> ChromiumProcess::launch(const ChromiumLaunch& l) {
  std::error_code ec;
  std::filesystem::create_directories(l.user_data_dir, ec);
  if (ec) return std::unexpected("create the user-data folder: " + ec.message());
  std::filesystem::permissions(l.user_data_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(from, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may overwrite errno.
    int e = errno;
    ::close(to[0]);
    ::close(to[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(e));
  }
  // `to` carries commands to the browser, so the child gets its read end; `from` runs the other
  // way, so the child gets its write end.
  int child_in = high_fd(to[0]), ours_out = high_fd(to[1]);
  int ours_in = high_fd(from[0]), child_out = high_fd(from[1]);
  Command cmd{.program = l.chromium, .args = chromium_args(l), .env_clear = true};
  for (const char* name : kKeptEnv) {
    // Set once after the loop instead, to the folder chosen by chromium_temp_dir rather than the
    // app's raw value.
    if (std::string_view(name) == "TMPDIR") continue;
    if (const char* v = std::getenv(name)) cmd.env.emplace_back(name, std::string(v));
  }
  cmd.env.emplace_back("TMPDIR", chromium_temp_dir());
  cmd.extra_fds = {{3, child_in}, {4, child_out}};
  cmd.new_process_group = true;
  // Our copies of the child's ends are closed right after this, whether or not it started: while
  // we held the write end, our reader would see no end of file when the browser goes.
  auto child = Child::spawn(cmd, Stdio::null(), Stdio::null(), Stdio::null());
  ::close(child_in);
  ::close(child_out);
  if (!child) {
    ::close(ours_out);
    ::close(ours_in);
    return std::unexpected("start " + l.chromium.string() + ": " + child.error().message());
  }
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<ChromiumProcess> p(new ChromiumProcess());
  p->pid_ = child->pid();
  p->child_.emplace(std::move(*child));
  p->pipe_ = std::make_unique<DevToolsPipe>(ours_out, ours_in);
  return p;
}

ChromiumProcess::~ChromiumProcess() {
  // Must come before the pipe is destroyed, since it may send Browser.close over it. It returns at
  // once when the browser has already been finished.
  end(std::chrono::milliseconds(2000));
  pipe_.reset();
}

// The caller holds mu_ and has found done_ false. The group is killed even when the leader left
// within the grace time, so helpers it left behind go too; new_process_group in launch is what
// makes -pid_ name that group.
std::string ChromiumProcess::finish(std::chrono::milliseconds grace) {
  // The leader is not reaped yet, so its group id still names our group.
  auto st = child_->wait_for(grace);
  ::kill(-pid_, SIGKILL);
  // No status from the first wait means waiting again after the kill, so the waits add up to at
  // most the grace time plus 10 seconds. Without a status even then, the answer is "unknown".
  if (!st || !*st) st = child_->wait_for(std::chrono::seconds(10));
  done_ = true;
  how_ = (st && *st) ? status_text(**st) : "unknown";
  return how_;
}

std::string ChromiumProcess::end(std::chrono::milliseconds grace) {
  // Held through the whole wait, so a concurrent reap blocks until how_ is set instead of waiting
  // for the same child itself.
  std::lock_guard lk(mu_);
  if (done_) return how_;
  if (pipe_ && !pipe_->closed()) pipe_->send("Browser.close", {}, {});
  return finish(grace);
}

// Unlike end, this sends no command, as the pipe it would go through is closed.
std::string ChromiumProcess::reap(std::chrono::milliseconds grace) {
  std::lock_guard lk(mu_);
  if (done_) return how_;
  return finish(grace);
}

}  // namespace quorrin::platform::shell
