/*
 * Collects names, session ids and config entries from a folder, from project records or from a
 * JSON array, skipping items that do not fit instead of failing the scan. The four functions share
 * no state. Only the listing that takes a descriptor can return an error, and only it sorts.
 */
#include "plugin/agents/scans.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/text/utf8.h"

namespace quorrin::agents {

std::expected<std::vector<std::string>, int> folder_file_names(os::Fd dir) {
  DIR* d = ::fdopendir(dir.get());
  if (!d) return std::unexpected(errno);
  dir.release();  // the listing owns it now
  std::vector<std::string> out;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat sb {};
    // The lookup goes through the open folder, not its path, so renaming the folder meanwhile does
    // no harm.
    if (::fstatat(::dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order. This one is by bytes, so "B" comes before "a".
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> folder_entry_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  // A folder that cannot be opened gives an empty list; an error midway ends the loop and keeps
  // the names so far.
  for (; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so one bad entry does not end the loop.
    std::error_code sec;
    (void)it->symlink_status(sec);
    if (sec) continue;  // gone since the listing
    std::string name = it->path().filename().string();
    if (!text::utf8_valid(name)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> other_agents_session_ids(const std::vector<vuvudazid::Project>& projects,
                                                  std::string_view agent_id) {
  std::vector<std::string> out;
  for (const auto& p : projects) {
    for (const auto& a : p.agents) {
      // Ids are not deduplicated: two agents with the same session give it twice.
      if (a.id == agent_id || !a.claude_session_id) continue;
      out.push_back(*a.claude_session_id);
    }
  }
  return out;
}

std::vector<CodexConfigEntry> codex_config_entry_read(const boost::json::array& data) {
  std::vector<CodexConfigEntry> out;
  // A missing key and a value of another type both read as nullopt.
  auto text = [](const boost::json::object& o, std::string_view k) -> std::optional<std::string> {
    const auto* v = o.if_contains(k);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  for (const auto& e : data) {
    if (!e.is_object()) continue;
    const auto& o = e.get_object();
    auto name = text(o, "name");
    auto stage = text(o, "stage");
    const auto* enabled = o.if_contains("enabled");
    // An entry with "enabled": 1 is skipped, since a number is not a boolean.
    if (!name || name->empty() || !stage || stage->empty() || !enabled || !enabled->is_bool()) continue;
    out.push_back({std::move(*name), enabled->get_bool(), std::move(*stage), text(o, "displayName"),
                   text(o, "description")});
  }
  return out;
}

}  // namespace quorrin::agents
