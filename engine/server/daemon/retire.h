// Retirement: how an engine stops for good. A retire-when-idle releases
// agents as they become idle; a retire-now interrupts running turns and
// releases every agent in rounds. Either ends by recording its exit reason
// and raising the shutdown notification, on which the accept loop ends the
// process. Termination signals start a retire-now; a second one stops the
// engine at once.
#pragma once

#include <string_view>

namespace quorrin::server {

struct ServerState;

// Starts a retire-when-idle unless the engine already retires.
void server_begin_retire(ServerState& state);
// True when this call started the retire-now.
bool server_retire_now(ServerState& state);
// What SIGTERM ("TERM") or SIGINT ("INT") does.
void server_on_signal(ServerState& state, std::string_view sig);

}  // namespace quorrin::server
