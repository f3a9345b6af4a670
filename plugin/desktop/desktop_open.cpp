/*
 * Shows an agent's file or folder through the platform's opener. The reveal functions look at what
 * the path is now and choose between opening it and selecting it in its parent. The HTML path goes
 * through a chain of checks that each need the one before: agent context, local agent, project
 * folder, then the file itself, resolved before it is judged. The resolved path, not the text the
 * page sent, is what reaches the opener.
 */
#include "plugin/desktop/desktop_open.h"

#include <sys/stat.h>

#include "base/text/space.h"
#include "kit/log.h"
#include "plugin/agent_place/chat_host.h"

namespace quorrin::agents::desktop {

namespace stdfs = std::filesystem;
namespace ps = platform::shell;

std::expected<void, ps::OsError> shell_reveal_in_explorer(const stdfs::path& path) {
  struct stat st {};
  struct stat lst {};
  // stat follows links and lstat does not, so both are needed: a link to a folder passes the first
  // and is caught by the second.
  bool plain_folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::lstat(path.c_str(), &lst) == 0 &&
                      !S_ISLNK(lst.st_mode);
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(path, ec).lexically_normal();
  if (ec) abs = path;
  if (plain_folder) {
    // Giving the folder as both the folder and its item opens the folder itself rather than its
    // parent. If the folder view fails, the "explore" verb of the folder class is tried and its
    // result is the answer.
    if (ps::folder_view_select(abs, {abs})) return {};
    return ps::shell_execute(abs, "explore", "folder");
  }
  // Not a plain folder (any more): shown selected where it lies.
  return shell_select_in_folder(abs);
}

std::expected<void, ps::OsError> shell_select_in_folder(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(path, ec).lexically_normal();
  if (ec) abs = path;
  // A path ending in a separator names its last real component.
  stdfs::path item = abs.filename().empty() ? abs.parent_path() : abs;
  return ps::folder_view_select(item.parent_path(), {item});
}

std::expected<void, ps::OsError> shell_open_html(const stdfs::path& path) {
  return ps::shell_execute(path, "", ".html");
}

bool path_is_html_name(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  std::string lower;
  // Folds ASCII letters only and leaves other bytes alone, so the answer doesn't depend on the
  // locale.
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  // The length tests ask for a character before the suffix: ".html" is 5 long and fails, "a.html"
  // is 6 and passes.
  return (lower.size() > 5 && lower.ends_with(".html")) || (lower.size() > 4 && lower.ends_with(".htm"));
}

namespace {

// Whether `inner` is `outer` or lies below it, component by component.
bool open_html_within(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The checks of an open, on the resolved file: the word of the refusal, or
// the file to hand over.
std::expected<stdfs::path, std::string> open_html_target(const stdfs::path& folder, std::string_view raw) {
  std::string_view trimmed = text::trim_unicode_space(raw);
  if (trimmed.empty()) return std::unexpected(std::string("fileNotFound"));
  // A first look at the name alone, before the disk is touched; the resolved file's name is
  // checked again below.
  if (!path_is_html_name(trimmed)) return std::unexpected(std::string("notAnHtmlFile"));
  stdfs::path given{std::string(trimmed)};
  stdfs::path candidate = given.is_absolute() ? given : folder / given;
  std::error_code ec;
  stdfs::path root = stdfs::canonical(folder, ec);
  if (ec) return std::unexpected(std::string("fileNotFound"));
  // canonical fails on a path that doesn't exist, and it resolves links, so a link inside the
  // folder to "/etc/x.html" is compared as "/etc/x.html" and refused as outside.
  stdfs::path file = stdfs::canonical(candidate, ec);
  if (ec) return std::unexpected(std::string("fileNotFound"));
  if (!open_html_within(file, root)) return std::unexpected(std::string("outsideAgentFolder"));
  // The name that counts is the file's own: a report.html that links to a
  // program is not an HTML file.
  if (!path_is_html_name(file.string())) return std::unexpected(std::string("notAnHtmlFile"));
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(std::string("fileNotFound"));
  return file;
}

}  // namespace

std::expected<void, std::string> chat_open_html_execute(AppState& st, std::string_view project_id,
                                                       std::string_view agent_id, std::string_view path) {
  auto ctx = chat::chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(ctx.error());
  // Logs the refusal word and then returns it. Context and folder errors bypass this and go back
  // unlogged.
  auto refuse = [&](std::string word) -> std::expected<void, std::string> {
    kit::info("gui.open_html").kv("agent", agent_id).kv("outcome", "refused").kv("reason", word);
    return std::unexpected(std::move(word));
  };
  if (ctx->agent.host_id) return refuse("remoteAgent");
  auto folder = chat::chat_check_project_folder(*ctx);
  if (!folder) return std::unexpected(folder.error());
  auto file = open_html_target(*folder, path);
  if (!file) return refuse(file.error());
  // The system's own error text goes to the log only; the page gets "openFailed".
  auto failed = [&](const std::string& err) -> std::expected<void, std::string> {
    kit::warn("gui.open_html").kv("agent", agent_id).kv("outcome", "failed").kv("err", err);
    return std::unexpected(std::string("openFailed"));
  };
  struct stat again {};
  // The file may have gone since it was resolved. That is reported as a failed open, with the text
  // of code 2, not as a refusal.
  if (::stat(file->c_str(), &again) != 0) return failed(ps::OsError{2, "The system cannot find the file specified."}.text());
  if (auto r = shell_open_html(*file); !r) return failed(r.error().text());
  kit::info("gui.open_html").kv("agent", agent_id).kv("outcome", "opened");
  return {};
}

}  // namespace quorrin::agents::desktop
