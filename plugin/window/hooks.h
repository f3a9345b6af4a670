// The agents plugin's two hooks on the shell: the navigation guard keeps the
// main window on the app's own page (web links go to the user's browser,
// every other stray navigation is refused), and the exit hook stops the WSL
// relay forwards and ends the SSH masters the app opened, so that no child
// of the app outlives it, and last asks the vornix export's folder (none on
// Windows).
//
// The app's own origin here is the shell's exact loopback origin (scheme,
// host and port): 127.0.0.1 is shared with the agents' dev servers, other
// users' servers and every other loopback page, so a host comparison alone
// would let any of them take over the main window.
#pragma once

#include <string_view>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents {

// `app_origin`: "http://127.0.0.1:<port>", the shell's page origin.
bool plugin_navigation_guard(std::string_view label, std::string_view url, std::string_view app_origin);
// The exit event's work; every other event needs none.
void plugin_exit_hook(AppState& st);

}  // namespace quorrin::agents
