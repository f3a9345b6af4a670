// The tillerd process: its entry (the runtime, the mode dispatch) and serve
// start-up, which reads the command line and environment, opens the log,
// reads the token, binds the listener, builds the shared state, fills its
// slots, installs the signal handling and runs the accept loop until the
// engine stops.
#pragma once

#include <string>
#include <vector>

namespace quorrin::server {

// The process entry: returns the exit status (most paths end the process
// themselves with the status their mode or shutdown chose).
int engine_main(int argc, char** argv);

// The build stamp line: {"buildNumber":…,"buildId":"…"|null}.
std::string build_stamp_json();

}  // namespace quorrin::server
