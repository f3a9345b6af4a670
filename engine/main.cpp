// tillerd: the engine daemon, and its three helper modes that do no engine
// work: mcp-bridge (a stdio MCP server for a harness), stdio-relay and
// wsl-relay (byte relays for the app).
#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "engine/mcp/bridge.h"
#include "engine/relay/stdio_relay.h"
#include "engine/relay/wsl_relay.h"
#include "engine/runtime/malloc_tune.h"
#include "engine/server/daemon/serve.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view mode = argv[1];
    std::vector<std::string> rest(argv + 2, argv + argc);
    if (mode == "mcp-bridge" || mode == "stdio-relay" || mode == "wsl-relay") {
      ::signal(SIGPIPE, SIG_IGN);
      if (mode == "mcp-bridge") return quorrin::mcp::mcp_bridge_run(rest, std::cin, std::cout, std::cerr);
      if (mode == "stdio-relay") return quorrin::relay::stdio_relay_run(rest);
      return quorrin::relay::wsl_relay_run(rest);
    }
  }
  quorrin::runtime::malloc_tune_for_idle();
  return quorrin::server::engine_main(argc, argv);
}
