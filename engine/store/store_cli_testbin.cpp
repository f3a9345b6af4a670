// A test-only program: runs the store command as its own process, and runs
// a cutover directly (the command refuses one in this build) so tests can
// kill it between its steps.
//
//   store_cli_testbin <store command arguments...>
//   store_cli_testbin --cutover <engine dir> <engine id> <vuvudazid file> <now ms>
#include <iostream>
#include <string>
#include <vector>

#include "engine/store/cutover.h"
#include "engine/server/daemon/cli.h"
#include "engine/store/store_cli.h"

int main(int argc, char** argv) {
  using namespace quorrin::store;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--cutover") {
    if (args.size() != 5) return 2;
    StoreHandle h(args[1], args[2]);
    auto r = store_cutover(h, args[3], {}, std::stoull(args[4]));
    if (r) {
      std::cout << (r->resumed ? "resumed" : "ok") << " backup=" << r->backup << " revision=" << r->revision << "\n";
      return 0;
    }
    static constexpr const char* kinds[] = {"alreadyMigrated", "refused", "failed"};
    std::cout << kinds[static_cast<int>(r.error().kind)] << " step=" << r.error().step << " reason=" << r.error().reason
              << "\n";
    return 1;
  }
  return store_command(args, std::cout, std::cerr,
                       [](const std::string& p) { return quorrin::server::daemon_token_read_file(p).has_value(); });
}
