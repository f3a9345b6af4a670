// The app's folders on this PC, all under the user's roaming application
// data folder (reached through the desktop shell's path resolver):
//
//   shell config folder  <roaming>/<identifier>, per flavour (the resolver's)
//   logs folder          <shell config folder>/logs
//   app config folder    <roaming>/quorrin, shared by every flavour, or the
//                        QUORRIN_DEV_DATA_DIR override of a development flavour
//   app private folder   <app config folder>/apps/<name>
//   stable shell folder  <roaming>/com.quorrin
//
// Folders are resolved afresh on every call.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error/failure.h"
#include "platform/environment.h"
#include "platform/folders.h"

namespace quorrin::kit {

namespace stdfs = std::filesystem;

// A failed folder operation: what was being done and, where there is one,
// the underlying error. text() is "context: cause", or the context alone.
// A folder that could not be resolved or made: what was attempted and the
// operating-system error behind it, as the system's one error with causes.
using DirError = quorrin::Failure;

std::expected<stdfs::path, DirError> kit_app_config_dir(const platform::PathResolver& app);
// The app config folder rule applied to a shell config folder.
std::expected<stdfs::path, DirError> kit_dev_data_dir(const stdfs::path& shell_config_dir);
std::expected<stdfs::path, DirError> kit_app_private_dir(const platform::PathResolver& app, std::string_view name);
std::expected<stdfs::path, DirError> kit_create_app_private_dir(const platform::PathResolver& app,
                                                                std::string_view name);
std::expected<stdfs::path, DirError> kit_app_private_dir_from(const stdfs::path& shell_config_dir,
                                                              std::string_view name);
std::expected<stdfs::path, DirError> kit_create_data_dir(const platform::PathResolver& app);
std::expected<stdfs::path, DirError> kit_create_logs_dir(const platform::PathResolver& app);
bool kit_stable_data_dir_exists(const platform::PathResolver& app);

// The folder itself when its last component is `name`, else its parent
// joined with `name`; none when it has no parent.
std::optional<stdfs::path> kit_named_dir_beside(const stdfs::path& dir, std::string_view name);
// `dir`, then its parent joined with each name in order, each path once.
std::vector<stdfs::path> kit_sibling_dirs(const stdfs::path& dir, std::span<const std::string_view> names);

// The app config folder rule with its inputs given: the environment that
// may hold QUORRIN_DEV_DATA_DIR, the flavour, and the once-only flag of the
// "store.dev_data_dir_ignored" notice. kit_dev_data_dir passes the process's.
std::expected<stdfs::path, DirError> app_config_dir_rule(const stdfs::path& shell_config_dir,
                                                         const platform::Environment& env, std::string_view flavour,
                                                         std::atomic<bool>& ignored_noticed);

}  // namespace quorrin::kit
