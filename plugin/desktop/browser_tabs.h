// The browser dock's tab list as the native side keeps it: the page hands
// over each agent's tabs (`browser_tabs_sync`) and reads them back after a
// reload (`browser_tabs_snapshot`), with the ids of the tabs the agent holds.
// This build has no native browser views, so no tab is ever held and the
// titles and addresses are the page's own.
//
// The dock's tab list is the app's too (`plugin/desktop/browser_tabs`):
// `browser_tabs_sync` keeps each agent's list in memory (refused with
// "unknownAgent" for an agent of no project; a wrongly typed tab stores
// nothing) and `browser_tabs_snapshot` gives it back with the held tab ids,
// always none here since no native view exists to hold.
#pragma once

#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents {

void browser_tabs_install(Dispatcher& d);

}  // namespace quorrin::agents
