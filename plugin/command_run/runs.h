// Command runs: a script (or a list of steps) the chat view runs in a new
// "qr-run" window of the agent's shell session on the agent's host. The
// start registers the run, takes the agent's locks, launch guard and
// ownership, and launches it: a private run directory holding the script,
// a window whose wrapper waits for "go", the pane's output piped into
// chunk files, then "go". A collector thread follows the run to its end
// (needs-input, cancel as Ctrl-C then a kill, lost host) and reports the
// rendered output. Every change reaches the page as "gui:command:<agent>".
//
// A command run (`runs.cpp`) lives in `CommandRuns` (the plugin's registry
// beside `AppState`; an entry is the UI's status, the owner agent, the cancel
// flag and, once launched, the pane, run directory and transport). The start
// registers it ("starting"), tries the lifecycle lock shared without waiting,
// holds the launch guard and the owner claim, asks the cleanup gate, then
// launches against one 20 s deadline and the cancel flag: session probed and
// made under the shell lock (tried every 10 ms), a run directory made by
// `mktemp -d` under umask 077 on the host holding the script (a path outside
// `/[A-Za-z0-9._/+-]` is refused), a detached "qr-run" window whose wrapper
// waits for "go", `pipe-pane -O` into the capture script, then "go", so no
// output escapes capture. Every host command is `sh -c <script> qr-run
// <args>` with each word quoted once (ssh) or passed as a word (the
// distribution, this machine).
//
// The capture keeps the first 15,000 bytes in `o.0` and 64 KiB chunks after
// it, only the two newest kept (`gone` counts the rest), or all of it in
// `o.0` where `dd` has no `iflag=fullblock`. The collector thread (counted
// among the state's background threads; it keeps a launch guard until the run
// ends) observes every 250 ms here or 500 ms through the distribution or ssh:
// exit file, pane gone or dead twice, needs-input after 1 s of quiet
// ("(y/n)"-style or ":"/">"/"?" on the cursor's row, or the alternate
// screen), cancel as Ctrl-C then a kill after 2 s, lost after 15 s without an
// observation. Since `dd` writes whole blocks, a cursor move counts as output
// as well as a growing size, so an answered prompt turns the run back to
// "running". It fetches at most 256 KiB (head, tail), renders it as text
// (escapes dropped, lines drawn as a terminal would), removes the run
// directory and reports "finished" once; an agent closed meanwhile drops the
// run silently. `command_run_timings()` holds the waits, which the tests
// shorten.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/kernel/app_state.h"
#include "plugin/command_run/command_runs.h"

namespace quorrin::agents {
class Dispatcher;
}

namespace quorrin::command_run {

// The waits of a run; tests shorten them.
struct CommandRunTimings {
  std::chrono::milliseconds start_deadline{20000};
  std::chrono::milliseconds poll_native{250};
  std::chrono::milliseconds poll_login{500};
  std::chrono::milliseconds quiet{1000};
  std::chrono::milliseconds kill_after{2000};
  std::chrono::milliseconds lost_after{15000};
  std::chrono::milliseconds pipe_stop_after{2500};
  std::chrono::milliseconds done_bound{5000};
};
CommandRunTimings& command_run_timings();

boost::json::value command_run_status_to_json(const agents::CommandRun& r);

// The run id, or the failure text ("emptyScript", "runCancelled",
// "runStartFailed", "hostUnreachable", an ownership or cleanup refusal, a
// step's "<step> failed (status N)").
std::expected<std::string, std::string> command_run_start(agents::AppState& st, agents::CommandRuns& runs,
                                                          std::string_view project_id, std::string_view agent_id,
                                                          std::string_view script,
                                                          const std::optional<std::vector<std::string>>& steps,
                                                          std::string_view shell, std::string_view anchor);

// gui_run_command, gui_show_command, gui_cancel_command, gui_ack_command,
// gui_list_commands, gui_open_shell, gui_prewarm_shell.
void command_run_install(agents::Dispatcher& d);

}  // namespace quorrin::command_run
