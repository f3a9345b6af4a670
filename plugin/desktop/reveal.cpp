/*
 * Shows a path given for an agent in the desktop's file manager, and tells for a list of paths
 * which of them exist. Both entry points load the agent's context, deal with an agent that has a
 * host id, and check its folder before any path is looked at. A folder starting with "/" sends
 * paths through the WSL translation and then into a form the app can stat; any other folder
 * resolves them directly in the file system. Revealing ends in the functions held by
 * reveal_shell(), while the existence check opens nothing.
 */
#include "plugin/desktop/reveal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/text/ascii.h"
#include "kit/log.h"
#include "platform/wsl_distro.h"
#include "plugin/desktop/desktop_open.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/transport.h"
#include "plugin/wsl_path/wsl_path.h"

namespace quorrin::agents::desktop {

namespace stdfs = std::filesystem;

namespace {

// The desktop shell's own error text is what the warning carries.
std::expected<void, std::string> reveal_open_folder_os(const stdfs::path& p) {
  auto r = shell_reveal_in_explorer(p);
  if (!r) return std::unexpected(r.error().text());
  return {};
}

std::expected<void, std::string> reveal_select_os(const stdfs::path& p) {
  auto r = shell_select_in_folder(p);
  if (!r) return std::unexpected(r.error().text());
  return {};
}

// Follows links, so a link whose target is gone counts as absent. On false, `st` must not be read.
bool reveal_attrs(const stdfs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

void reveal_refused(std::string_view agent, std::string_view reason) {
  kit::info("gui.reveal_path").kv("agent", agent).kv("outcome", "refused").kv("reason", reason);
}

// A Windows working folder: the canonical path of an existing target.
std::expected<stdfs::path, std::string> reveal_windows_target(const stdfs::path& folder, std::string_view path) {
  const std::unexpected<std::string> not_found("fileNotFound");
  std::string_view p = text::trim_ascii(path);
  // The length is counted in bytes after trimming. A NUL is refused because the C calls further on
  // would stop at it and look at a shorter path.
  if (p.empty() || p.size() > 1024 || p.find('\0') != std::string_view::npos) return not_found;
  stdfs::path full;
  const char* home = std::getenv("HOME");
  if (p == "~" || p.starts_with("~/")) {
    // No home: an empty home part would name a path of the app's own
    // working folder.
    if (!home) return not_found;
    full = p == "~" ? stdfs::path(home) : stdfs::path(home) / std::string(p.substr(2));
  } else {
    // Only a relative path is joined to the agent's folder: "out/a.txt" becomes folder/out/a.txt,
    // an absolute one stands as given.
    stdfs::path given{std::string(p)};
    full = given.is_absolute() ? given : folder / given;
  }
  std::error_code ec;
  // Resolves links and "..", and fails when the target does not exist, so success here doubles as
  // the existence test for chat_paths_exist_body.
  stdfs::path canon = stdfs::canonical(full, ec);
  if (ec) return not_found;
  return canon;
}

// The distribution's home as the transports keep it; none when it cannot
// be read.
std::optional<std::string> reveal_distro_home(const std::string& distro) {
  auto h = transport::host_wsl_home(distro);
  if (!h) return std::nullopt;
  return *h;
}

}  // namespace

// Handed out by mutable reference: a function replaced in it is the one chat_reveal_path_execute
// calls next.
RevealShell& reveal_shell() {
  static RevealShell s{reveal_open_folder_os, reveal_select_os};
  return s;
}

// Tells by name alone whether a directory is opened itself or selected in its parent. The search
// starts at index 1, so a leading dot does not count: "src" and ".config" open, "Tool.app" and
// "v1.2" are selected. A path ending in a slash has an empty filename and opens.
bool reveal_name_opens_as_folder(const stdfs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return true;
  return name.find('.', 1) == std::string::npos;
}

std::expected<void, std::string> chat_reveal_path_execute(AppState& st, const std::string& project_id,
                                                         const std::string& agent_id, const std::string& path) {
  // Context and folder errors go back as they are, without the "refused" log line that the path
  // refusals below write.
  auto ctx = chat::chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(ctx.error());
  if (ctx->agent.host_id) {
    reveal_refused(agent_id, "remoteAgent");
    return std::unexpected(std::string("remoteAgent"));
  }
  auto folder = chat::chat_check_project_folder(*ctx);
  if (!folder) return std::unexpected(folder.error());

  stdfs::path target;
  if (folder->string().starts_with('/')) {
    const std::string distro = transport::distro_name();
    // The distribution's home is asked for only by a "~" path.
    wsl_path::WslPathContext wctx{distro, folder->string(), [distro] { return reveal_distro_home(distro); }};
    // The Windows path of it (a drive path for /mnt/<letter>, else the
    // distribution's share), and what the app opens for that.
    auto windows = wsl_path::wsl_path_to_windows(wctx, path);
    if (!windows) {
      reveal_refused(agent_id, windows.error());
      return std::unexpected(windows.error());
    }
    auto app_path = platform::windows_path_for_app(*windows);
    struct stat s{};
    // The translation may give no path the app can use, so that is tested before the dereference;
    // both cases read as "fileNotFound".
    if (!app_path || !reveal_attrs(*app_path, s)) {
      reveal_refused(agent_id, "fileNotFound");
      return std::unexpected(std::string("fileNotFound"));
    }
    target = *app_path;
  } else {
    auto t = reveal_windows_target(*folder, path);
    if (!t) {
      reveal_refused(agent_id, t.error());
      return std::unexpected(t.error());
    }
    target = *t;
  }

  struct stat s{};
  const bool is_dir = reveal_attrs(target, s) && S_ISDIR(s.st_mode);
  std::expected<void, std::string> shown;
  std::string_view outcome;
  if (is_dir && reveal_name_opens_as_folder(target)) {
    // Read again right before opening: a folder that vanished since the first look ends as a
    // failed reveal, not as a call to the shell.
    struct stat again{};
    if (!reveal_attrs(target, again))
      shown = std::unexpected(std::string("folder attributes unreadable"));
    else
      shown = reveal_shell().open_folder(target);
    outcome = "opened_folder";
  } else {
    std::error_code ec;
    stdfs::path abs = stdfs::absolute(target, ec);
    // Should making the path absolute fail, the target is passed on unchanged.
    shown = reveal_shell().reveal(ec ? target : abs);
    outcome = "revealed";
  }
  if (!shown) {
    kit::warn("gui.reveal_path").kv("agent", agent_id).kv("outcome", "failed").kv("err", shown.error());
    // The shell's own text stays in the log; the caller gets just this fixed word.
    return std::unexpected(std::string("openFailed"));
  }
  kit::info("gui.reveal_path").kv("agent", agent_id).kv("outcome", outcome);
  return {};
}

std::expected<std::vector<bool>, std::string> chat_paths_exist_body(AppState& st, const std::string& project_id,
                                                                   const std::string& agent_id,
                                                                   const std::vector<std::string>& paths) {
  auto ctx = chat::chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(ctx.error());
  // One entry for each path, in the same order, false until proven. Paths past kPathsExistChecked
  // are not looked at and stay false, as does the whole list for an agent with a host id.
  std::vector<bool> out(paths.size(), false);
  // Nothing of a host is looked at from here.
  if (ctx->agent.host_id) return out;
  auto folder = chat::chat_check_project_folder(*ctx);
  if (!folder) return std::unexpected(folder.error());
  const size_t checked = std::min(paths.size(), kPathsExistChecked);
  if (!folder->string().starts_with('/')) {
    for (size_t i = 0; i < checked; ++i) out[i] = reveal_windows_target(*folder, paths[i]).has_value();
    return out;
  }
  const transport::HostTransport this_pc = transport::transport_this_pc_wsl();
  const auto* wsl = std::get_if<transport::Wsl>(&this_pc);
  if (!wsl || wsl->distro.empty()) return std::unexpected(std::string("distroMissing"));
  // The distribution's home is asked for once, and only by a "~" path.
  std::optional<std::optional<std::string>> home;
  // The outer optional says whether the home was asked for, the inner one whether it was found. A
  // failed read is thus remembered too: three "~" paths cost one attempt, not three. The lambda
  // holds `home` by reference, so the context must not outlive it.
  wsl_path::WslPathContext wctx{wsl->distro, folder->string(), [&home, distro = wsl->distro] {
                                  if (!home) home = reveal_distro_home(distro);
                                  return *home;
                                }};
  for (size_t i = 0; i < checked; ++i) {
    auto windows = wsl_path::wsl_path_to_windows(wctx, paths[i]);
    // A path that cannot be translated keeps its false, and the rest are still checked.
    if (!windows) continue;
    auto app_path = platform::windows_path_for_app(*windows);
    struct stat s{};
    out[i] = app_path && reveal_attrs(*app_path, s);
  }
  return out;
}

}  // namespace quorrin::agents::desktop
