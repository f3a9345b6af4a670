// Command runs: a script (or a list of steps) the chat view runs in a new
// "qr-run" window of the agent's shell session on the agent's host. The
// start registers the run, takes the agent's locks, launch guard and
// ownership, and launches it: a private run directory holding the script,
// a window whose wrapper waits for "go", the pane's output piped into
// chunk files, then "go". A collector thread follows the run to its end
// (needs-input, cancel as Ctrl-C then a kill, lost host) and reports the
// rendered output. Every change reaches the page as "gui:command:<agent>".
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
