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
#include "plugin/core/link_services.h"
#include "plugin/core/startup.h"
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

namespace quorrin::app {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// A line whose event part is free text ("file logging disabled: ...").
void raw_line(log::Level level, std::string_view text) { log::write_line(log::line_head(level, text)); }

std::string lower_ascii(std::string_view s) {
  std::string o(s);
  for (char& c : o) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return o;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::mutex g_launch_mu;
std::optional<std::string> g_launch_thread;

}  // namespace

// ---- command line -----------------------------------------------------------

std::optional<UninstallMode> uninstall_mode_parse(std::span<const std::string> args) {
  bool asked = false, remove = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--uninstall-cleanup") asked = true;
    if (args[i] == "--remove-distro") remove = true;
  }
  if (!asked) return std::nullopt;
  return UninstallMode{remove};
}

bool thread_id_valid(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> notify_activation_parse(std::string_view arg, std::string_view identifier) {
  auto colon = arg.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (lower_ascii(arg.substr(0, colon)) != lower_ascii(identifier)) return std::nullopt;
  std::string_view rest = arg.substr(colon + 1);
  constexpr std::string_view prefix = "notify?thread=";
  if (!rest.starts_with(prefix)) return std::nullopt;
  rest.remove_prefix(prefix.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (!thread_id_valid(rest)) return std::nullopt;
  return std::string(rest);
}

std::optional<uint32_t> relaunch_pid_parse(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xffffffffull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

void relaunch_wait(std::chrono::milliseconds limit) {
  auto raw = kit::kit_env_var_os("RELAUNCH_AFTER_PID");
  ::unsetenv(kit::kit_env_name("RELAUNCH_AFTER_PID").c_str());
  if (!raw) return;
  auto pid = relaunch_pid_parse(*raw);
  if (!pid || *pid == 0 || *pid == static_cast<uint32_t>(::getpid())) return;
  auto start = std::chrono::steady_clock::now();
  auto r = platform::process_wait_exit(*pid, limit);
  bool exited = r == platform::ProcessWait::exited || r == platform::ProcessWait::not_opened;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  kit::info("app.relaunch").kv("predecessor_exited", exited ? 1 : 0).kv("waited_ms", static_cast<int64_t>(ms));
}

void launch_thread_id_set(std::string id) {
  std::lock_guard lk(g_launch_mu);
  if (!g_launch_thread) g_launch_thread = std::move(id);
}

std::optional<std::string> launch_thread_id() {
  std::lock_guard lk(g_launch_mu);
  return g_launch_thread;
}

// ---- single instance -----------------------------------------------------------

void request_block_write(std::span<uint8_t, 128> block, const std::optional<std::string>& thread_id) {
  std::array<uint8_t, 128> b{};
  if (thread_id && !thread_id->empty() && thread_id->size() <= 127) {
    b[0] = static_cast<uint8_t>(thread_id->size());
    std::memcpy(&b[1], thread_id->data(), thread_id->size());
  }
  std::memcpy(block.data(), b.data(), b.size());
}

std::optional<std::string> request_block_take(std::span<uint8_t, 128> block) {
  std::optional<std::string> id;
  auto len = static_cast<int8_t>(block[0]);
  if (len >= 1) {
    std::string_view bytes(reinterpret_cast<const char*>(&block[1]), static_cast<size_t>(len));
    if (text::utf8_valid(bytes)) id = std::string(bytes);
  }
  std::memset(block.data(), 0, block.size());
  return id;
}

GuardResult single_instance_guard(const std::expected<std::filesystem::path, std::error_code>& dir,
                                  const std::optional<std::string>& thread_id, SingleInstance& slots) {
  auto m = dir ? platform::NamedMutex::create(*dir, kMutexName)
               : std::expected<std::pair<platform::NamedMutex, platform::NamedMutex::Created>, std::error_code>(
                     std::unexpected(dir.error()));
  if (!m) {
    kit::warn("app.single_instance").kv("mutex", "failed");
    return {};
  }
  if (m->second == platform::NamedMutex::Created::already_exists) {
    if (auto block = platform::NamedMapping::open(*dir, kRequestName)) {
      (void)block->with_view([&](std::span<uint8_t, 128> b) { request_block_write(b, thread_id); });
    }
    bool forwarded = false;
    if (auto ev = platform::NamedEvent::open(*dir, kEventName)) {
      platform::allow_set_foreground_any();
      forwarded = ev->set().has_value();
    }
    kit::info("app.second_instance").kv("forwarded", forwarded ? 1 : 0);
    return {GuardOutcome::second, forwarded};
  }
  slots.mutex.emplace(std::move(m->first));
  if (auto block = platform::NamedMapping::create(*dir, kRequestName)) slots.mapping.emplace(std::move(*block));
  if (auto ev = platform::NamedEvent::create(*dir, kEventName)) slots.event.emplace(std::move(*ev));
  return {};
}

void second_instance_listen(Runtime& rt) {
  for (;;) {
    auto w = rt.instance->event->wait();
    if (!w || !*w) {
      kit::warn("app.second_instance").kv("wait_failed", w ? 258u : 4294967295u);
      return;
    }
    std::optional<std::string> id;
    if (rt.instance->mapping) {
      (void)rt.instance->mapping->with_view([&](std::span<uint8_t, 128> b) { id = request_block_take(b); });
    }
    if (id && thread_id_valid(*id)) {
      kit::info("app.second_instance").kv("shown", 1).kv("thread", *id);
      // The notification queue is not part of this build: the window is
      // brought forward and the thread cannot be opened yet.
      kit::kit_warn_unsupported_once("notify.queue_push");
      window_show_main(rt.app, "secondInstance");
      continue;
    }
    kit::info("app.second_instance").kv("shown", 1);
    window_show_main(rt.app, "secondInstance");
  }
}

// ---- log file -----------------------------------------------------------------

void app_log_rotate(const std::filesystem::path& log_file) {
  struct stat st {};
  if (::stat(log_file.c_str(), &st) != 0) return;
  if (static_cast<uint64_t>(st.st_size) <= kLogRotateBytes) return;
  std::filesystem::path rotated = log_file;
  rotated.replace_extension("log.1");
  if (::rename(log_file.c_str(), rotated.c_str()) != 0) {
    auto ec = os::errno_code();
    raw_line(log::Level::warn, "log rotation failed: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
}

std::expected<void, std::string> app_log_redirect_stderr(const std::filesystem::path& log_file) {
  int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    auto ec = os::errno_code();
    return std::unexpected("open log file " + log_file.string() + ": " + ec.message() + " (os error " +
                           std::to_string(ec.value()) + ")");
  }
  auto r = platform::replace_stderr(fd);
  ::close(fd);
  if (!r)
    return std::unexpected("SetStdHandle stderr\u2192log file: " + r.error().message() + " (os error " +
                           std::to_string(r.error().value()) + ")");
  return {};
}

void app_log_open(const std::expected<std::filesystem::path, std::string>& logs_dir) {
  if (!logs_dir) {
    raw_line(log::Level::warn, "file logging disabled: " + logs_dir.error());
    return;
  }
  auto file = *logs_dir / "vuvudazid.log";
  app_log_rotate(file);
  if (auto r = app_log_redirect_stderr(file); !r) raw_line(log::Level::warn, "file logging disabled: " + r.error());
}

// ---- window ---------------------------------------------------------------------

std::optional<size_t> monitor_choose(std::string_view want, const std::vector<shell::Monitor>& monitors) {
  size_t at = 0;
  while (at <= want.size()) {
    size_t comma = want.find(',', at);
    std::string piece = lower_ascii(trim(want.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
    if (!piece.empty()) {
      for (size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].name && lower_ascii(*monitors[i].name).find(piece) != std::string::npos) return i;
      }
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (monitors.empty()) return std::nullopt;
  if (monitors.size() == 1) return 0;
  auto per_mille = [](double s) -> uint64_t {
    double v = std::round(s * 1000.0);
    if (!(v > 0)) return 0;
    if (v > 4294967295.0) return 4294967295u;
    return static_cast<uint64_t>(v);
  };
  size_t best = 0;
  for (size_t i = 1; i < monitors.size(); ++i) {
    auto a = per_mille(monitors[i].scale), b = per_mille(monitors[best].scale);
    uint64_t area_i = static_cast<uint64_t>(monitors[i].width) * monitors[i].height;
    uint64_t area_b = static_cast<uint64_t>(monitors[best].width) * monitors[best].height;
    if (a > b || (a == b && area_i < area_b)) best = i;
  }
  return best;
}

shell::PhysicalPosition monitor_center(const shell::Monitor& m, shell::PhysicalSize w) {
  auto half = [](uint32_t mon, uint32_t win) {
    int32_t d = static_cast<int32_t>(mon - win);  // two's-complement difference
    int32_t h = d / 2;
    return h < 0 ? 0 : h;
  };
  return {m.x + half(m.width, w.width), m.y + half(m.height, w.height)};
}

std::string window_title(const platform::Environment& env) {
  std::string title(kProductName);
  if (auto label = kit::kit_env_var(env, "WINDOW_LABEL"); label && !label->empty()) title += " \u2014 " + *label;
  return title;
}

std::string_view window_reveal(shell::Window& w) {
  if (auto r = w.show(); !r) kit::warn("window.show").text(" failed").kv("err", r.error());
  if (auto r = w.focus(); !r) kit::warn("window.focus").text(" failed").kv("err", r.error());
  return "shownFocused";
}

namespace {

std::string json_list_text(const std::vector<std::string>& items, bool quote) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    if (quote) {
      s += '"';
      for (char c : items[i]) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
      }
      s += '"';
    } else {
      s += items[i];
    }
  }
  return s + "]";
}

void window_reveal_failsafe(shell::App& app) {
  shell::Window* w = app.window("main");
  if (!w) return;
  auto vis = w->is_visible();
  if (!vis || *vis) return;
  kit::kit_window_mode_ensure();
  auto outcome = window_reveal(*w);
  raw_line(log::Level::warn, std::string("frontend did not reveal window in time; revealed via fail-safe mode=") +
                                 std::string(kit::window_mode_name(kit::kit_window_mode())) + " outcome=" +
                                 std::string(outcome));
}

}  // namespace

void main_window_prepare(Runtime& rt) {
  shell::Window* w = rt.app.window("main");
  if (!w) return;
  (void)w->set_title(window_title(*rt.env));
  if (auto r = shell::window_state_restore(rt.window_state_file, *w); !r)
    raw_line(log::Level::warn, "restore_state failed: " + r.error());
  if (auto r = w->set_decorations(false); !r) kit::warn("titlebar.decorations").kv("error", r.error());
  std::string want(trim(kit::kit_env_var(*rt.env, "WINDOW_MONITOR").value_or("")));
  if (!want.empty()) {
    auto monitors = w->available_monitors();
    if (!monitors) {
      kit::warn("window.monitor").text(" enumerate_failed").kv("err", monitors.error());
    } else {
      std::vector<std::string> names, sizes, scales;
      for (const auto& m : *monitors) {
        if (m.name) names.push_back(*m.name);
        sizes.push_back(std::to_string(m.width) + "x" + std::to_string(m.height));
        double v = std::round(m.scale * 1000.0);
        scales.push_back(std::to_string(v > 0 ? (v > 4294967295.0 ? 4294967295ull : static_cast<unsigned long long>(v)) : 0ull));
      }
      kit::info("window.monitor")
          .kv("want", want)
          .kv("available", json_list_text(names, true))
          .kv("sizes", json_list_text(sizes, true))
          .kv("scales", json_list_text(scales, false));
      auto chosen = monitor_choose(want, *monitors);
      if (!chosen) {
        kit::warn("window.monitor").text(" no_match").kv("want", want).kv("available", json_list_text(names, true));
      } else if (auto outer = w->outer_size(); !outer) {
        kit::warn("window.monitor").text(" outer_size_failed");
      } else {
        shell::PhysicalSize size = *outer;
        auto inner = w->inner_size();
        if (inner && (outer->width >= 2147483648u || outer->height >= 2147483648u)) {
          kit::warn("window.monitor")
              .text(" outer_size_implausible")
              .kv("w", outer->width)
              .kv("h", outer->height)
              .text(" using_inner")
              .kv("w", inner->width)
              .kv("h", inner->height);
          size = *inner;
        }
        auto pos = monitor_center((*monitors)[*chosen], size);
        if (auto r = w->set_position(pos); r)
          kit::info("window.monitor").text(" placed").kv("want", want).kv("x", pos.x).kv("y", pos.y).kv("w", size.width).kv("h", size.height);
        else
          kit::warn("window.monitor").text(" set_position_failed").kv("err", r.error());
      }
    }
  }
  std::thread([&app = rt.app, stop = rt.stop, d = rt.timings.reveal_failsafe] {
    stop->after(d, [&] { window_reveal_failsafe(app); });
  }).detach();
  // The custom title bar and the shutdown-block hook are Windows pieces not
  // part of this build.
  rt.app.post([] { kit::kit_note_not_applicable_once("titlebar.install"); });
}

// ---- setup ---------------------------------------------------------------------------

Runtime::Runtime(shell::AppConfig config) : app(std::move(config)) {}

Runtime::~Runtime() {
  {
    std::lock_guard lk(stop->mu);
    stop->stopped = true;
  }
  stop->cv.notify_all();
  pool.join();
}

namespace {

std::string one_line(std::string_view s) { return log::single_line(s); }

bj::object update_status(std::string_view state, std::string_view current) {
  return bj::object{{"state", bj::string_view(state.data(), state.size())},
                    {"current", bj::string_view(current.data(), current.size())}};
}

void update_emit(Runtime& rt, bj::object status) {
  rt.updates.status = std::move(status);
  (void)rt.app.emit("shell:update-state", rt.updates.status);
}

// The check-and-download task: the self-updater is not part of this build,
// so every check ends failed with a message saying so.
void update_download_task(Runtime& rt) {
  std::lock_guard lk(rt.updates.mu);
  auto st = update_status("failed", rt.updates.current);
  st["stage"] = "check";
  st["message"] = "the self-updater is not part of this build";
  st["checkedAt"] = nullptr;
  st["reason"] = nullptr;
  update_emit(rt, std::move(st));
}

// Starts a check when the status allows one; the caller holds the lock.
bool update_check_start_locked(Runtime& rt) {
  auto state = rt.updates.status["state"].as_string();
  if (state != "idle" && state != "upToDate" && state != "failed") return false;
  rt.updates.last_check = std::chrono::steady_clock::now();
  kit::info("update.check_started").kv("current", one_line(rt.updates.current));
  update_emit(rt, update_status("checking", rt.updates.current));
  return true;
}

void update_startup_pending(Runtime& rt, std::shared_ptr<StopFlag> stop) {
  auto every = rt.timings.update_poll;
  while (stop->after(every, [&] {
    bool start = false;
    {
      std::lock_guard lk(rt.updates.mu);
      auto now = std::chrono::steady_clock::now();
      bool due = rt.updates.last_check ? now - *rt.updates.last_check >= 14400s : now - rt.updates.created >= 60s;
      if (due) start = update_check_start_locked(rt);
    }
    if (start) update_download_task(rt);
  })) {
  }
}

struct PendingRecord {
  std::string from;
  std::string to;
};
constexpr auto json_record(std::type_identity<PendingRecord>) {
  using namespace quorrin::json;
  return record<PendingRecord>("struct PendingRecord", field("from", &PendingRecord::from), field("to", &PendingRecord::to));
}

}  // namespace

namespace {

// The plugin's page events go out through the shell.
class ShellEvents : public vuvudazid::AppEvents {
 public:
  explicit ShellEvents(shell::App& app) : app_(app) {}
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    boost::system::error_code ec;
    bj::value v = bj::parse(payload, ec);
    if (ec) return std::unexpected("event payload is not JSON: " + ec.message());
    return app_.emit(event, v);
  }

 private:
  shell::App& app_;
};

}  // namespace

std::shared_ptr<agents::AppState> agents_state_build(Runtime& rt) {
  auto st = std::make_shared<agents::AppState>();
  // The app config and app data folders are one roaming folder here.
  if (auto dir = rt.config_dir()) {
    auto home = rt.env->get("HOME");
    st->folders = std::make_shared<vuvudazid::FixedAppFolders>(
        *dir, *dir, home ? std::optional<std::filesystem::path>(*home) : std::nullopt);
  }
  auto events = std::make_shared<ShellEvents>(rt.app);
  st->notifier = vuvudazid::vuvudazid_notifier(events, st->vuvudazid);
  st->events = events;
  // This PC's engine link: started with the plugin's second phase.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  st->link_services = std::make_shared<agents::AppLinkServices>(
      st, events, agents::LinkSettings::from_env(*rt.env, ec ? std::nullopt : std::optional(exe)));
  agents::engine_link_serves_install(*st);
  return st;
}

void app_setup(Runtime& rt) {
  app_log_open(rt.logs_dir());
  const auto& cfg = rt.app.config();
  kit::info("start")
      .kv("flavor", kFlavour)
      .kv("identifier", cfg.identifier)
      .kv("version", kVersion)
      .kv("commit", build_commit())
      .kv("socket", kSocketName)
      .kv("clone_dir", kCloneDir);
  kit::info("app.started").kv("platform", "windows").kv("flavor", kFlavour).kv("build", build_commit());
  kit::kit_note_not_applicable_once("fdlimit.raise_open_file_limit");
  kit::kit_note_not_applicable_once("path_env.reconcile_from_login_shell");
  if (cfg.identifier != kIdentifier)
    raw_line(log::Level::warn, "flavor/identifier mismatch: built 'com.quorrin.nightly' but config '" + cfg.identifier +
                                   "'; did run-nightly forget --features nightly?");
  // The agents plugin: its state is registered before any page can call it.
  rt.agents.manage(agents_state_build(rt));
  rt.agents.manage(std::make_shared<agents::CommandRuns>());
  rt.app.register_plugin("agents", [&rt](shell::Invocation& inv) { return agents_invoke_handler(rt, inv); });
  {
    auto seam = agents::ThreadSeam::system();
    agents::StartupInputs in;
    in.flavour = std::string(kFlavour);
    if (auto dir = rt.config_dir()) in.shell_config_dir = *dir;
    in.dev_data_dir = kit::kit_env_var(*rt.env, "DEV_DATA_DIR");
#ifdef QUORRIN_RELEASE_BUILD
    in.store_flavour = std::string(kFlavour);
#else
    // A development build keeps the user's agents.json on the file: its
    // writes never wait for a store decision.
    in.store_flavour = "dev";
    in.store_decision = false;
#endif
    // Tests run a flavour's store decision in a development build.
    if (auto f = kit::kit_env_var(*rt.env, "TEST_STORE_FLAVOUR"); f && !f->empty()) {
      in.store_flavour = *f;
      in.store_decision = true;
    }
    agents::plugin_startup_first(*rt.agents.state(), seam, in);
    agents::plugin_startup_second(*rt.agents.state(), seam, kit::kit_env_var(*rt.env, "REAP_SWEEP_SECS"),
                                  rt.env->get("HOME"));
  }
  kit::kit_warn_unsupported_once("plugin.agents");
  tray_install(rt.app);
  if (rt.instance->event) {
    try {
      std::thread([&rt] {
        pthread_setname_np(pthread_self(), "single-instance");
        second_instance_listen(rt);
      }).detach();
    } catch (const std::system_error& e) {
      kit::warn("app.single_instance").text(" listen_failed").kv("err", one_line(e.what()));
    }
  }
  if (auto id = launch_thread_id()) {
    kit::info("notify.launched_for").kv("thread", *id);
    // notify_launch_thread_set: the notification service is not initialised
    // in this build, so the id is not kept.
  }
  rt.settings.doc = shell_vuvudazid_startup_load(rt.config_dir());
  rt.settings_registered = true;

  bj::value upd = updater_settings();
  const bj::value* endpoints = upd.is_object() ? upd.get_object().if_contains("endpoints") : nullptr;
  bool enabled = endpoints && endpoints->is_array() && !endpoints->get_array().empty();
  if (!enabled) kit::info("update.disabled").kv("reason", "no-endpoints-configured");
  std::string current(kVersion);
  std::optional<std::pair<std::string, std::string>> failed;
  if (auto dir = rt.config_dir()) {
    auto pending = *dir / "update-pending.json";
    if (auto text = fs::read_file(pending)) {
      std::error_code ec;
      std::filesystem::remove(pending, ec);
      auto rec = json::from_text<PendingRecord>(*text);
      if (!rec) {
        kit::warn("update.windows").text(" pending_unreadable");
      } else if (current == rec->to) {
        kit::info("update.windows").text(" relaunched").kv("version", one_line(current));
      } else if (current == rec->from) {
        kit::warn("update.windows").text(" install_failed").kv("from", one_line(rec->from)).kv("to", one_line(rec->to)).kv("reason", "notInstalled");
        failed = std::pair{one_line(rec->from), one_line(rec->to)};
      }
    }
  }
  {
    std::lock_guard lk(rt.updates.mu);
    rt.updates.current = current;
    rt.updates.enabled = enabled;
    rt.updates.created = std::chrono::steady_clock::now();
    if (!enabled) {
      rt.updates.status = update_status("disabled", current);
    } else if (failed) {
      auto st = update_status("failed", current);
      st["stage"] = "install";
      st["message"] = "The update to " + failed->second + " was not installed; still on " + failed->first +
                      ". Close anything using the app and try again.";
      st["checkedAt"] = nullptr;
      st["reason"] = nullptr;
      rt.updates.status = std::move(st);
    } else {
      rt.updates.status = update_status("idle", current);
    }
  }
  std::thread([&rt, stop = rt.stop] { update_startup_pending(rt, stop); }).detach();
  main_window_prepare(rt);
}

// ---- commands ----------------------------------------------------------------------------

std::string log_event_line(std::string_view level, std::string_view event, std::string_view detail) {
  std::string up(level);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (up != "WARN" && up != "ERROR" && up != "DEBUG") up = "INFO";
  std::string line = "[vuvudazid] " + up + " ui." + log::single_line(event);
  std::string d = log::single_line(detail);
  if (!d.empty()) line += " " + d;
  return line;
}

bool version_is_local_build(std::string_view version) {
  auto plus = version.find('+');
  if (plus == std::string_view::npos) return false;
  std::string_view build = version.substr(plus + 1);
  size_t at = 0;
  while (at <= build.size()) {
    size_t dot = build.find('.', at);
    if (build.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at) == "local") return true;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return false;
}

namespace {
struct ReleaseJobStatus {
  std::string status;
  std::optional<std::string> step;
  std::string version;
  std::string finished_at;
  std::optional<std::string> token_expires_on;
  bool token_warning = false;
};
constexpr auto json_record(std::type_identity<ReleaseJobStatus>) {
  using namespace quorrin::json;
  return record<ReleaseJobStatus>(
      "struct ReleaseJobStatus", field("status", &ReleaseJobStatus::status),
      field("step", &ReleaseJobStatus::step, optional, null_absent), field("version", &ReleaseJobStatus::version),
      field("finishedAt", &ReleaseJobStatus::finished_at),
      field("tokenExpiresOn", &ReleaseJobStatus::token_expires_on, defaulted, null_absent),
      field("tokenWarning", &ReleaseJobStatus::token_warning, defaulted));
}
}  // namespace

bj::value release_job_status(const platform::Environment& env) {
  auto home = env.get("HOME");
  if (!home) return nullptr;
  std::string path = *home;
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += ".quorrin-release/last-run.json";
  auto text = fs::read_file(path);
  if (!text || !text::utf8_valid(*text)) return nullptr;
  auto rec = json::from_text<ReleaseJobStatus>(*text);
  if (!rec) return nullptr;
  boost::system::error_code ec;
  return bj::parse(json::to_text(*rec), ec);
}

bool agents_invoke_handler(Runtime& rt, shell::Invocation& inv) { return rt.agents.invoke(inv); }

namespace {

bj::value shell_vuvudazid_json(ShellVuvudazid doc) {
  doc.extra.clear();
  doc.windows.extra.clear();
  boost::system::error_code ec;
  return bj::parse(json::to_text(doc), ec);
}

// The settings commands run their locked update on the blocking pool.
void settings_command(Runtime& rt, shell::Invocation& inv, std::function<void(ShellVuvudazid&)> change,
                      std::string success) {
  auto shared = std::make_shared<shell::Invocation>(std::move(inv));
  boost::asio::post(rt.pool, [&rt, shared, change = std::move(change), success = std::move(success)] {
    std::expected<void, std::string> r;
    try {
      r = shell_vuvudazid_update(rt.settings, rt.config_dir(), change);
    } catch (const std::exception& e) {
      kit::error("shell.vuvudazid-save-failed").kv("err", one_line(e.what()));
      r = std::unexpected(std::string("failed to save vuvudazid settings"));
    }
    if (!r) {
      shared->responder.reject(r.error());
      return;
    }
    log::write_line(success);
    shared->responder.resolve(nullptr);
  });
}

}  // namespace

bool shell_invoke_handler(Runtime& rt, shell::Invocation& inv) {
  const std::string& cmd = inv.cmd;
  auto& r = inv.responder;
  if (cmd == "log_event") {
    auto level = shell::arg_string(inv, "level");
    if (!level) return r.reject(level.error()), true;
    auto event = shell::arg_string(inv, "event");
    if (!event) return r.reject(event.error()), true;
    auto detail = shell::arg_string(inv, "detail");
    if (!detail) return r.reject(detail.error()), true;
    log::write_line(log_event_line(*level, *event, *detail));
    r.resolve(nullptr);
    return true;
  }
  if (cmd == "shell_app_info") {
    r.resolve(bj::object{{"version", kVersion},
                         {"channel", kChannel},
                         {"commit", build_commit()},
                         {"isLocalBuild", version_is_local_build(kVersion)},
                         {"otherChannel", bj::object{{"name", kStableProductName},
                                                     {"downloadUrl", std::string(kReleaseServer) + "/#stable"}}}});
    return true;
  }
  if (cmd == "shell_vuvudazid_load") {
    auto snap = shell_vuvudazid_snapshot(rt.settings);
    if (!snap) return r.reject(snap.error()), true;
    r.resolve(shell_vuvudazid_json(std::move(*snap)));
    return true;
  }
  if (cmd == "shell_release_job_status") {
    r.resolve(release_job_status(*rt.env));
    return true;
  }
  if (cmd == "shell_reveal_window") {
    shell::Window* w = rt.app.window(inv.window_label);
    if (!w) return r.reject("the calling webview is not a webview window"), true;
    kit::kit_window_mode_ensure();
    auto outcome = window_reveal(*w);
    kit::info("window.reveal").kv("mode", kit::window_mode_name(kit::kit_window_mode())).kv("outcome", outcome);
    // notify_thread_start: no notification service in this build, so no
    // launch activation is pending.
    r.resolve(nullptr);
    return true;
  }
  if (cmd == "shell_update_state") {
    std::lock_guard lk(rt.updates.mu);
    r.resolve(rt.updates.status);
    return true;
  }
  if (cmd == "shell_update_check") {
    bool started;
    {
      std::lock_guard lk(rt.updates.mu);
      started = update_check_start_locked(rt);
    }
    if (started) boost::asio::post(rt.pool, [&rt] { update_download_task(rt); });
    std::lock_guard lk(rt.updates.mu);
    r.resolve(rt.updates.status);
    return true;
  }
  if (cmd == "shell_update_restart") {
    auto shared = std::make_shared<shell::Invocation>(std::move(inv));
    boost::asio::post(rt.pool, [&rt, shared] {
      std::lock_guard lk(rt.updates.mu);
      // Never "ready": there is no downloaded update in this build.
      shared->responder.reject("no update is ready");
    });
    return true;
  }
  // The app id comes from the page: written as one word or quoted, it can
  // neither end the line nor pass for pairs of its own.
  if (cmd == "shell_set_app_enabled") {
    auto app_id = shell::arg_string(inv, "appId");
    if (!app_id) return r.reject(app_id.error()), true;
    auto enabled = shell::arg_bool(inv, "enabled");
    if (!enabled) return r.reject(enabled.error()), true;
    settings_command(
        rt, inv, [id = *app_id, on = *enabled](ShellVuvudazid& d) { shell_vuvudazid_apply_app_enabled(d, id, on); },
        log::line_head(log::Level::info, "shell.app-enabled") + " app=" + log::word(*app_id) + " enabled=" + (*enabled ? "true" : "false"));
    return true;
  }
  if (cmd == "shell_set_last_active_app") {
    auto app_id = shell::arg_string(inv, "appId");
    if (!app_id) return r.reject(app_id.error()), true;
    settings_command(
        rt, inv, [id = *app_id](ShellVuvudazid& d) { d.last_active_app = id; },
        log::line_head(log::Level::info, "shell.last-active") + " app=" + log::word(*app_id));
    return true;
  }
  if (cmd == "shell_set_close_to_tray") {
    auto enabled = shell::arg_bool(inv, "enabled");
    if (!enabled) return r.reject(enabled.error()), true;
    if (inv.window_label != "main") {
      kit::warn("shell.close-to-tray").kv("refused", 1).kv("caller", one_line(inv.window_label));
      r.reject("shell_set_close_to_tray not allowed from webview '" + inv.window_label + "': main window only");
      return true;
    }
    settings_command(
        rt, inv, [on = *enabled](ShellVuvudazid& d) { d.windows.close_to_tray = on; },
        log::line_head(log::Level::info, "shell.close-to-tray") + " enabled=" + (*enabled ? "true" : "false"));
    return true;
  }
  return false;
}

// ---- entry -----------------------------------------------------------------------------------

namespace {

[[noreturn]] void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

[[noreturn]] void uninstall_mode(const UninstallMode& mode) {
  std::optional<std::filesystem::path> data;
  if (const char* appdata = std::getenv("APPDATA")) data = std::filesystem::path(appdata) / kIdentifier;
  if (data) {
    std::error_code ec;
    std::filesystem::create_directories(*data / "logs", ec);
    if (ec) app_log_open(std::unexpected("create logs dir: " + ec.message()));
    else app_log_open(*data / "logs");
  }
  auto start = std::chrono::steady_clock::now();
  kit::info("uninstall.cleanup_start").kv("remove_distro", mode.remove_distro ? 1 : 0);
  // The engine teardown (keeper, engine, distro) is not part of this build:
  // every position reports failed rather than a success that did not happen.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  kit::warn("uninstall.cleanup")
      .kv("keeper", "failed")
      .kv("engine", "failed")
      .kv("distro", "failed")
      .kv("reason", "notAvailable")
      .kv("dur_ms", static_cast<int64_t>(ms));
  // No registry on this platform: nothing was deleted.
  kit::info("notify.protocol").kv("removed", 0);
  exit_now(1);
}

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
        try {
          j->out = app_context_create();
        } catch (...) {
          j->panicked = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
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
  auto dir = exe.parent_path().parent_path() / "standins";
  if (!std::filesystem::exists(dir / "wsl.exe", ec)) return;
  const char* old = std::getenv("PATH");
  std::string path = old ? old : "/usr/bin:/bin";
  if (path == dir.string() || path.starts_with(dir.string() + ":")) return;
  ::setenv("PATH", (dir.string() + ":" + path).c_str(), 1);
}

}  // namespace

void app_run(int argc, char** argv) {
  standins_on_path();
  std::vector<std::string> args(argv, argv + argc);
  if (auto mode = uninstall_mode_parse(args)) uninstall_mode(*mode);
  for (const auto& a : args) {
    if (auto id = notify_activation_parse(a, kIdentifier)) {
      launch_thread_id_set(*id);
      break;
    }
  }
  relaunch_wait();
  auto slots = std::make_unique<SingleInstance>();
  auto guard = single_instance_guard(platform::runtime_dir(), launch_thread_id(), *slots);
  if (guard.outcome == GuardOutcome::second) exit_now(0);

  // SIGTERM and SIGINT end the event loop like the tray's Quit: every thread
  // started from here on keeps them blocked, one thread waits for them.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  shell::AppConfig config = build_context_on_helper_thread();
  platform::RoamingPathResolver resolver{std::string(kIdentifier)};
  if (auto shell_dir = resolver.app_config_dir()) {
    config.browser_profile_dir = *shell_dir / "browser-window";
  }
  if (auto rd = platform::runtime_dir()) config.url_file = *rd / (std::string(kIdentifier) + "-window-url");
  auto rt = std::make_unique<Runtime>(std::move(config));
  rt->instance = std::move(slots);
  rt->config_dir = [&resolver]() -> std::expected<std::filesystem::path, std::string> {
    auto d = kit::kit_app_config_dir(resolver);
    if (!d) return std::unexpected(d.error().text());
    return *d;
  };
  rt->logs_dir = [&resolver]() -> std::expected<std::filesystem::path, std::string> {
    auto d = kit::kit_create_logs_dir(resolver);
    if (!d) return std::unexpected(d.error().text());
    return *d;
  };
  if (auto shell_dir = resolver.app_config_dir()) rt->window_state_file = *shell_dir / shell::kWindowStateFile;
  Runtime& runtime = *rt;
  runtime.app.set_window_event_handler([&runtime](shell::Window& w, shell::WindowEvent& e) {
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
    runtime.app.open_browsers();
    kit::info("shell.window")
        .kv("headless", runtime.app.headless() ? 1 : 0)
        .kv("url", runtime.app.origin() + "/")
        .kv("url_file", runtime.app.config().url_file.string());
  });
  std::thread([&runtime, ending] {
    int sig = 0;
    if (sigwait(&ending, &sig) == 0) {
      kit::info("app.signal").kv("signal", sig == SIGTERM ? "SIGTERM" : "SIGINT");
      runtime.app.exit(0);
    }
  }).detach();
  int code = runtime.app.run();
  if (runtime.instance->event) {
    if (auto rd = platform::runtime_dir()) platform::NamedEvent::remove(*rd, kEventName);
  }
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
