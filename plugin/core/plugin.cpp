/*
 * Wires the agents plugin together: the constructor registers the command groups on one
 * dispatcher, and invoke passes the shell's calls to it. The app state and the command runs come
 * in separately through manage, guarded by one mutex. The dispatcher gets them through hooks that
 * look them up when called, so commands can be registered before either exists; until manage has
 * run, the hooks yield null.
 */
#include "plugin/core/plugin.h"

#include "plugin/command_run/runs.h"
#include "plugin/core/browser_tabs.h"
#include "plugin/core/distro_commands.h"
#include "plugin/core/engine_commands.h"
#include "plugin/core/follow_commands.h"
#include "plugin/core/history_commands.h"
#include "plugin/core/paste_commands.h"
#include "plugin/core/inline_commands.h"
#include "plugin/core/project_commands.h"
#include "plugin/core/removal.h"
#include "plugin/core/state_poll.h"
#include "plugin/gui/desktop_open.h"
#include "plugin/gui/engine_ops.h"
#include "plugin/gui/gui_commands.h"
#include "plugin/gui/side_commands.h"
#include "plugin/harness/facts.h"
#include "plugin/harness/feature_matrix.h"
#include "plugin/core/terminal_commands.h"

namespace quorrin::agents {

// The hooks capture `this`, so the object must stay at one address. They hand out raw pointers
// taken from temporary shared_ptr copies; these stay valid because state_ and runs_ keep their
// objects and manage does not replace one already set.
Plugin::Plugin(Spawn spawn, Spawn spawn_blocking)
    : dispatcher_(Dispatcher::Hooks{[this] { return state().get(); }, [this] { return runs().get(); },
                                    std::move(spawn), std::move(spawn_blocking)}) {
  InlineServices inline_services;
  inline_services.harness_facts = &harness::harness_facts;
  inline_services.gui_mcp_run = &gui::gui_mcp_execute;
  inline_commands_install(dispatcher_, std::move(inline_services));
  engine_commands_install(dispatcher_);
  distro_commands_install(dispatcher_);
  browser_tabs_install(dispatcher_);
  HistoryServices history_services;
  history_services.harness_facts = &harness::harness_facts;
  history_commands_install(dispatcher_, std::move(history_services));
  follow_commands_install(dispatcher_);
  state_poll_install(dispatcher_);
  project_commands_install(dispatcher_, ProjectServices{&harness::harness_facts, &harness::harness_feature_supported});
  gui::gui_commands_install(dispatcher_);
  gui::desktop_commands_install(dispatcher_);
  terminal_commands_install(dispatcher_);
  removal_commands_install(dispatcher_);
  paste_commands_install(dispatcher_);
  command_run::command_run_install(dispatcher_);
  gui::harness_config_commands_install(dispatcher_);
  gui::side_reads_install(dispatcher_);
  gui::muse_side_install(dispatcher_);
}

// The first non-null state wins and later ones are ignored. A null argument leaves the slot open
// for another call.
void Plugin::manage(std::shared_ptr<AppState> s) {
  std::lock_guard lk(mu_);
  if (!state_) state_ = std::move(s);
}
void Plugin::manage(std::shared_ptr<CommandRuns> r) {
  std::lock_guard lk(mu_);
  if (!runs_) runs_ = std::move(r);
}
std::shared_ptr<AppState> Plugin::state() const {
  std::lock_guard lk(mu_);
  return state_;
}
std::shared_ptr<CommandRuns> Plugin::runs() const {
  std::lock_guard lk(mu_);
  return runs_;
}

// False means the key did not split or names another plugin, and the dispatcher was not asked.
bool Plugin::invoke(platform::shell::Invocation& inv) {
  auto key = platform::shell::plugin_key_split(inv.cmd);
  if (!key || key->plugin != "agents") return false;
  return dispatcher_.invoke(key->command, inv);
}

}  // namespace quorrin::agents
