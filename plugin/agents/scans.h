// Scans that pull a list out of a larger source (a folder listing, the
// vuvudazid document, the environment, an engine reply), one item at a time
// in source order. They change and log nothing.
#pragma once

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

// Names of the regular files of a folder (no folders, no symbolic links).
std::vector<std::string> folder_file_names(const std::filesystem::path& dir);
// Names of every entry.
std::vector<std::string> folder_entry_names(const std::filesystem::path& dir);

// The claudeSessionId of every agent but `agent_id`, in document order.
std::vector<std::string> other_agents_session_ids(const std::vector<vuvudazid::Project>& projects,
                                                  std::string_view agent_id);

// (name, value) of each listed variable that is set with a valid value.
std::vector<std::pair<std::string, std::string>> env_values_snapshot(const std::vector<std::string>& names);

struct CodexConfigEntry {
  std::string name;
  bool enabled = false;
  std::string stage;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  bool operator==(const CodexConfigEntry&) const = default;
};
std::vector<CodexConfigEntry> codex_config_entry_read(const boost::json::array& data);

}  // namespace quorrin::agents
