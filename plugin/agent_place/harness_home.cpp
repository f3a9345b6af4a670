#include "plugin/agent_place/harness_home.h"

#include <cstdlib>

#include "engine/harness/claude/history/hydrate.h"
#include "platform/wsl_distro.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/wsl_path/wsl_path.h"

namespace quorrin::agents {

std::filesystem::path ThisPcHarnessHome::claude_projects() const { return history::claude_projects_folder(home); }

std::string ThisPcHarnessHome::cwd_of(const std::filesystem::path& folder) const {
  if (!distro) return folder.string();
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

std::expected<ThisPcHarnessHome, std::string> harness_home_in_distro(std::string_view distro) {
  auto home = transport::host_wsl_home(distro);
  if (!home) return std::unexpected(home.error());
  auto opened = platform::wsl_distro_path_for_app(distro, *home);
  if (!opened) return std::unexpected("distribution home not absolute: " + *home);
  return ThisPcHarnessHome{*opened, std::string(distro)};
}

}  // namespace quorrin::agents
