// The tailnet status of the SSH hosts in this process: its shared state and
// what a refresh needs of the app. The page's command, the state poll and
// the refresh thread all use the one state.
#pragma once

#include "plugin/hosts/tailnet.h"

namespace quorrin::agents {

struct AppState;

// The cache, what was last told the page, the refresh thread's signal and
// the last state poll.
tailnet::TailnetShared& host_tailnet_shared();
// The document's hosts, the page's events and the hosts' engine links.
tailnet::TailnetApp host_tailnet_app(AppState& st);

}  // namespace quorrin::agents
