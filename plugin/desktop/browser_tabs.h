// The browser dock's tab list as the native side keeps it: the page hands
// over each agent's tabs (`browser_tabs_sync`) and reads them back after a
// reload (`browser_tabs_snapshot`), with the ids of the tabs the agent holds.
// This build has no native browser views, so no tab is ever held and the
// titles and addresses are the page's own.
#pragma once

#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents {

void browser_tabs_install(Dispatcher& d);

}  // namespace quorrin::agents
