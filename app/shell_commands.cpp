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
#include <thread>

#include "base/os/os.h"
#include "app/context.h"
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
#include "platform/shell/window_state.h"
#include "platform/stdio.h"
#include "app/app_internal.h"
#include "base/text/ascii.h"

namespace quorrin::app {

namespace bj = boost::json;
using namespace std::chrono_literals;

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
      kit::error("shell.vuvudazid-save-failed").kv("err", app_one_line(e.what()));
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
    r.resolve(bj::object{{"version", build_version()},
                         {"channel", kChannel},
                         {"commit", build_commit()},
                         {"isLocalBuild", version_is_local_build(build_version())},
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
    auto outcome = window_reveal(*w, kit::kit_window_mode());
    kit::info("window.reveal").kv("mode", kit::window_mode_name(kit::kit_window_mode())).kv("outcome", outcome);
    // A start-up activation waiting for the page goes out 1.5 s later.
    agents::notify_thread_start();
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
    if (started) boost::asio::post(rt.blocking_pool, [&rt] { update_download_task(rt); });
    std::lock_guard lk(rt.updates.mu);
    r.resolve(rt.updates.status);
    return true;
  }
  if (cmd == "shell_update_restart") {
    auto shared = std::make_shared<shell::Invocation>(std::move(inv));
    boost::asio::post(rt.blocking_pool, [&rt, shared] {
      if (auto err = update_install(rt)) shared->responder.reject(*err);
      else shared->responder.resolve(nullptr);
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
      kit::warn("shell.close-to-tray").kv("refused", 1).kv("caller", app_one_line(inv.window_label));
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

}  // namespace quorrin::app
