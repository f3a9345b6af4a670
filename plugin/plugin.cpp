#include "plugin/plugin.h"

#include "plugin/command_run/runs.h"
#include "plugin/desktop/browser_tabs.h"
#include "plugin/engines/distro_commands.h"
#include "plugin/engines/engine_commands.h"
#include "plugin/engines/follow_commands.h"
#include "plugin/projects/history_commands.h"
#include "plugin/terminal/paste_commands.h"
#include "plugin/projects/inline_commands.h"
#include "plugin/projects/project_commands.h"
#include "plugin/lifecycle/removal.h"
#include "plugin/engines/state_poll.h"
#include "plugin/desktop/desktop_open.h"
#include "plugin/chat/engine_ops.h"
#include "plugin/chat/chat_commands.h"
#include "plugin/chat/side_commands.h"
#include "plugin/harness/facts.h"
#include "plugin/harness/feature_matrix.h"
#include "plugin/terminal/terminal_commands.h"

namespace quorrin::agents {

Plugin::Plugin(Spawn spawn, Spawn spawn_blocking)
    : dispatcher_(Dispatcher::Hooks{[this] { return state().get(); }, [this] { return runs().get(); },
                                    std::move(spawn), std::move(spawn_blocking)}) {
  InlineServices inline_services;
  inline_services.harness_facts = &harness::harness_facts;
  inline_services.chat_mcp_run = &chat::chat_mcp_execute;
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
  chat::chat_commands_install(dispatcher_);
  chat::desktop_commands_install(dispatcher_);
  terminal_commands_install(dispatcher_);
  removal_commands_install(dispatcher_);
  paste_commands_install(dispatcher_);
  command_run::command_run_install(dispatcher_);
  chat::harness_config_commands_install(dispatcher_);
  chat::side_reads_install(dispatcher_);
  chat::muse_side_install(dispatcher_);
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
