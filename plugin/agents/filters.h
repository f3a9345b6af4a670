// Per-item steps other subsystems walk lists through: each takes one item
// and gives a result or drops it. None keeps state or reports an error; a
// dropped item is simply absent from the result.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/fields.h"
#include "plugin/agents/payloads.h"
#include "plugin/agents/records.h"

namespace quorrin::agents {

namespace stdfs = std::filesystem;

// True when the last segment of the relative path is a file the desktop
// leaves behind: "Desktop.ini", ".DS_Store" or "Thumbs.db" (case-sensitive).
bool is_os_junk(std::string_view rel);

// Whether a relative "/"-separated path may be written below a folder, on
// this PC and in a Windows project folder alike: not empty; no empty, "."
// or ".." segment (so nothing absolute); no segment ending in a space or a
// dot, holding a control character or one of " * : < > ? \ |, or whose stem
// is a Windows device name (CON, NUL, COM1 ...). Pure: no file access.
bool relpath_is_safe(std::string_view relpath);

// The first word of a line when it is at least 7 hexadecimal digits.
std::optional<std::string> commit_id_token(std::string_view line);
std::vector<std::string> commit_id_tokens(std::string_view lines);

struct OrphanCloneEntry {
  std::string path;
  std::string name;
  bool operator==(const OrphanCloneEntry&) const = default;
};
constexpr auto json_record(std::type_identity<OrphanCloneEntry>) {
  return json::record<OrphanCloneEntry>("orphan clone", json::field("path", &OrphanCloneEntry::path),
                                        json::field("name", &OrphanCloneEntry::name));
}
OrphanCloneEntry orphan_clone_entry(const stdfs::path& p);

// A mod status file: at most 65537 bytes are read; 65537 means oversize.
enum class ModFileFault : uint8_t { missing, unreadable, not_utf8, oversize };
inline constexpr size_t kModStatusMax = 65536;
std::expected<std::string, ModFileFault> mod_status_file_read(const stdfs::path& file);
// The first mod status record of `agent_id` among the files of the folder;
// oversize files logged as "mod_status.oversize file=<name>", all others
// that do not read skipped silently.
std::optional<ModStatus> mod_status_file_scan(const stdfs::path& dir, const std::vector<std::string>& names,
                                              std::string_view agent_id);

struct HistorySession {
  std::optional<std::string> title;
  std::optional<std::string> ai_title;
  std::optional<std::string> first_prompt;
  std::optional<std::string> matched_in;  // result only
};
std::vector<HistorySession> history_search_filter(const std::vector<HistorySession>& sessions,
                                                  const std::vector<std::string>& terms);

// Each dotted key found (and not null) in the Muse settings object, with
// source "user".
std::vector<SettingEntry> user_setting_lookup(const boost::json::value& settings,
                                              const std::vector<std::string>& keys);

}  // namespace quorrin::agents
