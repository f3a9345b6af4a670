/*
 * Finds the home under which the harness keeps its transcripts, from HOME or from the app's
 * distribution. The optional distribution decides how a folder is named: without one the app's
 * path stands, otherwise it is translated.
 */
#include "plugin/agent_place/harness_home.h"

#include <cstdlib>

#include "engine/harness/claude/history/hydrate.h"
#include "plugin/transport/this_pc_distro.h"
#include "plugin/wsl_path/wsl_path.h"

namespace quorrin::agents {

std::filesystem::path ThisPcHarnessHome::claude_projects() const { return history::claude_projects_folder(home); }

std::string ThisPcHarnessHome::cwd_of(const std::filesystem::path& folder) const {
  if (!distro) return folder.string();
  // A path that cannot be translated falls back to the app's own spelling, so the caller sees no
  // error.
  auto there = wsl_path::wsl_path_from_windows(*distro, folder.string());
  return there ? *there : folder.string();
}

ThisPcHarnessHome harness_home_beside_app(std::string_view home) {
  return ThisPcHarnessHome{std::filesystem::path(std::string(home)), std::nullopt};
}

ThisPcHarnessHome harness_home_beside_app() {
  const char* home = std::getenv("HOME");
  return harness_home_beside_app(home ? home : "");
}

std::expected<ThisPcHarnessHome, std::string> harness_home_in_distro() {
  auto home = transport::this_pc_distro_home();
  if (!home) return std::unexpected(home.error());
  return ThisPcHarnessHome{home->home_for_app, home->distro};
}

}  // namespace quorrin::agents
