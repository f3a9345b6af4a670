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
  explicit TempDir(std::string_view prefix = "quorrin-test") { make(std::filesystem::temp_directory_path(), prefix); }
  // A folder whose path is at most `longest` bytes, for a fixture that must
  // stay short below it (a socket's address holds 107 bytes): in the
  // temporary folder when that leaves it short enough, else in /tmp, as the
  // app picks the folder of its own sockets.
  TempDir(std::string_view prefix, size_t longest) {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (base.string().size() + 1 + prefix.size() + 7 > longest) base = "/tmp";
    make(base, prefix);
    if (path_.string().size() > longest) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      throw std::runtime_error("no temporary folder of at most " + std::to_string(longest) + " bytes: " + path_.string());
    }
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
  void make(const std::filesystem::path& base, std::string_view prefix) {
    std::string t = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(t.data()) == nullptr) {
      int e = errno;
      throw std::runtime_error("mkdtemp failed for " + t + ": " + ::strerror(e));
    }
    path_ = t;
  }
  std::filesystem::path path_;
};

// A user and group id no test runs as (the system's "nobody"), for files
// that must belong to another local user.
inline constexpr unsigned kNobodyId = 65534;

}  // namespace quorrin::test_support
