// The marker the app's provisioning leaves in its distribution
// (/etc/quorrin/distro.json): with it a stand-in distribution of the app's
// name is the app's own, made at `created_at_ms`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorrin::test_support {

inline int64_t marker_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline void distro_marker_write(const std::filesystem::path& distro_dir, int64_t created_at_ms = marker_now_ms()) {
  const auto file = distro_dir / "etc" / "quorrin" / "distro.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << R"({"schemaVersion":1,"provisionRevision":2,"generation":"2","createdAtMs":)"
                                        << created_at_ms << R"(,"image":"Ubuntu-24.04"})";
}

}  // namespace quorrin::test_support
