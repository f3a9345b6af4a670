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
  // A folder in `base` (`temp_dir_others_reach`, for one).
  TempDir(std::string_view prefix, const std::filesystem::path& base) { make(base, prefix); }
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

// Where a folder that another local user must reach is made: the temporary
// folder when every folder on its path lets others through, else /tmp (a
// private TMPDIR, 0700 as a per-user one is made, lets no one else in).
inline std::filesystem::path temp_dir_others_reach() {
  const std::filesystem::path tmp = std::filesystem::temp_directory_path();
  for (std::filesystem::path p = tmp;; p = p.parent_path()) {
    std::error_code ec;
    const auto perms = std::filesystem::status(p, ec).permissions();
    if (ec || (perms & std::filesystem::perms::others_exec) == std::filesystem::perms::none) return "/tmp";
    if (p == p.parent_path()) return tmp;
  }
}

// A user and group id no test runs as (the system's "nobody"), for files
// that must belong to another local user.
inline constexpr unsigned kNobodyId = 65534;

}  // namespace quorrin::test_support
