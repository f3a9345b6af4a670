// For tests: PATH set to one folder for the life of the object, then put
// back, and the folder holding an executable stand-in of each named program
// (a script that exits 0), so a lookup on PATH finds exactly those.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/testing/temp_dir.h"

namespace quorrin::test_support {

class ScopedPath {
 public:
  explicit ScopedPath(std::initializer_list<std::string_view> programs) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    for (auto name : programs) {
      auto file = dir_ / name;
      std::ofstream(file) << "#!/bin/sh\nexit 0\n";
      ::chmod(file.c_str(), 0755);
    }
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  TempDir dir_{"quorrin-path"};
  std::optional<std::string> old_;
};

}  // namespace quorrin::test_support
