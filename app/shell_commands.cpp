// The app shell's own commands and the page's log line.
#include "app/lib.h"
#include "plugin/notifications/notify.h"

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
#include <map>
#include <thread>

#include "base/os/os.h"
#include "app/context.h"
#include "app/shell_command_table.h"
#include "app/tray.h"
#include "plugin/engines/link_services.h"
#include "plugin/startup.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "base/text/utf8.h"
#include "kit/dirs.h"
#include "kit/env.h"
#include "kit/log.h"
#include "kit/window_mode.h"
#include "platform/folders.h"
#include "platform/process_wait.h"
#include "platform/shell/ipc_args.h"
#include "platform/shell/window_state.h"
#include "platform/stdio.h"
#include "app/app_internal.h"
#include "base/text/ascii.h"

namespace quorrin::app {

namespace bj = boost::json;
using namespace std::chrono_literals;

// ---- commands ----------------------------------------------------------------------------

std::string log_event_line(std::string_view level, std::string_view event, std::string_view detail) {
  // Only ASCII letters are raised, so "warn" and "Warn" both match "WARN" below, without regard to
  // the locale.
  std::string up(level);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // A level outside these three, an empty one included, is written as INFO rather than refused.
  // For example "trace" with event "open" and no detail gives "[vuvudazid] INFO ui.open".
  if (up != "WARN" && up != "ERROR" && up != "DEBUG") up = "INFO";
  std::string line = "[vuvudazid] " + up + " ui." + log::single_line(event);
  std::string d = log::single_line(detail);
  // The space goes in only together with a detail, so a line without one has no trailing blank.
  if (!d.empty()) line += " " + d;
  return line;
}

// Looks for a whole dot-separated part equal to "local" after the first '+'. "1.2.0+ab.local" is a
// local build; "1.2.0+localx" and "1.2.0-local" are not.
bool version_is_local_build(std::string_view version) {
  auto plus = version.find('+');
  if (plus == std::string_view::npos) return false;
  std::string_view build = version.substr(plus + 1);
  size_t at = 0;
  // at may equal the size, after a '+' or a dot at the very end: substr then gives an empty part,
  // find gives npos and the loop ends. A larger at would make substr throw.
  while (at <= build.size()) {
    size_t dot = build.find('.', at);
    if (build.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at) == "local") return true;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return false;
}

// No HOME, a file that cannot be read, text that is not UTF-8 and a record that does not parse all
// give nullopt. Nothing is logged, so the caller cannot tell these cases apart.
std::optional<ReleaseJobStatus> release_job_status(const platform::Environment& env) {
  auto home = env.get("HOME");
  if (!home) return std::nullopt;
  std::string path = *home;
  // HOME may or may not end in a slash: "/home/u" and "/home/u/" both lead to
  // "/home/u/.quorrin-release/last-run.json".
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += ".quorrin-release/last-run.json";
  auto text = fs::read_file(path);
  if (!text || !text::utf8_valid(*text)) return std::nullopt;
  auto rec = json::from_text<ReleaseJobStatus>(*text);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

bool agents_invoke_handler(Runtime& rt, shell::Invocation& inv) { return rt.agents.invoke(inv); }

namespace {

// The settings commands run their locked update on the blocking pool.
void settings_command(Runtime& rt, Reply<void> reply, std::function<void(ShellVuvudazid&)> change,
                      std::string success) {
  // The handler returns before this runs, so reply, change and success are held by value. rt is
  // held by reference and has to outlive the posted work.
  boost::asio::post(rt.pool, [&rt, reply, change = std::move(change), success = std::move(success)]() mutable {
    std::expected<void, std::string> r;
    // The update reports its own failures through r. An exception is turned into a rejection here,
    // so the page still gets an answer; the cause goes to the log and the page sees only the fixed
    // text.
    try {
      r = shell_vuvudazid_update(rt.settings, rt.config_dir(), change);
    } catch (const std::exception& e) {
      kit::error("shell.vuvudazid-save-failed").kv("err", app_one_line(e.what()));
      r = std::unexpected(std::string("failed to save vuvudazid settings"));
    }
    if (!r) {
      reply.reject(r.error());
      return;
    }
    // The caller built this line beforehand, but it is written only now that the file is saved and
    // the memory copy replaced, so a logged change is one that took effect.
    log::write_line(success);
    reply();
  });
}

// One handler per command of the table (shell_command_table.h), by its tag.
void shell_run(Runtime&, const shell::Invocation&, LogEvent, LogEventArgs a, Reply<void> reply) {
  log::write_line(log_event_line(a.level, a.event, a.detail));
  reply();
}

void shell_run(Runtime&, const shell::Invocation&, ShellAppInfo, NoArgs, Reply<AppInfo> reply) {
  reply(AppInfo{std::string(build_version()), std::string(kChannel), std::string(build_commit()),
                version_is_local_build(build_version()),
                OtherChannel{std::string(kStableProductName), std::string(kReleaseServer) + "/#stable"}});
}

void shell_run(Runtime& rt, const shell::Invocation&, ShellVuvudazidLoad, NoArgs, Reply<ShellVuvudazid> reply) {
  auto snap = shell_vuvudazid_snapshot(rt.settings);
  // The snapshot fails only when the state is marked poisoned; the page then gets that text as the
  // rejection.
  if (!snap) return reply.reject(snap.error());
  reply(*snap);
}

void shell_run(Runtime& rt, const shell::Invocation&, ShellReleaseJobStatus, NoArgs,
               Reply<std::optional<ReleaseJobStatus>> reply) {
  // A missing or unreadable record is a normal answer without a value, not a rejection.
  reply(release_job_status(*rt.env));
}

void shell_run(Runtime& rt, const shell::Invocation& inv, ShellRevealWindow, NoArgs, Reply<void> reply) {
  shell::Window* w = rt.app.window(inv.window_label);
  // Refused before the window mode is touched, so a caller without a window changes nothing.
  if (!w) return reply.reject("the calling webview is not a webview window");
  // Has to come before kit_window_mode() is read, both for the reveal and for the log line.
  kit::kit_window_mode_ensure();
  auto outcome = window_reveal(*w, kit::kit_window_mode());
  kit::info("window.reveal").kv("mode", kit::window_mode_name(kit::kit_window_mode())).kv("outcome", outcome);
  // A start-up activation waiting for the page goes out 1.5 s later.
  agents::notify_thread_start();
  reply();
}

void shell_run(Runtime& rt, const shell::Invocation&, ShellUpdateState, NoArgs, Reply<UpdateStatus> reply) {
  // The status is read under the mutex, so the answer cannot mix fields from before and after a
  // change.
  std::lock_guard lk(rt.updates.mu);
  reply(rt.updates.status);
}

void shell_run(Runtime& rt, const shell::Invocation&, ShellUpdateCheck, NoArgs, Reply<UpdateStatus> reply) {
  bool started;
  {
    std::lock_guard lk(rt.updates.mu);
    // Whether a check starts is decided under the mutex, and only the call that gets true posts
    // the task.
    started = update_check_start_locked(rt);
  }
  if (started) boost::asio::post(rt.blocking_pool, [&rt] { update_download_task(rt); });
  // The lock was let go for the post and is taken again here. The answer is the status at this
  // moment, which the task may already have changed; the page does not wait for the task to
  // finish.
  std::lock_guard lk(rt.updates.mu);
  reply(rt.updates.status);
}

void shell_run(Runtime& rt, const shell::Invocation&, ShellUpdateRestart, NoArgs, Reply<void> reply) {
  boost::asio::post(rt.blocking_pool, [&rt, reply]() mutable {
    // A value from update_install is the error text; no value means success. The reply is sent
    // from the pool, after the handler has returned.
    if (auto err = update_install(rt)) reply.reject(*err);
    else reply();
  });
}

// The app id comes from the page and is written as it is, except that a line
// break in it becomes a space, so it cannot end the line and forge another.
void shell_run(Runtime& rt, const shell::Invocation&, ShellSetAppEnabled, AppEnabledArgs a, Reply<void> reply) {
  auto line = log::line_head(log::Level::info, "shell.app-enabled") + " app=" + app_one_line(a.app_id) +
              " enabled=" + (a.enabled ? "true" : "false");
  // The id is folded to one line for the log only; the settings get it as sent. The lambda copies
  // what it needs, because the arguments are gone by the time it runs.
  settings_command(
      rt, std::move(reply),
      [id = a.app_id, on = a.enabled](ShellVuvudazid& d) { shell_vuvudazid_apply_app_enabled(d, id, on); },
      std::move(line));
}

void shell_run(Runtime& rt, const shell::Invocation&, ShellSetLastActiveApp, AppIdArgs a, Reply<void> reply) {
  auto line = log::line_head(log::Level::info, "shell.last-active") + " app=" + app_one_line(a.app_id);
  // Replaces the previous id. Clearing it again is left to shell_vuvudazid_apply_app_enabled, when
  // that app is disabled.
  settings_command(
      rt, std::move(reply), [id = a.app_id](ShellVuvudazid& d) { d.last_active_app = id; }, std::move(line));
}

void shell_run(Runtime& rt, const shell::Invocation& inv, ShellSetCloseToTray, EnabledArgs a, Reply<void> reply) {
  // Only the window labelled "main" may change this. The refusal comes before any work is posted,
  // so neither the lock nor the file is touched.
  if (inv.window_label != "main") {
    kit::warn("shell.close-to-tray").kv("refused", 1).kv("caller", app_one_line(inv.window_label));
    return reply.reject("shell_set_close_to_tray not allowed from webview '" + inv.window_label +
                        "': main window only");
  }
  settings_command(
      rt, std::move(reply), [on = a.enabled](ShellVuvudazid& d) { d.windows.close_to_tray = on; },
      log::line_head(log::Level::info, "shell.close-to-tray") + " enabled=" + (a.enabled ? "true" : "false"));
}

// A command's record is read before its handler runs; a record the
// arguments do not fill answers its refusal instead.
template <class C>
void shell_dispatch(Runtime& rt, shell::Invocation& inv) {
  auto a = shell::args_of<typename C::Args>(inv);
  if (!a) return inv.responder.reject(a.error());
  // The empty tag C{} picks the shell_run overload. A command of the table that is handled here
  // but has no overload with matching argument and answer types does not compile.
  shell_run(rt, inv, C{}, std::move(*a), Reply<typename C::Answer>(inv.responder));
}

}  // namespace

// False means the name is not one of these commands and inv has not been answered. True means a
// handler took it, even if it rejects the call or answers later from a pool.
bool shell_invoke_handler(Runtime& rt, shell::Invocation& inv) {
  using Dispatch = void (*)(Runtime&, shell::Invocation&);
  // Built once, on the first call; C++ makes that initialisation thread-safe, and later calls only
  // read the map.
  static const auto handlers = [] {
    std::map<std::string_view, Dispatch, std::less<>> m;
    std::apply(
        [&](auto... c) {
          auto one = [&](auto tag) {
            using C = decltype(tag);
            // With if constexpr, shell_dispatch is not instantiated for commands handled
            // elsewhere, so those need no shell_run here.
            if constexpr (C::by == HandledBy::App) m.emplace(C::name, &shell_dispatch<C>);
          };
          (one(c), ...);
        },
        ShellCommandList{});
    return m;
  }();
  auto it = handlers.find(inv.cmd);
  if (it == handlers.end()) return false;
  it->second(rt, inv);
  return true;
}

}  // namespace quorrin::app
