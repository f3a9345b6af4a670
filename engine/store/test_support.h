// Helpers shared by the store's tests: a temporary folder removed at the
// end, captured log lines, and small JSON conveniences.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/json/tape.h"
#include "base/log/log.h"

namespace quorrin::store::testing {

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qstore-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

class LogCapture {
 public:
  LogCapture() {
    log::set_sink([this](std::string_view l) {
      std::lock_guard g(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { log::reset_sink(); }
  std::vector<std::string> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }
  bool has(std::string_view needle) {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline boost::json::value J(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : boost::json::value();
}

inline std::string slurp(const std::filesystem::path& p) {
  auto r = fs::read_file(p);
  return r ? *r : std::string();
}

inline constexpr std::string_view kEngineA = "0123abcd-0000-4000-8000-00000000000a";
inline constexpr std::string_view kEngineB = "4567ef01-0000-4000-8000-00000000000b";

}  // namespace quorrin::store::testing
