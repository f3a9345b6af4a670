#include "plugin/chat/bare_config.h"

#include <sys/stat.h>

#include <cstdlib>

#include "plugin/chat/claude_settings.h"

namespace quorrin::agents::chat {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> claude_user_projects_dir() {
  if (const char* d = std::getenv("CLAUDE_CONFIG_DIR"); d && *d) return stdfs::path(d) / "projects";
  if (const char* h = std::getenv("HOME"); h && *h) return stdfs::path(h) / ".claude" / "projects";
  return std::nullopt;
}

std::optional<BareConfigHandOver> bare_config_for_spawn(AppState& st, const vuvudazid::Agent& a,
                                                        const stdfs::path& user_projects) {
  if (!a.bare || a.host_id || a.kind != vuvudazid::HarnessKind::claude) return std::nullopt;
  // Without the folder (or its sessions' link) the agent goes on without one.
  auto dir = bare_claude_config_dir_ensure(st);
  if (!dir) return std::nullopt;
  const stdfs::path link = *dir / "projects";
  std::error_code ec;
  struct stat ls{};
  if (::lstat(link.c_str(), &ls) != 0) {
    // The sessions stay where the user's are: the history, the hydrate
    // and every earlier conversation of the agent find them there.
    stdfs::create_directories(user_projects, ec);
    if (ec) return std::nullopt;
    stdfs::create_directory_symlink(user_projects, link, ec);
    if (ec) return std::nullopt;
  } else if (S_ISLNK(ls.st_mode)) {
    // A link made for another home is pointed at this one.
    auto to = stdfs::read_symlink(link, ec);
    if (!ec && to != user_projects) {
      stdfs::path tmp = *dir / ".projects.link";
      stdfs::remove(tmp, ec);
      stdfs::create_directory_symlink(user_projects, tmp, ec);
      if (!ec) stdfs::rename(tmp, link, ec);
      if (ec) return std::nullopt;
    }
  }
  // A real folder there is the harness's own (made by its sign-in): kept.
  return BareConfigHandOver{"CLAUDE_CONFIG_DIR", *dir};
}

}  // namespace quorrin::agents::chat
