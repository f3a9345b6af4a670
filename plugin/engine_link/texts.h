// Two fixed texts other code asks the engine link for: the SSH
// configuration line that applies to every host again after an inlined
// Include, and the word for the trigger of the keeper task that keeps this
// PC's engine running.
#pragma once

#include <string>

namespace quorrin::engine_link {

inline std::string ssh_config_all_hosts_header() { return "Host *"; }
// "logon" for a task started at the user's log-on, "startup" for one started
// with the system.
inline std::string keeper_task_trigger_word(bool at_logon) { return at_logon ? "logon" : "startup"; }

}  // namespace quorrin::engine_link
