/*
 * Brings the Windows user's Git identity and credential manager into the distribution's global Git
 * configuration. git_setup_run gathers the inputs and hands them to git_setup_copy_identity, which
 * reads both identity keys before it writes anything. Missing Windows data is no error: it shows
 * in the result's words and note, while a git command that fails ends the run with its error text.
 */
#include "plugin/clone/git_setup.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/fs/fs.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/wsl_path/wsl_path.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;

namespace {

std::string_view setup_trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Takes off whole runs of quotes at each end, not one matched pair, then trims what stood inside;
// a value of two quotes alone becomes empty.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return setup_trim(s);
}

}  // namespace

WindowsGitIdentity git_setup_parse_gitconfig(std::string_view text) {
  WindowsGitIdentity id;
  bool in_user = false;
  size_t at = 0;
  // After the last line, at becomes size + 1, which ends the loop. A text ending in a line feed
  // gives one more, empty line, which is skipped.
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = setup_trim(line);
    if (line.starts_with('[')) {
      // The whole header must match, in any case: [USER] opens the section, while [user "sub"]
      // closes it like any other header.
      in_user = text::ascii_lower(line) == "[user]";
      continue;
    }
    if (!in_user || line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = text::ascii_lower(setup_trim(line.substr(0, eq)));
    std::string_view value = strip_quotes(setup_trim(line.substr(eq + 1)));
    // An empty value counts as not set and can't replace an earlier one; otherwise the last line
    // for a key wins.
    if (value.empty()) continue;
    if (key == "name") id.name = std::string(value);
    else if (key == "email") id.email = std::string(value);
  }
  return id;
}

WindowsGitIdentity git_setup_read_windows_gitconfig() {
  const char* profile = std::getenv("USERPROFILE");
  if (!profile) return {};
  auto text = fs::read_file(stdfs::path(profile) / ".gitconfig");
  if (!text) return {};
  return git_setup_parse_gitconfig(*text);
}

std::optional<std::string> git_setup_locate_windows_git() {
  std::string base = "C:\\Program Files";
  if (const char* pf = std::getenv("ProgramFiles"); pf && text::utf8_valid(pf)) base = pf;
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  for (const char* exe : {"git-credential-manager.exe", "git-credential-manager-core.exe"}) {
    // Joined with the platform's separator: backslashes on Windows.
    stdfs::path candidate = stdfs::path(base) / "Git" / "mingw64" / "bin" / exe;
    std::error_code ec;
    auto st = stdfs::status(candidate, ec);
    if (!ec && stdfs::exists(st) && !stdfs::is_directory(st)) return candidate.string();
  }
  return std::nullopt;
}

std::expected<GitSetupResult, std::string> git_setup_copy_identity(const WindowsGitIdentity& windows,
                                                                   const std::optional<std::string>& gcm_path,
                                                                   std::string_view distro, const GitConfig& config) {
  auto name = config.git_global_config_get("user.name");
  if (!name) return std::unexpected(name.error());
  auto email = config.git_global_config_get("user.email");
  if (!email) return std::unexpected(email.error());
  std::vector<std::pair<std::string, std::string>> writes;
  bool missing = false;
  // With only a name in the distribution and both halves on Windows, just user.email is queued and
  // the answer is "copied".
  for (auto [key, have, win] : {std::tuple{"user.name", &*name, &windows.name}, std::tuple{"user.email", &*email, &windows.email}}) {
    if (*have) continue;
    if (*win) writes.emplace_back(key, **win);
    else missing = true;
  }
  GitSetupResult out;
  // A half that neither side has holds back both writes, so a lone Windows name is not written.
  if (missing) {
    out.identity = "absent";
  } else {
    out.identity = writes.empty() ? "kept" : "copied";
    for (const auto& [key, value] : writes)
      if (auto w = config.git_global_config_set(key, value); !w) return std::unexpected(w.error());
  }
  out.credential_helper = "none";
  if (gcm_path)
    if (auto inside = wsl_path::wsl_path_from_windows(distro, *gcm_path)) {
      // The quotes are part of the stored value: Git runs the helper through a shell, which would
      // split a path under Program Files at its space.
      if (auto w = config.git_global_config_set("credential.helper", "\"" + *inside + "\""); !w)
        return std::unexpected(w.error());
      out.credential_helper = "gcm";
    }
  // There is room for one note; when identity and helper are both lacking, the identity's is
  // given.
  if (out.identity == "absent") out.note = std::string(kGitSetupIdentityNote);
  else if (out.credential_helper == "none") out.note = std::string(kGitSetupHelperNote);
  return out;
}

std::expected<GitSetupResult, std::string> git_setup_run() {
  transport::HostTransport t = transport::transport_this_pc_wsl();
  const auto* wsl = std::get_if<transport::Wsl>(&t);
  if (!wsl) return std::unexpected(std::string("wslMissing"));
  // Copied out before t is moved into config below, since wsl points into t.
  const std::string distro = wsl->distro;
  WindowsGitIdentity windows = git_setup_read_windows_gitconfig();
  std::optional<std::string> gcm = git_setup_locate_windows_git();
  GitConfig config(std::move(t));
  auto r = git_setup_copy_identity(windows, gcm, distro, config);
  if (!r) return r;
  kit::info("git_setup").kv("identity", r->identity).kv("helper", r->credential_helper);
  return r;
}

}  // namespace quorrin::clone
