// Small fixed answers other code asks the engine link for: the SSH
// configuration line that applies to every host again after an inlined
// Include, the word for the trigger of the keeper task that keeps this PC's
// engine running, and the new-window handler of the built-in browser's
// popup windows, which refuses every further window.
#pragma once

#include <string>

#include "platform/shell/new_window.h"

namespace quorrin::engine_link {

inline std::string ssh_config_all_hosts_header() { return "Host *"; }
// The refusal when a host's engine link cannot be set up.
inline std::string remote_host_not_ready_error() { return "remoteHostNotReady"; }
// "logon" for a task started at the user's log-on, "startup" for one started
// with the system.
inline std::string keeper_task_trigger_word(bool at_logon) { return at_logon ? "logon" : "startup"; }

// A popup window never opens windows of its own: the opener's references
// are given back and the request is denied, whatever it asks for.
inline platform::shell::NewWindowAnswer browser_popup_refuse_nested(platform::shell::NewWindowRequest req) {
  req.features.opener_webview.release();
  req.features.opener_environment.release();
  return platform::shell::NewWindowAnswer::deny;
}

}  // namespace quorrin::engine_link
