// The commands the page may call that this build does not carry. Each is
// declared with its arguments so a call is checked as any other, then
// answered "notAvailable"; a command moves from here to its room when its
// handler is written.
#include "plugin/unbuilt_commands.h"

namespace quorrin::agents {

void unbuilt_commands_install(Dispatcher& d) {
  // The built-in browser: its tabs, downloads and profiles.
  d.declare_unbuilt("browser_download_progress", RunOn::Async, {{"path", ArgKind::Text}});
  d.declare_unbuilt("browser_download_unblock", RunOn::Main, {{"agentId", ArgKind::Text}, {"blockId", ArgKind::Text}});
  d.declare_unbuilt("browser_profile_add", RunOn::Main, {{"name", ArgKind::Text}});
  d.declare_unbuilt("browser_profile_remove", RunOn::AsyncBlocking, {{"id", ArgKind::Text}});
  d.declare_unbuilt("browser_profile_rename", RunOn::Main, {{"id", ArgKind::Text}, {"name", ArgKind::Text}});
  d.declare_unbuilt("browser_profiles_list", RunOn::Main, {});
  // The distribution and its sign-in.
  // The window and the chat road.
  d.declare_unbuilt("gui_set_browser_profile", RunOn::Main, {{"projectId", ArgKind::Text}, {"agentId", ArgKind::Text}, {"profileId", ArgKind::TextOpt}});
}

}  // namespace quorrin::agents
