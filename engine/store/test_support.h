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
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace quorrin::store::testing {

using TempDir = test_support::TempDir;
using LogCapture = test_support::LogCapture;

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
