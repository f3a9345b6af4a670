// The snapshot of a remote host's harness settings files that the settings
// logic works against: reads need no remote command, and every write can
// check that the file did not change behind the app's back.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quorrin::vuvudazid {

struct SettingsAbsent {
  bool operator==(const SettingsAbsent&) const = default;
};
struct SettingsUnreadable {
  bool operator==(const SettingsUnreadable&) const = default;
};
struct SettingsText {
  std::string text;
  bool operator==(const SettingsText&) const = default;
};
using SettingsFileState = std::variant<SettingsAbsent, SettingsUnreadable, SettingsText>;

enum class RemotePathStyle : uint8_t { posix, backslash_to_slash };

// Path keys compare component by component: "a/b", "a\b" and "a//b/" are one.
std::string settings_path_key(std::string_view path);

class RemoteSettingsSnapshot {
 public:
  explicit RemoteSettingsSnapshot(RemotePathStyle style = RemotePathStyle::posix) : style_(style) {}

  // A copy of the path's state; a path the snapshot does not know (or an
  // empty snapshot) reads as unreadable.
  SettingsFileState host_settings_snapshot_read(std::string_view path) const;
  void record(std::string_view path, SettingsFileState state);
  // The pieces appended to the base with "/" in the host's path style.
  std::string host_settings_join(std::string_view base, const std::vector<std::string>& pieces) const;

 private:
  RemotePathStyle style_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, SettingsFileState> files_;
};

// Joins pieces with "/", adding none after a text that is empty or already
// ends in "/"; the backslash style turns the base's "\" into "/".
std::string remote_path_join(RemotePathStyle style, std::string_view base, const std::vector<std::string>& pieces);

}  // namespace quorrin::vuvudazid
