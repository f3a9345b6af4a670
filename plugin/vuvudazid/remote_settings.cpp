/*
 * Keeps the last recorded state of each settings file in a map behind a mutex, and builds the
 * paths of such files. Recording and reading both turn the path into a normalized key first, so
 * different spellings of one path meet in one entry. Joining uses only the path style and takes no
 * lock.
 */
#include "plugin/vuvudazid/remote_settings.h"

namespace quorrin::vuvudazid {

std::string settings_path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  bool separator = false;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      separator = true;
      continue;
    }
    // One "/" for every run of separators, also in front of a rooted path;
    // a trailing run adds nothing.
    if (separator) key.push_back('/');
    separator = false;
    key.push_back(c);
  }
  // Only separators were seen: "//" becomes "/", while an empty path keeps an empty key.
  if (key.empty() && separator) key.push_back('/');
  return key;
}

SettingsFileState RemoteSettingsSnapshot::host_settings_snapshot_read(std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(settings_path_key(path));
  if (it == files_.end()) return SettingsUnreadable{};
  return it->second;
}

void RemoteSettingsSnapshot::record(std::string_view path, SettingsFileState state) {
  std::lock_guard lk(mu_);
  // Replaces any earlier state of the same file, so a read returns the latest record.
  files_.insert_or_assign(settings_path_key(path), std::move(state));
}

std::string RemoteSettingsSnapshot::host_settings_join(std::string_view base, const std::vector<std::string>& pieces) const {
  return remote_path_join(style_, base, pieces);
}

std::string remote_path_join(RemotePathStyle style, std::string_view base, const std::vector<std::string>& pieces) {
  std::string out(base);
  if (style == RemotePathStyle::backslash_to_slash) {
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
  }
  for (const auto& p : pieces) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

}  // namespace quorrin::vuvudazid
