// The per-user registry (HKEY_CURRENT_USER): string values under key paths.
//
// Linux stand-in: one file of this user, "hkcu-registry.json" in the roaming
// data folder (mode 0600), a JSON object from key path (as Windows writes it,
// "Software\Classes\...") to an object of value names ("" for the key's
// default value) to REG_SZ data. Every change rewrites the file atomically
// under a lock file beside it, so two processes never lose each other's
// values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace quorrin::platform {

// The stand-in's file for this user; none when the user has no data folder.
std::optional<std::filesystem::path> registry_file(const Environment& env = process_environment());

// Writes one REG_SZ value (none: the key's default value), creating the key.
bool registry_set_string(std::string_view subkey, std::optional<std::string_view> name, std::string_view data);
// One value, none when the key or the value is not there.
std::optional<std::string> registry_get_string(std::string_view subkey, std::optional<std::string_view> name);
// Deletes the key with every key below it; false when there was none.
bool registry_delete_tree(std::string_view subkey);

}  // namespace quorrin::platform
