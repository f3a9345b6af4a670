/*
 * Builds the plugin's shared state, passes the app's services to the installs that need them, and
 * declares the commands on a dispatcher. A state from app_state_new has its slots filled before
 * rooms_install hands services over. A Plugin declares its commands while it is constructed, when
 * no state is registered yet; the dispatcher's hooks look the state and the runs up when they are
 * called, so manage may come later. command_table runs the same commands_install on a dispatcher
 * of its own, which keeps the list equal to what a Plugin answers.
 */
#include "plugin/plugin.h"

#include "plugin/agent_place/clone_state.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/agent_place/terminal_sessions.h"
#include "plugin/chat/chat_state.h"
#include "plugin/chat/settle.h"
#include "plugin/command_run/command_run_state.h"
#include "plugin/desktop/desktop_state.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engines_state.h"
#include "plugin/hosts/host_state.h"
#include "plugin/lifecycle/lifecycle_state.h"
#include "plugin/projects/projects_state.h"
#include "plugin/signin/signin_state.h"
#include "plugin/tasks/task_state.h"
#include "plugin/terminal/terminal_state.h"
#include "plugin/clone_commands/clone_commands.h"
#include "plugin/command_run/runs.h"
#include "plugin/browser/browser_state.h"
#include "plugin/browser/browser_tabs.h"
#include "plugin/browser/holds.h"
#include "plugin/engines/cli_sync.h"
#include "plugin/engines/distro_commands.h"
#include "plugin/engines/distro_create.h"
#include "plugin/engines/engine_commands.h"
#include "plugin/engines/follow_commands.h"
#include "plugin/hosts/host_commands.h"
#include "plugin/hosts/host_masters.h"
#include "plugin/hosts/host_tailnet.h"
#include "plugin/hosts/host_provision.h"
#include "plugin/signin/host_signin.h"
#include "plugin/hosts/host_terminals.h"
#include "plugin/hosts/ssh_import.h"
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
#include "plugin/chat/browser_token.h"
#include "plugin/browser_mcp/endpoint.h"
#include "plugin/browser_mcp/mcp_state.h"
#include "plugin/browser_mcp/relay.h"
#include "plugin/chat/event_handlers.h"
#include "plugin/chat/mods_check.h"
#include "plugin/chat/update_continue.h"
#include "plugin/signin/login_commands.h"
#include "plugin/harness/facts.h"
#include "plugin/harness/feature_matrix.h"
#include "plugin/terminal/terminal_commands.h"
#include "plugin/restart_gate/session_end.h"
#include "plugin/window/titlebar.h"
#include "plugin/command_run/command_runs.h"

#include <algorithm>
#include <vector>

namespace quorrin::agents {

void room_states_install(AppState& st) {
  (void)st.get<PlaceState>();
  (void)st.get<CloneState>();
  (void)st.get<TerminalSessions>();
  (void)st.get<ProjectsState>();
  (void)st.get<TaskState>();
  (void)st.get<EnginesState>();
  (void)st.get<HostState>();
  (void)st.get<LifecycleState>();
  (void)st.get<CommandRunState>();
  (void)st.get<DesktopState>();
  (void)st.get<BrowserState>();
  (void)st.get<browser_mcp::BrowserMcpState>();
  (void)st.get<ChatState>();
  // Part of the state itself and not of rooms_install, so a state made by app_state_new answers
  // this hook even where no services are installed. The id is copied into a string because
  // settle_running is handed an owned one.
  st.get<PlaceState>().preparation_running = [](AppState& s, std::string_view agent_id) {
    return chat::settle_running(s, std::string(agent_id));
  };
  (void)st.get<SigninState>();
  (void)st.get<TerminalState>();
}

// In the first two hooks the lock guard is a temporary: it is held until the value has been copied
// into the return value and is then released. A caller that reads both hooks takes the lock twice,
// so the two values may come from different moments.
TerminalMarks lifecycle_terminal_marks() {
  TerminalMarks m;
  m.focused_agent = [](AppState& st) { return st.get<TerminalState>().focused_agent.lock()->agent; };
  m.focus_reported = [](AppState& st) { return st.get<TerminalState>().focused_agent.lock()->reported; };
  m.split_ratio_evict = &split_ratio_evict;
  return m;
}

// Takes the services by value and moves the parts out one after another, so a part must not be
// read again below its own install.
void rooms_install(AppState& st, RoomServices s) {
  terminal_state_install(st, std::move(s.terminal));
  // Replaces any marks the caller put into s.lifecycle, and has to stand before that struct is
  // moved into lifecycle_state_install.
  s.lifecycle.terminal = lifecycle_terminal_marks();
  desktop_state_install(st, std::move(s.desktop));
  browser::browser_state_install(st, std::move(s.browser));
  browser_mcp::browser_mcp_state_install(st, std::move(s.browser_mcp));
  lifecycle_state_install(st, std::move(s.lifecycle));
  task_state_install(st, s.tasks);
}

std::shared_ptr<AppState> app_state_new() {
  auto st = std::make_shared<AppState>();
  room_states_install(*st);
  return st;
}

// The script text is made at each call of the returned function, from that call's key path and
// comment, and nothing is cached between calls.
HostProvisionScript distro_host_provision_script() {
  return [](const std::string& key_path, const std::string& comment) {
    return host_provision_script(host_provision_inputs(key_path, comment));
  };
}

// Runs once for each dispatcher, so in one process it can run for a Plugin and again for
// command_table. It therefore must not need a state: handlers and hooks receive theirs as an
// argument.
void commands_install(Dispatcher& d) {
  inline_commands_install(d);
  // The agents an engine update cuts off are told to go on by the chat road.
  engine_commands_install(d, [](AppState& st) -> UpdateFollowUp {
    chat::ContinuePlan plans = chat::continue_plans_build(st);
    // An empty follow-up means that no agent has to be told to continue.
    if (plans.empty()) return {};
    // The lambda is mutable because calling it moves the plans out, so one follow-up serves one
    // run. The state arrives as a shared pointer and is passed on, which lets the started work
    // keep it alive.
    return [plans = std::move(plans)](std::shared_ptr<AppState> app) mutable {
      chat::engine_update_continue_start(std::move(app), std::move(plans));
    };
  });
  distro_commands_install(d, distro_host_provision_script());
  cli_sync_commands_install(d);
  provider_commands_install(d);
  host_commands_install(d);
  host_terminal_commands_install(d);
  host_signin_commands_install(d);
  host_provision_commands_install(d);
  ssh_import_commands_install(d);
  browser_tabs_install(d);
  HistoryServices history_services;
  history_services.harness_facts = &harness::harness_facts;
  history_services.this_pc_in_distro = [](AppState& st) {
    // Only the state "ready" counts as yes; every other answer of the check reads as not in the
    // distribution.
    return deploy::distro_ready_check(*st.get<EnginesState>().removals).state == "ready";
  };
  history_commands_install(d, std::move(history_services));
  follow_commands_install(d);
  // The page is watching: the hosts' tailnet refresh runs while it does; a
  // degraded master is repaired on the hosts' masters.
  state_poll_install(d, [] { tailnet::tailnet_note_state_poll(host_tailnet_shared()); }, &host_master_repair);
  project_commands_install(d, ProjectServices{&harness::harness_facts, &harness::harness_feature_supported});
  chat::chat_commands_install(d);
  desktop::desktop_commands_install(d);
  terminal_commands_install(d);
  // An agent's browser closed for good (its removal, `browser_close_all`)
  // leaves the MCP listener (the last one to leave stops it).
  // Its MCP tokens go with it: no request of its is admitted any more.
  browser::browser_agent_mcp_leave_set([](AppState& st, std::string_view agent_id) {
    // The tokens are dropped before the agent leaves the listener, so there is no moment at which
    // it is unregistered while its tokens still hold. The hook captures nothing, so setting it
    // again from a second dispatcher's install changes nothing.
    browser_mcp::agent_mcp_tokens_drop(st, std::string(agent_id));
    browser_mcp::browser_mcp_unregister(st, std::string(agent_id));
  });
  // A removed agent's browser closes.
  removal_browser_close_set([](AppState& st, std::string_view agent_id) {
    browser::browser_agent_unload(st, agent_id, "agentClosed");
  });
  removal_commands_install(d);
  clone_commands_install(d);
  paste_commands_install(d);
  command_run::command_run_install(d);
  chat::harness_config_commands_install(d);
  chat::side_reads_install(d);
  chat::muse_side_install(d);
  chat::login_commands_install(d);
  restart_gate_commands_install(d);
  titlebar_commands_install(d);
}

ChatEventRoutes chat_event_routes() {
  ChatEventRoutes r;
  r.forward = &chat::chat_event_forward;
  r.session = &chat::chat_event_session;
  r.session_recorded = &chat::chat_event_session_recorded;
  r.peer_idle = &chat::chat_event_peer_idle;
  r.thread_moved = &chat::chat_event_thread_moved;
  r.mods_check = &chat::chat_event_mods_check;
  r.browser_token = &chat::browser_mcp_token_on_spawned;
  r.browser_call = &browser_mcp::browser_event_relay_call;
  // One route carries both ends of a turn, and the flag picks which of the two browser calls is
  // made.
  r.browser_turn = [](AppState& st, std::string_view agent_id, bool started) {
    if (started) browser::browser_turn_start(st, agent_id);
    else browser::browser_turn_end(st, agent_id);
  };
  return r;
}

// The table is a local static: the first call builds it, callers racing for that first call wait
// for it, and it is not changed afterwards, so the returned span stays valid while the program
// runs.
std::span<const CommandSpec> command_table() {
  // Declared once, by the same installs the plugin runs; the handlers are
  // never called here, so the dispatcher needs no state.
  static const std::vector<CommandSpec> table = [] {
    // Never deleted, so no destructor of the dispatcher or its handlers runs at program exit.
    static Dispatcher* declared = new Dispatcher(Dispatcher::Hooks{});
    commands_install(*declared);
    std::vector<CommandSpec> out;
    for (const CommandSpec* c : declared->commands()) out.push_back(*c);
    return out;
  }();
  return table;
}

// Both hooks capture this and hand out raw pointers. These stay good after the temporary shared
// pointer is gone because a registered value is never replaced while the Plugin lives; before
// registration they are null. dispatcher_ is declared last in the class, so the mutex and the
// pointers its hooks use are built before it and destroyed after it.
Plugin::Plugin(Spawn spawn, Spawn spawn_blocking)
    : dispatcher_(Dispatcher::Hooks{[this] { return state().get(); }, [this] { return runs().get(); },
                                    std::move(spawn), std::move(spawn_blocking)}) {
  commands_install(dispatcher_);
}

// The test and the store happen under one lock, so of two racing registrations exactly one holds.
// A refused value is let go only after the lock is released, because the parameter outlives the
// guard.
void Plugin::manage(std::shared_ptr<AppState> s) {
  std::lock_guard lk(mu_);
  if (!state_) state_ = std::move(s);
}
void Plugin::manage(std::shared_ptr<CommandRuns> r) {
  std::lock_guard lk(mu_);
  if (!runs_) runs_ = std::move(r);
}
// Returns a copy that shares ownership, so the caller can use the state without holding the lock.
std::shared_ptr<AppState> Plugin::state() const {
  std::lock_guard lk(mu_);
  return state_;
}
std::shared_ptr<CommandRuns> Plugin::runs() const {
  std::lock_guard lk(mu_);
  return runs_;
}

// Returns false for a key that does not split or that names another plugin, before the dispatcher
// sees the invocation. For example "plugin:agents|agent_defaults_get" splits into "agents" and
// "agent_defaults_get", and only the second part is looked up.
bool Plugin::invoke(platform::shell::Invocation& inv) {
  auto key = platform::shell::plugin_key_split(inv.cmd);
  if (!key || key->plugin != "agents") return false;
  return dispatcher_.invoke(key->command, inv);
}

}  // namespace quorrin::agents
