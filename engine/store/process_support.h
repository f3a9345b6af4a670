// Running the store command as a real process in tests.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/testing/run_program.h"
#include "engine/store/test_support.h"

#ifndef STORE_CLI_TESTBIN
#error "STORE_CLI_TESTBIN names the test program"
#endif

namespace quorrin::store::testing {

using Run = test_support::ProgramRun;

// Runs the test program with `args`, the environment plus `env`.
inline Run run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{STORE_CLI_TESTBIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_program(std::move(argv), env);
}

// The command's own lines, without the log lines it writes to stderr.
inline std::string messages(const std::string& err) {
  std::string out;
  size_t i = 0;
  while (i < err.size()) {
    size_t j = err.find('\n', i);
    if (j == std::string::npos) j = err.size();
    std::string line = err.substr(i, j - i);
    if (!line.starts_with("[vuvudazid] ")) out += line + "\n";
    i = j + 1;
  }
  return out;
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_TRUE(fs::atomic_write(p, text, {.sync = false}));
}

}  // namespace quorrin::store::testing
