// The agents plugin as the app builds it: its shared state, the command
// runs registry and the dispatcher that answers "plugin:agents|<name>".
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "plugin/browser/browser_state.h"
#include "plugin/browser_mcp/mcp_state.h"
#include "plugin/desktop/desktop_state.h"
#include "plugin/engines/distro_commands.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/chat_events.h"
#include "plugin/lifecycle/lifecycle_state.h"
#include "plugin/tasks/task_state.h"
#include "plugin/terminal/terminal_state.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/command_run/command_runs.h"

namespace quorrin::agents {

// Fills each room's slot of `st` with that room's state; the rooms' code
// then reaches it as `st.get<ChatState>()`. Done once, before any handler
// or background task runs.
void room_states_install(AppState& st);
// A fresh state with every room's state in its slot.
std::shared_ptr<AppState> app_state_new();

// What the app hands the rooms: each room's own services, given to that
// room's install by `rooms_install`, the one place that wires them.
struct RoomServices {
  TerminalServices terminal;
  DesktopServices desktop;
  std::shared_ptr<browser::BrowserShell> browser;
  browser_mcp::McpServices browser_mcp;
  LifecycleServices lifecycle;
  TaskServices tasks;
};
void rooms_install(AppState& st, RoomServices s);
// The hooks `rooms_install` hands lifecycle onto the terminal room's marks
// (for tests that make their state by hand).
TerminalMarks lifecycle_terminal_marks();

// Declares every command of the plugin, each with its handler, on `d`.
void commands_install(Dispatcher& d);

// The app's own distribution is provisioned by the hosts' script, run in its
// wrapper when it is made or upgraded.
HostProvisionScript distro_host_provision_script();

// The chat road's handlers of what the engine link hears about chat agents,
// for the link's services.
ChatEventRoutes chat_event_routes();

// Every declared command, sorted by name: the list the permission list
// grants and the page's argument table is written from.
std::span<const CommandSpec> command_table();

class Plugin {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  Plugin(Spawn spawn, Spawn spawn_blocking);

  // Registers the state values; the first registration of each holds, a
  // later one is dropped (as the shell's managed state does).
  void manage(std::shared_ptr<AppState> s);
  void manage(std::shared_ptr<CommandRuns> r);
  // Null before registration.
  std::shared_ptr<AppState> state() const;
  std::shared_ptr<CommandRuns> runs() const;

  Dispatcher& dispatcher() { return dispatcher_; }
  // The invoke handler: `cmd` is the whole "plugin:agents|<name>" key.
  bool invoke(platform::shell::Invocation& inv);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<CommandRuns> runs_;
  Dispatcher dispatcher_;
};

}  // namespace quorrin::agents
