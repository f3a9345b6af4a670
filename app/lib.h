// The app shell: the process entry and its modes (lib.cpp), the
// single-instance guard with activation forwarding (single_instance.cpp),
// the log file (log_file.cpp), setup (setup.cpp), the main window's
// preparation, placement and reveal (main_window.cpp), the self-updater's
// state (updater.cpp), and the app shell's own commands (shell_commands.cpp).
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_command_table.h"
#include "app/shell_state.h"
#include "app/update_status.h"
#include "kit/window_mode.h"
#include "platform/environment.h"
#include "platform/shell/app.h"
#include "platform/shell/updater.h"
#include "platform/single_instance.h"
#include "plugin/plugin.h"

namespace quorrin::agents {
struct ThreadSeam;
}

namespace quorrin::app {

namespace shell = platform::shell;

// ---- command line -------------------------------------------------------

struct UninstallMode {
  bool remove_distro = false;
};
// Arguments program path first; the path is never looked at.
std::optional<UninstallMode> uninstall_mode_parse(std::span<const std::string> args);
// The thread id of a notification activation argument.
std::optional<std::string> notify_activation_parse(std::string_view arg, std::string_view identifier);
// An unsigned 32-bit decimal after trimming; "+" allowed; none otherwise.
std::optional<uint32_t> relaunch_pid_parse(std::string_view text);
// Reads and removes QUORRIN_RELAUNCH_AFTER_PID, waits for that process.
void relaunch_wait(std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// The process-wide thread id of this start's notification activation.
void launch_thread_id_set(std::string id);
std::optional<std::string> launch_thread_id();

// ---- single instance -------------------------------------------------------

struct SingleInstance {
  std::optional<platform::NamedMutex> mutex;
  std::optional<platform::NamedMapping> mapping;
  std::optional<platform::NamedEvent> event;
};

// Object names of this build.
inline constexpr std::string_view kMutexName = "Local\\com.quorrin.nightly-single-instance";
inline constexpr std::string_view kRequestName = "Local\\com.quorrin.nightly-request";
inline constexpr std::string_view kEventName = "Local\\com.quorrin.nightly-show-window";

enum class GuardOutcome : uint8_t { first, second };
struct GuardResult {
  GuardOutcome outcome = GuardOutcome::first;
  bool forwarded = false;
};
// First process: the objects are kept in `slots`. Second: the request is
// forwarded (the caller exits 0).
GuardResult single_instance_guard(const std::expected<std::filesystem::path, std::error_code>& dir,
                                  const std::optional<std::string>& thread_id, SingleInstance& slots);
// Writes the 128-byte request for a thread id.
void request_block_write(std::span<uint8_t, 128> block, const std::optional<std::string>& thread_id);
// Reads (and zeroes) the block: the thread id when it is a valid one.
std::optional<std::string> request_block_take(std::span<uint8_t, 128> block);
bool thread_id_valid(std::string_view id);

// ---- log file --------------------------------------------------------------

inline constexpr uint64_t kLogRotateBytes = 16u * 1024 * 1024;
void app_log_rotate(const std::filesystem::path& log_file);
std::expected<void, std::string> app_log_redirect_stderr(const std::filesystem::path& log_file);
// Create folder (given, or its error text), rotate, redirect; the warning on failure.
void app_log_open(const std::expected<std::filesystem::path, std::string>& logs_dir);

// ---- window ---------------------------------------------------------------

// Index of the chosen monitor for a want list, or none (no monitors).
std::optional<size_t> monitor_choose(std::string_view want, const std::vector<shell::Monitor>& monitors);
shell::PhysicalPosition monitor_center(const shell::Monitor& m, shell::PhysicalSize window);
std::string window_title(const platform::Environment& env);

// ---- updater state ----------------------------------------------------------

struct UpdateManager {
  std::mutex mu;
  std::string current;
  bool enabled = false;
  UpdateStatus status = UpdateIdle{};
  std::chrono::steady_clock::time_point created;
  std::optional<std::chrono::steady_clock::time_point> last_check;
  // The update the last check offered, and the verified archive once ready.
  std::optional<shell::Update> pending_update;
  std::optional<std::string> ready_archive;
  // The app configuration's "updater" entry (QUORRIN_TEST_UPDATER_CONFIG
  // names a file that replaces it in tests).
  boost::json::value config;
  // The install's ends a test replaces (see shell::InstallSeams).
  shell::InstallSeams install_seams;
};

// ---- the running app ----------------------------------------------------------

// Lets the app's timed threads outlive a Runtime safely: they sleep on it
// and do their work under its lock, which the Runtime's end takes.
struct StopFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  // Sleeps `d`, then runs `fn` under the lock; false once stopped.
  template <class F>
  bool after(std::chrono::milliseconds d, F&& fn) {
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, d, [&] { return stopped; })) return false;
    fn();
    return true;
  }
};

struct Timings {
  std::chrono::milliseconds reveal_failsafe{3000};
  std::chrono::milliseconds update_poll{60000};
  // The self-updater: the first automatic check after start, the next ones
  // after the last check, the wait for the feed's manifest, for the
  // archive's head and each next piece, for its whole body, and between two
  // progress reports.
  std::chrono::milliseconds update_first{60000};
  std::chrono::milliseconds update_every{14400000};
  std::chrono::milliseconds update_check_wait{60000};
  std::chrono::milliseconds update_idle{60000};
  std::chrono::milliseconds update_total{1800000};
  std::chrono::milliseconds update_progress{500};
  // A project's close assessment: agents at once, agents per host, and
  // each agent's deadline (QUORRIN_TEST_CLOSE_DEADLINE_MS shortens it).
  uint64_t close_parallel = 8;
  uint64_t close_per_host = 3;
  std::chrono::milliseconds close_deadline{60000};
};

// A release build moves agents.json into its engine's store; a development
// build takes its engine's store, when it has one, as its dev store.
enum class StoreBuild : uint8_t { development, release };

struct Runtime {
  explicit Runtime(shell::AppConfig config);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
  Timings timings;
  shell::App app;
  ShellState settings;
  bool settings_registered = false;
  UpdateManager updates;
  boost::asio::thread_pool pool{4};
  // Bodies that wait (locks, files, hosts, the engine) get threads of their
  // own, so a long wait never holds up the async commands.
  boost::asio::thread_pool blocking_pool{16};
  // The agents plugin; its async commands run on the pool.
  agents::Plugin agents{[this](std::function<void()> f) { boost::asio::post(pool, std::move(f)); },
                        [this](std::function<void()> f) { boost::asio::post(blocking_pool, std::move(f)); }};
  std::unique_ptr<SingleInstance> instance = std::make_unique<SingleInstance>();
  // Adjusts how the agents plugin starts its background threads and its
  // engine link; empty: real detached threads. A test of the start-up in
  // this process sets it, since those threads would outlive the Runtime
  // they point into.
  std::function<void(agents::ThreadSeam&)> plugin_threads;
  // Which store decision the executable was built for (app_run's `flavour`).
  StoreBuild store_build = StoreBuild::development;
  std::filesystem::path window_state_file;
  const platform::Environment* env = &platform::process_environment();
  // The app config folder (for the settings file), resolved afresh.
  std::function<std::expected<std::filesystem::path, std::string>()> config_dir;
  std::function<std::expected<std::filesystem::path, std::string>()> logs_dir;
};

void app_setup(Runtime& rt);
void main_window_prepare(Runtime& rt);
// Reveals the main window as the window mode asks: "shownFocused" (normal),
// else "alreadyVisible", "concealed" (hidden: concealed, then ordered back)
// or "behind" (background: ordered back).
std::string_view window_reveal(shell::Window& w, kit::WindowMode mode);
void second_instance_listen(Runtime& rt);

// The app shell's command handler, dispatched from its command table
// (shell_command_table.h); false when the name is not its own.
bool shell_invoke_handler(Runtime& rt, shell::Invocation& inv);
// The agents plugin's commands, through its dispatcher.
bool agents_invoke_handler(Runtime& rt, shell::Invocation& inv);
// The plugin's state over the app's folders and page events.
std::shared_ptr<agents::AppState> agents_state_build(Runtime& rt);

std::string log_event_line(std::string_view level, std::string_view event, std::string_view detail);
bool version_is_local_build(std::string_view version);
// The release job's last run, none when there is no readable one.
std::optional<ReleaseJobStatus> release_job_status(const platform::Environment& env);

// The whole life of the process; never returns.
[[noreturn]] void app_run(int argc, char** argv, StoreBuild store_build);

}  // namespace quorrin::app
