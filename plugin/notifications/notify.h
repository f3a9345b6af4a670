// Desktop notifications: the tray's state, a toast when an agent needs the
// user or has finished, a flash of the main window when it needs the user
// while the window is behind, and the way back from a clicked toast to the
// agent.
//
// The engine link pushes each agent's new status word (before its
// "gui:status"), the switch to terminal mode pushes a forget, the
// second-instance listener and the start-up activation push an activation;
// one thread, `notifier`, takes the unbounded queue in order and decides with
// the engine link's activity tally (plugin/engine_link/upkeep.h). Toasts
// carry the launch URL "<scheme>:notify?thread=<id>" of the app's own URL
// protocol, registered per user at every start of an installed copy (one
// with "uninstall.exe" beside its executable) and removed by
// `--uninstall-cleanup`. On Windows a copy that is not installed shows no
// toasts; the stand-in (platform/toast.h) shows every copy's, so the app run
// from its build tree (`make run`) reaches the person too.
// Platform stand-ins: platform/toast.h, platform/registry.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/window/handle.h"

namespace quorrin::agents {

struct NotifyItem {
  enum class Kind : uint8_t { status, forget, activate } kind = Kind::status;
  std::string id;      // the agent (thread) id
  std::string status;  // the word of a status item
};

struct NotifyTray {
  uint64_t running = 0, waiting = 0;
  uint8_t state = 0;  // 0 idle, 1 busy, 2 attention
};
using NotifyTrayListener = std::function<void(const NotifyTray&)>;

// The installed check, the URL protocol for an installed copy, then the
// queue and its `notifier` thread: once per process. `exe`: the running
// executable, none when it cannot be found.
void notify_protocol_register(const AppHandle& h, std::string_view identifier,
                              const std::optional<std::filesystem::path>& exe);
bool app_is_installed(const std::optional<std::filesystem::path>& exe);
// "Software\Classes\<scheme>" deleted with everything below it.
bool notify_protocol_unregister(std::string_view scheme);
std::string notify_scheme(std::string_view identifier);

void notify_queue_push(NotifyItem item);
void notify_pending_set(std::string thread_id);
// After each reveal of the main window by the page: a start-up activation
// waiting for it goes out 1.5 s later.
void notify_thread_start();
// False, with its warning, when the notification context is not there.
bool notify_tray_listener_set(NotifyTrayListener l);

std::string toast_xml_escape(std::string_view text);
std::string toast_xml_build(std::string_view title, std::string_view body, std::string_view launch);
// Emits "agents://notify-activate" {agentId}.
void notify_activate_emit(platform::shell::App& app, std::string_view thread_id);

}  // namespace quorrin::agents
