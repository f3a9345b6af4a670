/*
 * Checks names, titles and folders before they enter the document, makes short record ids, and
 * rewrites stored permission modes to their canonical words. The name and title checks trim first
 * and return the trimmed text, so callers must store the result and not their input. The decay
 * changes the document in place and reports how many agents it touched.
 */
#include "plugin/vuvudazid/rules.h"

#include <array>
#include <system_error>
#include <unordered_set>

#include "base/crypto/crypto.h"
#include "plugin/harness_catalogue/catalogue.h"
#include "plugin/vuvudazid/failure.h"

namespace quorrin::vuvudazid {

Effort vuvudazid_parse_effort(std::string_view t) {
  if (t == "default") return Effort::Default;
  if (t == "low") return Effort::Low;
  if (t == "medium") return Effort::Medium;
  if (t == "high") return Effort::High;
  if (t == "xhigh") return Effort::Xhigh;
  if (t == "max") return Effort::Max;
  return Effort::Unknown;
}

ClaudePermissionMode vuvudazid_parse_permission_mode(std::string_view t) {
  if (t == "auto") return ClaudePermissionMode::auto_;
  if (t == "default") return ClaudePermissionMode::default_;
  if (t == "acceptEdits") return ClaudePermissionMode::acceptEdits;
  if (t == "plan") return ClaudePermissionMode::plan;
  if (t == "bypassPermissions") return ClaudePermissionMode::bypassPermissions;
  return ClaudePermissionMode::unknown;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), so the three bytes of U+4E2D count
// as one. The text is not validated here.
size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

std::expected<std::string, std::string> project_name_check(std::string_view name) {
  std::string_view t = trim_unicode_space(name);
  if (t.empty()) return std::unexpected("the name is empty");
  if (t == "." || t == "..") return std::unexpected("that name is reserved");
  // A NUL is refused under the same message. This runs before the length test, so an overlong name
  // with a slash reports the slash.
  if (t.find('/') != std::string_view::npos || t.find('\0') != std::string_view::npos)
    return std::unexpected("the name cannot contain '/'");
  if (t.size() > 255) return std::unexpected("the name is too long");
  return std::string(t);
}

std::expected<void, std::string> project_path_check(const std::filesystem::path& path) {
  if (!valid_utf8(path.native())) return std::unexpected("project path is not valid UTF-8");
  std::error_code ec;
  // Follows links, so a link to a folder passes; a lookup that fails is reported as a missing
  // path.
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return std::unexpected("project path does not exist");
  if (!std::filesystem::is_directory(st)) return std::unexpected("project path is not a directory");
  return {};
}

std::expected<std::string, std::string> task_title_check(std::string_view title) {
  std::string_view t = trim_unicode_space(title);
  if (t.empty()) return std::unexpected("task title cannot be empty");
  if (utf8_length(t) > 120) return std::unexpected("task title is too long");
  return std::string(t);
}

// Eight hex digits carry only 32 bits, so uniqueness has to be checked by the caller, as
// agent_new_id does.
std::string vuvudazid_uuid_v4() {
  std::string u = crypto::uuid_v4();
  std::string hex;
  for (char c : u) {
    if (c != '-') hex += c;
    if (hex.size() == 8) break;
  }
  return hex;
}

std::string agent_new_id(const std::vector<Project>& projects) {
  // Holds views into the agents' ids, valid because the projects are not changed while the set
  // lives.
  std::unordered_set<std::string_view> used;
  for (const auto& p : projects) {
    for (const auto& a : p.agents) used.insert(a.id);
  }
  for (;;) {
    std::string id = vuvudazid_uuid_v4();
    if (!used.contains(id)) return id;
  }
}

uint64_t vuvudazid_bypass_decay(Vuvudazid& doc) {
  uint64_t changed = 0;
  for (auto& p : doc.projects) {
    for (auto& a : p.agents) {
      if (doc.decay_exempt_agents.contains(a.id)) continue;
      std::string_view harness = harness_kind_text(a.kind);
      auto modes = harness::catalogue_permission_modes(harness);
      bool listed = false;
      for (const auto& m : modes) listed |= m.id == a.permission_mode;
      // A mode the catalogue does not list for this harness stays as it is, and the agent is not
      // marked.
      if (!listed) continue;
      std::string_view canonical = harness::catalogue_normalize_mode(harness, a.permission_mode);
      if (canonical == a.permission_mode) continue;
      a.permission_mode = std::string(canonical);
      doc.bypass_decayed_agents.insert(a.id);
      ++changed;
    }
  }
  return changed;
}

}  // namespace quorrin::vuvudazid
