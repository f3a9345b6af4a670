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
#include "plugin/core/unbuilt_commands.h"

#include <algorithm>
#include <vector>

namespace quorrin::agents {

void commands_install(Dispatcher& d) {
  InlineServices inline_services;
  inline_services.harness_facts = &harness::harness_facts;
  inline_services.gui_mcp_run = &gui::gui_mcp_execute;
  inline_commands_install(d, std::move(inline_services));
  engine_commands_install(d);
  distro_commands_install(d);
  browser_tabs_install(d);
  HistoryServices history_services;
  history_services.harness_facts = &harness::harness_facts;
  history_commands_install(d, std::move(history_services));
  follow_commands_install(d);
  state_poll_install(d);
  project_commands_install(d, ProjectServices{&harness::harness_facts, &harness::harness_feature_supported});
  gui::gui_commands_install(d);
  gui::desktop_commands_install(d);
  terminal_commands_install(d);
  removal_commands_install(d);
  paste_commands_install(d);
  command_run::command_run_install(d);
  gui::harness_config_commands_install(d);
  gui::side_reads_install(d);
  gui::muse_side_install(d);
  unbuilt_commands_install(d);
}

std::span<const CommandSpec> command_table() {
  // Declared once, by the same installs the plugin runs; the handlers are
  // never called here, so the dispatcher needs no state.
  static const std::vector<CommandSpec> table = [] {
    static Dispatcher* declared = new Dispatcher(Dispatcher::Hooks{});
    commands_install(*declared);
    std::vector<CommandSpec> out;
    for (const CommandSpec* c : declared->commands()) out.push_back(*c);
    return out;
  }();
  return table;
}

const CommandSpec* command_find(std::string_view name) {
  auto table = command_table();
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const CommandSpec& c, std::string_view n) { return c.name < n; });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

Plugin::Plugin(Spawn spawn, Spawn spawn_blocking)
    : dispatcher_(Dispatcher::Hooks{[this] { return state().get(); }, [this] { return runs().get(); },
                                    std::move(spawn), std::move(spawn_blocking)}) {
  commands_install(dispatcher_);
}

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

bool Plugin::invoke(platform::shell::Invocation& inv) {
  constexpr std::string_view prefix = "plugin:agents|";
  std::string_view cmd(inv.cmd);
  if (!cmd.starts_with(prefix)) return false;
  return dispatcher_.invoke(cmd.substr(prefix.size()), inv);
}

}  // namespace quorrin::agents
