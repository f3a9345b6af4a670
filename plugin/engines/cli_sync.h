// Harness CLI syncs as the app runs them: the start of one sync per harness
// (its guard, its device list from the document, this PC's side), how each
// harness publishes its status to the page, the six-hourly loops started at
// start-up, and the page's commands harness_cli_sync, claude_cli_sync and
// claude_cli_status.
//
// Callers: `plugin/engines/cli_sync` (one run per harness, the launch and
// six-hourly loops, the sync, status and provider commands),
// `plugin/chat/cli_restart` (the worker's services: the document, the engine
// link's `/ready` children, release and respawn), `plugin/chat/readiness`
// (the host sign-in check and the sandbox check before a host spawn).
#pragma once

#include <functional>

#include <filesystem>
#include <string_view>
#include <vector>

#include "plugin/cli_converge/device.h"
#include "plugin/cli_converge/provider.h"
#include "plugin/cli_converge/versions.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/kernel/thread_seam.h"

namespace quorrin::agents {

void cli_sync_commands_install(Dispatcher& d);

// This PC first, then every provisioned host in the document's order.
std::vector<cli_converge::CliDevice> cli_sync_devices(AppState& st);
// thisPc when the app's distribution is known to exist, else notSetUp;
// logs claude_cli.local_side.
cli_converge::CliLocalSide cli_sync_local_side(AppState& st);

// One sync to its end on the calling thread; at once (and silently) when a
// sync of that harness runs. `harness` is "claude", "codex" or "muse".
void cli_sync_start(AppState& st, std::string_view harness, std::string_view trigger,
                    const cli_converge::CliTimings& timings = cli_converge::CliTimings::from_env());

// The launch sync and then one every six hours, per harness, on threads of
// the seam.
void cli_sync_loops_start(AppState& st, ThreadSeam& seam);

// provider_status and provider_install: provider set-up is not offered
// here, so every provider reads as not installed and not signed in, read
// from nothing, and an install is refused.
void provider_commands_install(Dispatcher& d);
// The install of Rere Doru's CLI into HOME's local bin, as start-up runs it
// when Rere Doru is in use and its CLI is missing.
void muse_startup_install(const std::filesystem::path& home);

// The page's form of a status.
CliStatus cli_status_of(const cli_converge::CliSyncStatus& s);

}  // namespace quorrin::agents
