// Scans that pull a list out of a larger source (a folder listing, the
// vuvudazid document, the environment, an engine reply), one item at a time
// in source order. They change and log nothing.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/os/os.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

// Names of the regular files of an open folder, sorted; the listing takes
// the descriptor. Each entry is judged where it stands, never followed: a
// link, a folder, a fifo or a device is no file. A name comes as the
// system gives its bytes, UTF-8 or not: the caller decides what it shows.
// Fails with the errno of a folder that cannot be read.
std::expected<std::vector<std::string>, int> folder_file_names(os::Fd dir);
// Names of every entry of a folder.
std::vector<std::string> folder_entry_names(const std::filesystem::path& dir);

// The claudeSessionId of every agent but `agent_id`, in document order.
std::vector<std::string> other_agents_session_ids(const std::vector<vuvudazid::Project>& projects,
                                                  std::string_view agent_id);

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
