// Where the harness of an agent of this PC (not a bare one) runs, so that
// whatever reads its Claude Code transcripts reads them where it wrote
// them: beside the app under HOME, or in the app's distribution under the
// distribution's home, naming the agent's folder as the distribution names
// it. Which of the two holds is the engines' to say (`this_pc_harness_home`).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::agents {

struct ThisPcHarnessHome {
  std::filesystem::path home;         // as the app opens it
  std::optional<std::string> distro;  // whose names a folder takes there; none: beside the app

  // Its Claude Code transcripts folder.
  std::filesystem::path claude_projects() const;
  // `folder` (as the app names it) as the harness names its working folder.
  std::string cwd_of(const std::filesystem::path& folder) const;
};

// Beside the app: `home` is HOME as read (empty when unset).
ThisPcHarnessHome harness_home_beside_app(std::string_view home);
// Beside the app, from this process's HOME.
ThisPcHarnessHome harness_home_beside_app();
// In the app's distribution: its home as the app opens it
// (`transport::this_pc_distro_home`), or why it cannot be read.
std::expected<ThisPcHarnessHome, std::string> harness_home_in_distro();

}  // namespace quorrin::agents
