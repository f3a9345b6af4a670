// Writes the page's argument table from the commands' declarations, at
// build time:
//   command_table_gen <file.ts>   writes the file when its text differs
//                                 (unchanged declarations leave it untouched,
//                                 so the page is not built again for nothing)
#include <cstdio>
#include <string>

#include "base/fs/fs.h"
#include "plugin/kernel/command_table_ts.h"
#include "plugin/plugin.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: command_table_gen <file.ts>\n");
    return 2;
  }
  std::string want = quorrin::agents::command_table_ts(quorrin::agents::command_table());
  if (auto have = quorrin::fs::read_file(argv[1]); have && *have == want) return 0;
  quorrin::fs::AtomicWriteOptions opts;
  opts.mode = 0644;  // a source file of the page, read by the UI build
  if (auto w = quorrin::fs::atomic_write(argv[1], want, opts); !w) {
    std::fprintf(stderr, "command_table_gen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
