// For tests that lay out small trees and repositories: a file written with
// its folders, a file's bytes and mode, git run in a folder with a fixed identity
// and no line-end conversion (its stdout for the queries).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/ssh_sandbox.h"

namespace quorrin::test_support {

inline void tree_write(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string tree_read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The permission bits of a path, its link's own when it is one; 0 when missing.
inline mode_t tree_mode(const std::filesystem::path& p) {
  struct stat sb {};
  return ::lstat(p.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

inline void tree_git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", dir.string(), "-c", "user.email=t@t", "-c", "user.name=t",
                                "-c", "core.autocrlf=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(run_program(argv).code, 0) << args.front();
}

inline std::string tree_git_out(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv).out;
}

}  // namespace quorrin::test_support
