// Writes the page's command tables from the commands' declarations, at
// build time:
//   command_table_gen <agent_commands.ts> <shell_commands.ts>
// the agents plugin's table and the app shell's; each file is written only
// when its text differs (unchanged declarations leave it untouched, so the
// page is not built again for nothing).
#include <cstdio>
#include <string>

#include "app/shell_command_table.h"
#include "base/fs/fs.h"
#include "plugin/kernel/command_table_ts.h"
#include "plugin/plugin.h"

namespace {

bool write_if_changed(const char* path, const std::string& want) {
  if (auto have = quorrin::fs::read_file(path); have && *have == want) return true;
  quorrin::fs::AtomicWriteOptions opts;
  opts.mode = 0644;  // a source file of the page, read by the UI build
  if (auto w = quorrin::fs::atomic_write(path, want, opts); !w) {
    std::fprintf(stderr, "command_table_gen: cannot write %s\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: command_table_gen <agent_commands.ts> <shell_commands.ts>\n");
    return 2;
  }
  bool ok = write_if_changed(argv[1], quorrin::agents::command_table_ts(quorrin::agents::command_table()));
  ok = write_if_changed(argv[2], quorrin::app::shell_command_table_ts()) && ok;
  return ok ? 0 : 1;
}
