#include "plugin/agents/scans.h"

#include "base/text/utf8.h"
#include "plugin/agents/filters.h"

namespace quorrin::agents {

namespace {

template <class Keep>
std::vector<std::string> entry_names(const std::filesystem::path& dir, Keep keep) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || !keep(st)) continue;
    std::string name = it->path().filename().string();
    if (!text::utf8_valid(name)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

std::vector<std::string> folder_file_names(const std::filesystem::path& dir) {
  return entry_names(dir, [](const std::filesystem::file_status& st) {
    return !std::filesystem::is_directory(st) && !std::filesystem::is_symlink(st);
  });
}

std::vector<std::string> folder_entry_names(const std::filesystem::path& dir) {
  return entry_names(dir, [](const std::filesystem::file_status&) { return true; });
}

std::vector<std::string> other_agents_session_ids(const std::vector<vuvudazid::Project>& projects,
                                                  std::string_view agent_id) {
  std::vector<std::string> out;
  for (const auto& p : projects) {
    for (const auto& a : p.agents) {
      if (a.id == agent_id || !a.claude_session_id) continue;
      out.push_back(*a.claude_session_id);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> env_values_snapshot(const std::vector<std::string>& names) {
  return present_env_vars(names);
}

std::vector<CodexConfigEntry> codex_config_entry_read(const boost::json::array& data) {
  std::vector<CodexConfigEntry> out;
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
    if (!name || name->empty() || !stage || stage->empty() || !enabled || !enabled->is_bool()) continue;
    out.push_back({std::move(*name), enabled->get_bool(), std::move(*stage), text(o, "displayName"),
                   text(o, "description")});
  }
  return out;
}

}  // namespace quorrin::agents
