#include "platform/folders.h"

namespace quorrin::platform {

std::expected<std::filesystem::path, std::error_code> roaming_app_data(const Environment& env) {
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg);
  }
  if (auto home = env.get("HOME"); home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::expected<std::filesystem::path, std::error_code> RoamingPathResolver::app_config_dir() const {
  if (root_) return *root_ / identifier_;
  auto root = roaming_app_data();
  if (!root) return std::unexpected(root.error());
  return *root / identifier_;
}

}  // namespace quorrin::platform
