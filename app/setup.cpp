// The app's setup: the runtime, the agents plugin's state and the start of
// the shell, its window and its background tasks.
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
#include "plugin/plugin.h"
#include "plugin/notifications/notify.h"
#include "plugin/engines/link_services.h"
#include "plugin/startup.h"
#include "plugin/chat/settle.h"
#include "plugin/terminal/terminal_commands.h"
#include "plugin/tillerd_io/build_identity.h"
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

namespace quorrin::app {

namespace bj = boost::json;
using namespace std::chrono_literals;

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
  // The payload is the plugin's own serialization: passed on as it is (a
  // terminal flood would otherwise be parsed and encoded twice more).
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    // A terminal's reader may wait for a slow page: its program then waits
    // on its full terminal, and nothing is lost.
    if (event.starts_with("pty:data:"))
      return app_.emit_serialized_paced(event, payload, 128, std::chrono::milliseconds(2000));
    return app_.emit_serialized(event, payload);
  }
  std::expected<void, std::string> emit_written(
      std::string_view event, size_t size_hint,
      const std::function<std::expected<void, std::string>(std::string&)>& write) override {
    if (event.starts_with("pty:data:")) return AppEvents::emit_written(event, size_hint, write);
    return app_.emit_written(event, size_hint, write);
  }
  void gather_begin() override { (void)app_.events_gather_begin(); }
  void gather_end() override { app_.events_gather_end(); }

 private:
  shell::App& app_;
};

}  // namespace

std::shared_ptr<agents::AppState> agents_state_build(Runtime& rt) {
  auto st = agents::app_state_new();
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
      st, events, agents::LinkSettings::from_env(*rt.env, ec ? std::nullopt : std::optional(exe)),
      agents::chat_event_routes());
  agents::engine_link_serves_install(*st);
  agents::RoomServices rooms;
  rooms.terminal.clipboard_picture = [&app = rt.app] { return app.clipboard_picture(); };
  rooms.desktop.asset_grant = [&app = rt.app](const std::string& window, const std::string& path) {
    return app.asset_grant(window, path);
  };
  rooms.browser_mcp.own_origin = [&app = rt.app] { return app.origin(); };
  // The built-in browser's tabs are the shell's child webviews; no tab may
  // load the page server's own origin. The main window's theme is its page's
  // here, so the browser asks the shell for none.
  {
    auto shell = std::make_shared<agents::browser::BrowserShell>();
    shell->webviews = &rt.app.webviews();
    shell->main_window = [&app = rt.app] { return app.window("main") != nullptr; };
    shell->ui_origin = [&app = rt.app] { return app.origin(); };
    rooms.browser = std::move(shell);
  }
  rooms.lifecycle.close_limits.max_parallel = rt.timings.close_parallel;
  rooms.lifecycle.close_limits.per_host = rt.timings.close_per_host;
  rooms.lifecycle.close_limits.deadline = rt.timings.close_deadline;
  if (auto ms = rt.env->get("QUORRIN_TEST_CLOSE_DEADLINE_MS")) {
    char* end = nullptr;
    auto v = std::strtoull(ms->c_str(), &end, 10);
    if (end && *end == 0 && v > 0) rooms.lifecycle.close_limits.deadline = std::chrono::milliseconds(v);
  }
  if (auto id = rt.env->get("QUORRIN_TEST_CLOSE_PANIC_AGENT")) rooms.lifecycle.close_limits.panic_agent = *id;
  if (rt.env->get("QUORRIN_TEST_NO_BIRTH_TIMES")) rooms.tasks.birth_times = false;
  // Tests name what the start-up clone sweep would have found, one path a
  // line (paths it never lists among them), and the sweep stands down.
  if (auto list = rt.env->get("QUORRIN_TEST_ORPHAN_CLONES")) {
    auto& reg = rooms.lifecycle.orphan_clones.emplace();
    std::string_view rest = *list;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto line = rest.substr(0, nl);
      if (!line.empty()) reg.emplace_back(std::string(line));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  agents::rooms_install(*st, std::move(rooms));
  return st;
}

void app_setup(Runtime& rt) {
  app_log_open(rt.logs_dir());
  const auto& cfg = rt.app.config();
  kit::info("start")
      .kv("flavor", kFlavour)
      .kv("identifier", cfg.identifier)
      .kv("version", build_version())
      .kv("commit", build_commit())
      .kv("socket", kSocketName)
      .kv("clone_dir", kCloneDir);
  kit::info("app.started").kv("platform", "windows").kv("flavor", kFlavour).kv("build", build_commit());
  kit::kit_note_not_applicable_once("fdlimit.raise_open_file_limit");
  kit::kit_note_not_applicable_once("path_env.reconcile_from_login_shell");
  if (cfg.identifier != kIdentifier)
    app_raw_line(log::Level::warn, "flavor/identifier mismatch: built 'com.quorrin.nightly' but config '" + cfg.identifier +
                                   "'; did run-nightly forget --features nightly?");
  // The agents plugin: its state is registered before any page can call it.
  rt.agents.manage(agents_state_build(rt));
  rt.agents.manage(std::make_shared<agents::CommandRuns>());
  // Every page says whether This PC is set up through its checklist
  // ("this-pc-distro", else "this-pc-own"), so the set-up gate is known
  // before its first view.
  rt.app.set_page_sections([](std::string_view name) {
    if (name == "this-pc-distro") return agents::chat::chat_this_pc_distro();
    return name == "this-pc-own" && !agents::chat::chat_this_pc_distro();
  });
  {
    // The installed check, the URL protocol, the notification queue.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    agents::notify_protocol_register(agents::AppHandle{&rt.app, rt.agents.state()}, cfg.identifier,
                                     ec ? std::nullopt : std::optional<std::filesystem::path>(exe));
  }
  rt.app.register_plugin("agents", [&rt](shell::Invocation& inv) { return agents_invoke_handler(rt, inv); });
  for (const auto& c : agents::command_table())
    for (size_t i = 0; i < c.arg_count(); ++i)
      if (c.args[i].kind == agents::ArgKind::Bytes)
        rt.app.set_byte_member(shell::plugin_key("agents", c.name), std::string(c.args[i].key));
  {
    auto seam = agents::ThreadSeam::system();
    if (rt.plugin_threads) rt.plugin_threads(seam);
    agents::StartupInputs in;
    in.flavour = std::string(kFlavour);
    if (auto dir = rt.config_dir()) in.shell_config_dir = *dir;
    in.dev_data_dir = kit::kit_env_var(*rt.env, "DEV_DATA_DIR");
    // The store decision of the build's flavour: a development build's is
    // the development flavour's (the engine's store as its dev store).
    in.store_flavour = rt.store_build == StoreBuild::release ? std::string(kFlavour) : std::string("dev");
    // Tests run another flavour's decision in a development build.
    if (auto f = kit::kit_env_var(*rt.env, "TEST_STORE_FLAVOUR"); f && !f->empty()) in.store_flavour = *f;
    if (auto ms = kit::kit_env_var(*rt.env, "TEST_STORE_ENGINE_WAIT_MS")) {
      if (uint64_t n = tillerd_io::detail::build_number_of(*ms); n > 0 && n < 600000)
        in.store_engine_wait = std::chrono::milliseconds(n);
    }
    agents::plugin_startup_first(*rt.agents.state(), seam, in);
    agents::plugin_startup_second(*rt.agents.state(), seam, kit::kit_env_var(*rt.env, "REAP_SWEEP_SECS"),
                                  rt.env->get("HOME"));
  }
  tray_install(rt.app);
  if (rt.instance->event) {
    try {
      std::thread([&rt] {
        pthread_setname_np(pthread_self(), "single-instance");
        second_instance_listen(rt);
      }).detach();
    } catch (const std::system_error& e) {
      kit::warn("app.single_instance").text(" listen_failed").kv("err", app_one_line(e.what()));
    }
  }
  if (auto id = launch_thread_id()) {
    kit::info("notify.launched_for").kv("thread", *id);
    agents::notify_pending_set(*id);
  }
  rt.settings.doc = shell_vuvudazid_startup_load(rt.config_dir());
  rt.settings_registered = true;

  bj::value upd = updater_settings();
  // Tests point the updater at a feed of their own: the named file's JSON
  // replaces the whole entry. Only in a build given no feed: a build that
  // names its feed and key is never sent elsewhere by its environment.
  const bool built_feed = !upd.at("endpoints").as_array().empty();
  if (auto f = kit::kit_env_var(*rt.env, "TEST_UPDATER_CONFIG"); f && !f->empty() && !built_feed) {
    boost::system::error_code pec;
    upd = bj::parse(fs::read_file(*f).value_or(""), pec);
    if (pec) upd = nullptr;
  }
  const bj::value* endpoints = upd.is_object() ? upd.get_object().if_contains("endpoints") : nullptr;
  bool enabled = endpoints && endpoints->is_array() && !endpoints->get_array().empty();
  if (!enabled) kit::info("update.disabled").kv("reason", "no-endpoints-configured");
  // The version a test's relaunched build reports.
  std::string current(build_version());
  if (auto v = kit::kit_env_var(*rt.env, "TEST_VERSION"); v && !v->empty()) current = *v;
  std::optional<std::pair<std::string, std::string>> failed;
  if (auto dir = rt.config_dir()) {
    auto pending = *dir / "update-pending.json";
    // A record that is not text is no record: it is neither read nor removed.
    if (auto text = fs::read_file(pending); text && text::utf8_valid(*text)) {
      std::error_code ec;
      std::filesystem::remove(pending, ec);
      auto rec = json::from_text<PendingRecord>(*text);
      // The record may also be the array of the two versions, in order.
      if (!rec) {
        boost::system::error_code pec;
        auto v = bj::parse(*text, pec);
        if (!pec && v.is_array() && v.get_array().size() == 2 && v.get_array()[0].is_string() &&
            v.get_array()[1].is_string())
          rec = PendingRecord{std::string(v.get_array()[0].get_string()), std::string(v.get_array()[1].get_string())};
      }
      if (!rec) {
        kit::warn("update.windows").text(" pending_unreadable");
      } else if (current == rec->to) {
        kit::info("update.windows").text(" relaunched").kv("version", app_one_line(current));
      } else if (current == rec->from) {
        kit::warn("update.windows").text(" install_failed").kv("from", app_one_line(rec->from)).kv("to", app_one_line(rec->to)).kv("reason", "notInstalled");
        failed = std::pair{rec->from, rec->to};
      }
    }
  }
  // The installer folders an earlier run left (one ended while it wrote
  // its installer, or whose installer has finished) go.
  shell::updater_leftovers_remove(rt.updates.install_seams.temp_root);
  {
    std::lock_guard lk(rt.updates.mu);
    rt.updates.current = current;
    rt.updates.enabled = enabled;
    rt.updates.config = upd;
    rt.updates.created = std::chrono::steady_clock::now();
    if (failed) rt.updates.last_check = rt.updates.created;
    if (!enabled) {
      rt.updates.status = UpdateDisabled{current};
    } else if (failed) {
      rt.updates.status = UpdateFailed{current, "install",
                                       "The update to " + failed->second + " was not installed; still on " +
                                           failed->first + ". Close anything using the app and try again.",
                                       std::nullopt, std::nullopt};
    } else {
      rt.updates.status = UpdateIdle{current};
    }
  }
  std::thread([&rt, stop = rt.stop, every = rt.timings.update_poll] { update_startup_pending(rt, stop, every); }).detach();
  main_window_prepare(rt);
}

}  // namespace quorrin::app
