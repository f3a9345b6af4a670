// The commands the page may call that this build does not carry. Each is
// declared with its arguments so a call is checked as any other, then
// answered "notAvailable"; a command moves from here to its room when its
// handler is written.
#include "plugin/unbuilt_commands.h"

namespace quorrin::agents {

void unbuilt_commands_install(Dispatcher& d) {
  // The built-in browser: its tabs, downloads and profiles.
  d.declare_unbuilt("browser_close_all", RunOn::AsyncBlocking, {{"agentId", ArgKind::Text}});
  d.declare_unbuilt("browser_fullscreen_flag", RunOn::Main, {{"agentId", ArgKind::Text}, {"tabId", ArgKind::Text}, {"on", ArgKind::Bool}});
  d.declare_unbuilt("browser_history", RunOn::Main, {{"agentId", ArgKind::Text}, {"tabId", ArgKind::Text}, {"delta", ArgKind::Number}});
  d.declare_unbuilt("browser_load_state", RunOn::Main, {{"agentId", ArgKind::Text}, {"tabId", ArgKind::Text}});
  d.declare_unbuilt("browser_open", RunOn::AsyncBlocking, {{"projectId", ArgKind::Text}, {"agentId", ArgKind::Text}, {"tabId", ArgKind::Text}, {"url", ArgKind::Text}, {"bounds", ArgKind::CssRect}, {"navigate", ArgKind::Bool}});
  d.declare_unbuilt("browser_reload", RunOn::Main, {{"agentId", ArgKind::Text}, {"tabId", ArgKind::Text}});
  d.declare_unbuilt("browser_set_bounds", RunOn::Main, {{"agentId", ArgKind::Text}, {"bounds", ArgKind::CssRect}});
  d.declare_unbuilt("browser_stop", RunOn::Main, {{"agentId", ArgKind::Text}, {"tabId", ArgKind::Text}});
  d.declare_unbuilt("browser_unload", RunOn::AsyncBlocking, {{"agentId", ArgKind::Text}, {"reason", ArgKind::Text}});
  d.declare_unbuilt("browser_unload_orphan", RunOn::AsyncBlocking, {});
  // The distribution and its sign-in.
}

}  // namespace quorrin::agents
