// The commands of the app shell and of the platform's modules that the page
// calls, each declared once: its name, its argument record and the C++ type
// it answers with. `ShellCommandList` is the table; the shell's own
// handlers are dispatched from it (`shell_invoke_handler`,
// app/shell_commands.cpp: one `shell_run` overload per command, so a
// command without a handler, or a handler answering another type, does not
// compile), and the page's table (`app/ui/src/client/shell_commands.ts`) is
// written from it by `command_table_gen` with the same writer as the agents'
// table. A command marked `HandledBy::Platform` is answered by the
// platform's module (platform/shell/app.cpp, folder_dialog.cpp), which
// writes the records named here; `app_test` calls each of them.
//
// Arguments are read as the record with the shell's refusal words
// (platform/shell/ipc_args.h); the platform's commands' records are its own
// (platform/shell/module_records.h).
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "app/shell_state.h"
#include "app/update_status.h"
#include "base/json/fields.h"
#include "base/json/write.h"
#include "platform/shell/folder_dialog.h"
#include "platform/shell/ipc.h"
#include "platform/shell/module_records.h"
#include "plugin/kernel/command_spec.h"

namespace quorrin::app {

// ---- argument records ----------------------------------------------------------------------

struct NoArgs {};
constexpr auto json_record(std::type_identity<NoArgs>) { return json::record<NoArgs>("no arguments"); }

struct LogEventArgs {
  std::string level;
  std::string event;
  std::string detail;
};
constexpr auto json_record(std::type_identity<LogEventArgs>) {
  using namespace quorrin::json;
  return record<LogEventArgs>("log_event", field("level", &LogEventArgs::level), field("event", &LogEventArgs::event),
                              field("detail", &LogEventArgs::detail));
}

struct AppEnabledArgs {
  std::string app_id;
  bool enabled = false;
};
constexpr auto json_record(std::type_identity<AppEnabledArgs>) {
  using namespace quorrin::json;
  return record<AppEnabledArgs>("app enabled", field("appId", &AppEnabledArgs::app_id),
                                field("enabled", &AppEnabledArgs::enabled));
}

struct AppIdArgs {
  std::string app_id;
};
constexpr auto json_record(std::type_identity<AppIdArgs>) {
  return json::record<AppIdArgs>("app", json::field("appId", &AppIdArgs::app_id));
}

struct EnabledArgs {
  bool enabled = false;
};
constexpr auto json_record(std::type_identity<EnabledArgs>) {
  return json::record<EnabledArgs>("enabled", json::field("enabled", &EnabledArgs::enabled));
}

// ---- answer records ------------------------------------------------------------------------

struct OtherChannel {
  std::string name;
  std::string download_url;
};
constexpr auto json_record(std::type_identity<OtherChannel>) {
  using namespace quorrin::json;
  return record<OtherChannel>("other channel", field("name", &OtherChannel::name),
                              field("downloadUrl", &OtherChannel::download_url));
}

struct AppInfo {
  std::string version;
  std::string channel;
  std::string commit;
  bool is_local_build = false;
  OtherChannel other_channel;
};
constexpr auto json_record(std::type_identity<AppInfo>) {
  using namespace quorrin::json;
  return record<AppInfo>("app info", field("version", &AppInfo::version), field("channel", &AppInfo::channel),
                         field("commit", &AppInfo::commit), field("isLocalBuild", &AppInfo::is_local_build),
                         field("otherChannel", &AppInfo::other_channel));
}

// The release job's last run (~/.quorrin-release/last-run.json).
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

// ---- the table ------------------------------------------------------------------------------

enum class HandledBy : uint8_t { App, Platform };

template <class A, class R, HandledBy H = HandledBy::App>
struct ShellCommand {
  using Args = A;
  using Answer = R;
  static constexpr HandledBy by = H;
};

namespace shell = platform::shell;
constexpr HandledBy kByPlatform = HandledBy::Platform;
#define QUORRIN_SHELL_COMMAND(Tag, Name, A, R, ...) \
  struct Tag : ShellCommand<A, R __VA_OPT__(, ) __VA_ARGS__> { static constexpr std::string_view name = Name; }
QUORRIN_SHELL_COMMAND(LogEvent, "log_event", LogEventArgs, void);
QUORRIN_SHELL_COMMAND(ShellAppInfo, "shell_app_info", NoArgs, AppInfo);
QUORRIN_SHELL_COMMAND(ShellVuvudazidLoad, "shell_vuvudazid_load", NoArgs, ShellVuvudazid);
QUORRIN_SHELL_COMMAND(ShellReleaseJobStatus, "shell_release_job_status", NoArgs, std::optional<ReleaseJobStatus>);
QUORRIN_SHELL_COMMAND(ShellRevealWindow, "shell_reveal_window", NoArgs, void);
QUORRIN_SHELL_COMMAND(ShellUpdateState, "shell_update_state", NoArgs, UpdateStatus);
QUORRIN_SHELL_COMMAND(ShellUpdateCheck, "shell_update_check", NoArgs, UpdateStatus);
QUORRIN_SHELL_COMMAND(ShellUpdateRestart, "shell_update_restart", NoArgs, void);
QUORRIN_SHELL_COMMAND(ShellSetAppEnabled, "shell_set_app_enabled", AppEnabledArgs, void);
QUORRIN_SHELL_COMMAND(ShellSetLastActiveApp, "shell_set_last_active_app", AppIdArgs, void);
QUORRIN_SHELL_COMMAND(ShellSetCloseToTray, "shell_set_close_to_tray", EnabledArgs, void);
QUORRIN_SHELL_COMMAND(OpenUrl, "plugin:opener|open_url", shell::OpenUrlArgs, void, kByPlatform);
QUORRIN_SHELL_COMMAND(RevealItemInDir, "plugin:opener|reveal_item_in_dir", shell::PathsArgs, void, kByPlatform);
QUORRIN_SHELL_COMMAND(ClipboardWriteText, "plugin:clipboard-manager|write_text", shell::TextArgs, void, kByPlatform);
QUORRIN_SHELL_COMMAND(ClipboardReadText, "plugin:clipboard-manager|read_text", NoArgs, std::string, kByPlatform);
// The page asks for one folder (`multiple` false): its path, or null.
QUORRIN_SHELL_COMMAND(DialogOpen, "plugin:dialog|open", shell::DialogOpenArgs, std::optional<std::string>, kByPlatform);
QUORRIN_SHELL_COMMAND(WindowMinimize, "plugin:window|minimize", shell::WindowArgs, void, kByPlatform);
QUORRIN_SHELL_COMMAND(WindowToggleMaximize, "plugin:window|toggle_maximize", shell::WindowArgs, void, kByPlatform);
QUORRIN_SHELL_COMMAND(WindowClose, "plugin:window|close", shell::WindowArgs, void, kByPlatform);
QUORRIN_SHELL_COMMAND(WindowIsMaximized, "plugin:window|is_maximized", shell::WindowArgs, bool, kByPlatform);
QUORRIN_SHELL_COMMAND(FolderPickerState, "folder_picker|state", shell::PickerArgs, shell::PickerState, kByPlatform);
QUORRIN_SHELL_COMMAND(FolderPickerList, "folder_picker|list", shell::PickerPathArgs, shell::FolderListing, kByPlatform);
QUORRIN_SHELL_COMMAND(FolderPickerChoose, "folder_picker|choose", shell::PickerPathArgs, void, kByPlatform);
QUORRIN_SHELL_COMMAND(FolderPickerCancel, "folder_picker|cancel", shell::PickerArgs, void, kByPlatform);
#undef QUORRIN_SHELL_COMMAND

using ShellCommandList =
    std::tuple<LogEvent, ShellAppInfo, ShellVuvudazidLoad, ShellReleaseJobStatus, ShellRevealWindow, ShellUpdateState,
               ShellUpdateCheck, ShellUpdateRestart, ShellSetAppEnabled, ShellSetLastActiveApp, ShellSetCloseToTray,
               OpenUrl, RevealItemInDir, ClipboardWriteText, ClipboardReadText, DialogOpen, WindowMinimize,
               WindowToggleMaximize, WindowClose, WindowIsMaximized, FolderPickerState, FolderPickerList,
               FolderPickerChoose, FolderPickerCancel>;

// The table's declarations (argument keys and kinds from each record, the
// answer's page type from its C++ type), in the table's order.
std::span<const agents::CommandSpec> shell_command_table();
// The page's table for them (app/ui/src/client/shell_commands.ts).
std::string shell_command_table_ts();

// A handler's answer, of the type its command declares.
template <class T>
class Reply {
 public:
  explicit Reply(shell::Responder r) : r_(std::move(r)) {}
  void operator()(const T& v) {
    if constexpr (std::is_same_v<T, boost::json::object> || std::is_same_v<T, boost::json::value>) r_.resolve(v);
    else r_.resolve(json::written_value(v));
  }
  void reject(std::string_view text) { r_.reject(text); }

 private:
  shell::Responder r_;
};
template <>
class Reply<void> {
 public:
  explicit Reply(shell::Responder r) : r_(std::move(r)) {}
  void operator()() { r_.resolve(nullptr); }
  void reject(std::string_view text) { r_.reject(text); }

 private:
  shell::Responder r_;
};

}  // namespace quorrin::app
