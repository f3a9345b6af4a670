// The small rules changes to the document go through: checks of
// user-supplied project names, project folders and task titles, new record
// ids, the effort and permission-mode words, and the permission-mode decay
// that runs after every read of the document.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/vuvudazid/records.h"
#include "base/text/space.h"

namespace quorrin::vuvudazid {

enum class Effort : uint8_t { Default, Low, Medium, High, Xhigh, Max, Unknown };
enum class ClaudePermissionMode : uint8_t { auto_, default_, acceptEdits, plan, bypassPermissions, unknown };

Effort vuvudazid_parse_effort(std::string_view text);
ClaudePermissionMode vuvudazid_parse_permission_mode(std::string_view text);

// Trimmed name, or "the name is empty", "that name is reserved", "the name
// cannot contain '/'", "the name is too long" (more than 255 bytes).
std::expected<std::string, std::string> project_name_check(std::string_view name);
// "project path is not valid UTF-8", "project path does not exist", "project
// path is not a directory".
std::expected<void, std::string> project_path_check(const std::filesystem::path& path);
// Trimmed title, or "task title cannot be empty", "task title is too long"
// (more than 120 characters).
std::expected<std::string, std::string> task_title_check(std::string_view title);

// Unicode white space removed from both ends.
using text::trim_unicode_space;
// Count of Unicode scalar values of UTF-8 text.
size_t utf8_length(std::string_view text);

// A new record id: the first 8 hex digits of a random version-4 UUID.
std::string vuvudazid_uuid_v4();
// An agent id no agent of any project has.
std::string agent_new_id(const std::vector<Project>& projects);

// Replaces every listed permission mode by its canonical form (Claude Code's
// "bypassPermissions" becomes "auto") for agents not in
// `decay_exempt_agents`, and records them in `bypass_decayed_agents`.
// Returns the number of agents changed.
uint64_t vuvudazid_bypass_decay(Vuvudazid& doc);

}  // namespace quorrin::vuvudazid
