// The process entry and its modes: the command line, the uninstall and
// notification activation modes and the wait for a predecessor.
#include "app/lib.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/os/os.h"
#include "app/context.h"
#include "app/tray.h"
#include "base/time/clock.h"
#include "plugin/engines/distro_remove.h"
#include "plugin/engines/link_services.h"
#include "plugin/startup.h"
#include "plugin/window/hooks.h"
#include "plugin/notifications/notify.h"
#include "plugin/window/recovery.h"
#include "kit/exit_flag.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "base/text/utf8.h"
#include "kit/dirs.h"
#include "kit/env.h"
#include "kit/log.h"
#include "kit/window_mode.h"
#include "platform/folders.h"
#include "platform/process_wait.h"
#include "platform/shell/window_state.h"
#include "platform/stdio.h"
#include "app/app_internal.h"
#include "base/text/ascii.h"
#include "base/text/digits.h"

namespace quorrin::app {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// Process-wide: the thread this process was started to open, from its command line.
std::mutex g_launch_mu;
// Empty on a start that no notification caused. Guarded by g_launch_mu.
std::optional<std::string> g_launch_thread;

}  // namespace

// ---- command line -----------------------------------------------------------

std::optional<UninstallMode> uninstall_mode_parse(std::span<const std::string> args) {
  bool asked = false, remove = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--uninstall-cleanup") asked = true;
    if (args[i] == "--remove-distro") remove = true;
  }
  // --remove-distro only modifies --uninstall-cleanup: alone it gives none and the app starts as
  // usual. The two may come in either order, and other arguments are ignored.
  if (!asked) return std::nullopt;
  return UninstallMode{remove};
}

// Accepts 1 to 64 ASCII letters, digits, '-' or '_'. Explicit ranges keep the answer independent
// of the locale.
bool thread_id_valid(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Expects "<identifier>:notify?thread=<id>". With the identifier "app", "APP:notify?thread=t-1/"
// gives "t-1", while "app:notify?thread=" gives none because the id is empty.
std::optional<std::string> notify_activation_parse(std::string_view arg, std::string_view identifier) {
  auto colon = arg.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The scheme is compared without regard to case; the part after the colon must match exactly.
  if (text::ascii_lower(arg.substr(0, colon)) != text::ascii_lower(identifier)) return std::nullopt;
  std::string_view rest = arg.substr(colon + 1);
  constexpr std::string_view prefix = "notify?thread=";
  if (!rest.starts_with(prefix)) return std::nullopt;
  rest.remove_prefix(prefix.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // Checked after the trailing slashes are cut, since '/' is not an allowed character. A further
  // parameter such as "&x=1" fails here too.
  if (!thread_id_valid(rest)) return std::nullopt;
  return std::string(rest);
}

std::optional<uint32_t> relaunch_pid_parse(std::string_view text) {
  text = text::trim_ascii(text);
  // The upper limit is what makes the narrowing cast below lossless: 4294967296 has to give none
  // rather than wrap to 0.
  auto v = text::decimal_value(text, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

void relaunch_wait(std::chrono::milliseconds limit) {
  // Read first, then removed whatever the value turns out to be, so that programs this process
  // starts later don't inherit an order to wait.
  auto raw = kit::kit_env_var_os("RELAUNCH_AFTER_PID");
  ::unsetenv(kit::kit_env_name("RELAUNCH_AFTER_PID").c_str());
  if (!raw) return;
  auto pid = relaunch_pid_parse(*raw);
  // Its own exit is something this process could never see, so waiting for it would be pointless.
  if (!pid || *pid == 0 || *pid == static_cast<uint32_t>(::getpid())) return;
  auto start = std::chrono::steady_clock::now();
  auto r = platform::process_wait_exit(*pid, limit);
  // A process that can't be opened is taken as already gone. Any other result is logged as 0, and
  // the start goes on regardless.
  bool exited = r == platform::ProcessWait::exited || r == platform::ProcessWait::not_opened;
  auto ms = time::ms_since(start);
  kit::info("app.relaunch").kv("predecessor_exited", exited ? 1 : 0).kv("waited_ms", static_cast<int64_t>(ms));
}

void launch_thread_id_set(std::string id) {
  std::lock_guard lk(g_launch_mu);
  // The first id wins; later calls change nothing.
  if (!g_launch_thread) g_launch_thread = std::move(id);
}

std::optional<std::string> launch_thread_id() {
  std::lock_guard lk(g_launch_mu);
  // Hands out a copy made under the lock, so callers hold no reference into the shared value.
  return g_launch_thread;
}

// ---- entry -----------------------------------------------------------------------------------

namespace {

// _exit flushes no stdio buffers, hence the two flushes. It also runs no destructors, so the
// Runtime and the other locals of app_run stay alive for detached threads that still refer to
// them.
[[noreturn]] void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

[[noreturn]] void uninstall_mode(const UninstallMode& mode) {
  std::optional<std::filesystem::path> data;
  // Without APPDATA, data stays empty: no log file is opened, but the cleanup still runs and
  // receives the empty value.
  if (const char* appdata = std::getenv("APPDATA")) data = std::filesystem::path(appdata) / kIdentifier;
  if (data) {
    std::error_code ec;
    std::filesystem::create_directories(*data / "logs", ec);
    // A folder that can't be made is passed on as error text, which app_log_open turns into a
    // warning; the uninstall continues.
    if (ec) app_log_open(std::unexpected("create logs dir: " + ec.message()));
    else app_log_open(*data / "logs");
  }
  auto start = std::chrono::steady_clock::now();
  kit::info("uninstall.cleanup_start").kv("remove_distro", mode.remove_distro ? 1 : 0);
  const agents::UninstallTarget target = agents::uninstall_cleanup_paths(data);
  // The flavour and engine ports the running app would use, so the stop
  // acts on this build's engine only.
  const auto settings = agents::LinkSettings::from_env(platform::process_environment(), std::nullopt);
  const agents::UninstallTeardownResult result =
      agents::engine_uninstall(target, agents::teardown_ops_this_pc(settings.ensure), mode.remove_distro);
  auto ms = time::ms_since(start);
  log::write_line(agents::uninstall_cleanup_log(result) + " dur_ms=" + std::to_string(ms));
  kit::info("notify.protocol").kv("removed", agents::notify_protocol_unregister(agents::notify_scheme(kIdentifier)) ? 1 : 0);
  // The exit code follows the teardown alone. A protocol that was not unregistered shows just as
  // removed=0 in the log.
  exit_now(result.failed() ? 1 : 0);
}

// Runs app_context_create on a thread with an 8 MiB stack and waits for it. The job lives on this
// function's stack, which is fine because the join comes before the return.
shell::AppConfig build_context_on_helper_thread() {
  struct Job {
    std::optional<shell::AppConfig> out;
    bool panicked = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "app-context");
        // An exception that left a thread's start routine would terminate the process, so it is
        // caught and carried back as a flag.
        try {
          j->out = app_context_create();
        } catch (...) {
          j->panicked = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // No thread exists in this case, so the join below must not be reached.
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(tid, nullptr);
  if (job.panicked || !job.out) {
    std::fprintf(stderr, "the generated application context panicked during its creation\n");
    exit_now(101);
  }
  return std::move(*job.out);
}

}  // namespace

namespace {

// On this machine the Windows programs the app runs (wsl.exe and the rest)
// are the build's stand-ins, found like the real ones: first on PATH. Done
// before any thread starts, since the environment is the process's.
void standins_on_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  // The folder is a sibling of the one holding the executable: /b/bin/quorrin looks in
  // /b/standins. Without a wsl.exe there, PATH stays as it was.
  auto dir = exe.parent_path().parent_path() / "standins";
  if (!std::filesystem::exists(dir / "wsl.exe", ec)) return;
  const char* old = std::getenv("PATH");
  std::string path = old ? old : "/usr/bin:/bin";
  // A process started by this one inherits the changed PATH; this check keeps the folder from
  // being added again.
  if (path == dir.string() || path.starts_with(dir.string() + ":")) return;
  ::setenv("PATH", (dir.string() + ":" + path).c_str(), 1);
}

}  // namespace

void app_run(int argc, char** argv, StoreBuild store_build) {
  standins_on_path();
  std::vector<std::string> args(argv, argv + argc);
  // Comes before the single-instance guard, so an uninstall does its work even while the app is
  // running. It doesn't return.
  if (auto mode = uninstall_mode_parse(args)) uninstall_mode(*mode);
  // The first argument that parses wins. The id has to be stored before the guard below, which
  // forwards it to the running instance.
  for (const auto& a : args) {
    if (auto id = notify_activation_parse(a, kIdentifier)) {
      launch_thread_id_set(*id);
      break;
    }
  }
  // Must precede the guard: a predecessor that is still ending could hold the instance objects,
  // and this process would then count as second and exit.
  relaunch_wait();
  agents::recovery_chain_take();
  auto slots = std::make_unique<SingleInstance>();
  auto guard = single_instance_guard(platform::runtime_dir(), launch_thread_id(), *slots);
  if (guard.outcome == GuardOutcome::second) exit_now(0);

  // SIGTERM and SIGINT end the event loop like the tray's Quit: every thread
  // started from here on keeps them blocked, one thread waits for them.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  // Threads inherit the mask of their creator, so this must come before the helper thread and the
  // Runtime's pools. A thread with these signals unblocked could take one with its default action
  // and end the process without the teardown below.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  shell::AppConfig config = build_context_on_helper_thread();
  platform::RoamingPathResolver resolver{std::string(kIdentifier)};
  if (auto shell_dir = resolver.app_config_dir()) {
    config.browser_profile_dir = *shell_dir / "browser-window";
    // Beside the profile whose cache it keeps useful.
    config.page_port_file = *shell_dir / "page-port";
  }
  if (auto rd = platform::runtime_dir()) config.url_file = *rd / (std::string(kIdentifier) + "-window-url");
  auto rt = std::make_unique<Runtime>(std::move(config));
  rt->store_build = store_build;
  rt->instance = std::move(slots);
  // Captures the local resolver by reference, which holds because app_run ends in exit_now and its
  // locals are not destroyed.
  rt->config_dir = [&resolver]() -> std::expected<std::filesystem::path, std::string> {
    auto d = kit::kit_app_config_dir(resolver);
    if (!d) return std::unexpected(d.error().chain());
    return *d;
  };
  rt->logs_dir = [&resolver]() -> std::expected<std::filesystem::path, std::string> {
    auto d = kit::kit_create_logs_dir(resolver);
    if (!d) return std::unexpected(d.error().chain());
    return *d;
  };
  // Stays empty when there is no config folder, and the save at exit is then skipped.
  if (auto shell_dir = resolver.app_config_dir()) rt->window_state_file = *shell_dir / shell::kWindowStateFile;
  Runtime& runtime = *rt;
  runtime.app.set_window_event_handler([&runtime](shell::Window& w, shell::WindowEvent& e) {
    // The flag is read at each event, so events that come before the settings are registered get a
    // null pointer.
    window_close_to_tray(runtime.app, runtime.settings_registered ? &runtime.settings : nullptr, w, e);
  });
  runtime.app.set_invoke_handler([&runtime](shell::Invocation& inv) { return shell_invoke_handler(runtime, inv); });
  if (auto s = runtime.app.start(); !s) {
    std::fprintf(stderr, "the application could not be built: %s\n", s.error().c_str());
    exit_now(1);
  }
  runtime.app.post([&runtime] { app_setup(runtime); });
  // Where the window is, into the log file that setup opened (never the
  // key); then the browser window, once setup can answer its page.
  runtime.app.post([&runtime] {
    runtime.app.publish_address();
    runtime.app.open_browsers();
    kit::info("shell.window")
        .kv("headless", runtime.app.headless() ? 1 : 0)
        .kv("url", runtime.app.origin() + "/")
        .kv("url_file", runtime.app.config().url_file.string());
  });
  // Takes one signal and ends. The set is captured by value, so the thread has its own copy.
  std::thread([&runtime, ending] {
    int sig = 0;
    if (sigwait(&ending, &sig) == 0) runtime.app.exit(0);
  }).detach();
  // Keeps the arguments without the program path. The empty check avoids stepping past the end
  // when argc is 0.
  agents::recovery_args_set(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  // Blocks until the app is told to exit; what follows is the teardown, in order, on this same
  // thread.
  int code = runtime.app.run();
  // The exit event: the relay forwards stopped, the SSH masters ended.
  kit::exit_in_progress().store(true);
  if (auto st = runtime.agents.state()) agents::plugin_exit_hook(*st);
  if (runtime.instance->event) {
    if (auto rd = platform::runtime_dir()) platform::NamedEvent::remove(*rd, kEventName);
  }
  // Done before shutdown(), while the main window can still be looked up. Without a main window
  // the list is empty.
  if (!runtime.window_state_file.empty()) {
    std::vector<shell::Window*> windows;
    if (auto* w = runtime.app.window("main")) windows.push_back(w);
    (void)shell::window_state_save(runtime.window_state_file, windows,
                                   [](std::string_view label) { return !label.starts_with("popup-"); });
  }
  runtime.app.shutdown();
  exit_now(code);
}

}  // namespace quorrin::app
