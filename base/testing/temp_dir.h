// For tests: a fresh temporary folder, removed with its contents when the
// object goes.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorrin::test_support {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quorrin-test") {
    std::string t = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(t.data()) == nullptr) {
      int e = errno;
      throw std::runtime_error("mkdtemp failed for " + t + ": " + ::strerror(e));
    }
    path_ = t;
  }
  ~TempDir() {
    // A child of the test that is still ending may write in it while it
    // goes: the removal is tried again rather than left half done.
    for (int i = 0; i < 20; ++i) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      if (!std::filesystem::exists(path_, ec)) return;
      ::usleep(50'000);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// A user and group id no test runs as (the system's "nobody"), for files
// that must belong to another local user.
inline constexpr unsigned kNobodyId = 65534;

}  // namespace quorrin::test_support
