#include "plugin/clone/git_setup.h"

#include <sys/stat.h>

#include <cstdlib>

#include <boost/json.hpp>

#include "base/fs/fs.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/transport.h"
#include "plugin/wsl_path/wsl_path.h"

namespace quorrin::clone {

namespace bj = boost::json;

namespace {

constexpr std::string_view kNoteAbsent = "Set your name and email in Git for Windows, then run Git setup again.";
constexpr std::string_view kNoteNoHelper =
    "Skipped \xE2\x80\x94 HTTPS remotes will ask for credentials; install Git for Windows to use your Windows sign-in.";

std::string_view gs_strip_quotes(std::string_view v) {
  v = text::trim_ascii(v);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return text::trim_ascii(v);
}

// A Windows folder as this build names it: where the variable holds a
// Linux folder (the stand-in's sandbox), its backslashes are separators.
std::string gs_local(std::string p) {
#ifndef _WIN32
  if (!p.empty() && p.front() == '/')
    for (char& c : p)
      if (c == '\\') c = '/';
#endif
  return p;
}

}  // namespace

bj::value git_setup_result_json(const GitSetupResult& r) {
  bj::object o{{"identity", r.identity}, {"credentialHelper", r.credential_helper}};
  if (r.note) o["note"] = *r.note;
  return o;
}

WindowsGitIdentity git_setup_parse_gitconfig(std::string_view text) {
  WindowsGitIdentity id;
  bool in_user = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_ascii(line);
    if (line.starts_with('[')) {
      in_user = text::ascii_iequals(line, "[user]");
      continue;
    }
    if (!in_user || line.empty() || line.front() == '#' || line.front() == ';') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = text::ascii_lower(text::trim_ascii(line.substr(0, eq)));
    auto value = gs_strip_quotes(line.substr(eq + 1));
    if (value.empty()) continue;
    if (key == "name") id.name = std::string(value);
    else if (key == "email") id.email = std::string(value);
  }
  return id;
}

WindowsGitIdentity git_setup_read_windows_gitconfig() {
  const char* profile = std::getenv("USERPROFILE");
  if (!profile) return {};
  auto text = fs::read_file(std::filesystem::path(gs_local(profile)) / ".gitconfig");
  if (!text) return {};
  return git_setup_parse_gitconfig(*text);
}

std::optional<std::string> git_setup_locate_windows_git() {
  const char* pf = std::getenv("ProgramFiles");
  std::string base = pf && text::utf8_valid(pf) ? std::string(pf) : std::string("C:\\Program Files");
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  for (const char* exe : {"git-credential-manager.exe", "git-credential-manager-core.exe"}) {
    std::string candidate = gs_local(base + "\\Git\\mingw64\\bin\\" + exe);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

std::expected<GitSetupResult, std::string> git_setup_copy_identity(const WindowsGitIdentity& windows,
                                                                   const std::optional<std::string>& gcm_path,
                                                                   std::string_view distro, const GitConfig& config) {
  auto name = config.get("user.name");
  if (!name) return std::unexpected(name.error());
  auto email = config.get("user.email");
  if (!email) return std::unexpected(email.error());
  std::vector<std::pair<std::string, std::string>> writes;
  bool missing = false;
  auto plan = [&](const std::optional<std::string>& have, const std::optional<std::string>& from, const char* key) {
    if (have) return;
    if (from) writes.emplace_back(key, *from);
    else missing = true;
  };
  plan(*name, windows.name, "user.name");
  plan(*email, windows.email, "user.email");
  GitSetupResult r;
  if (missing) {
    // Half an identity is not written: commits would carry a stranger's.
    r.identity = "absent";
  } else {
    r.identity = writes.empty() ? "kept" : "copied";
    for (const auto& [k, v] : writes)
      if (auto w = config.set(k, v); !w) return std::unexpected(w.error());
  }
  r.credential_helper = "none";
  if (gcm_path)
    if (auto mapped = wsl_path::wsl_path_from_windows(distro, *gcm_path)) {
      if (auto w = config.set("credential.helper", "\"" + *mapped + "\""); !w) return std::unexpected(w.error());
      r.credential_helper = "gcm";
    }
  if (r.identity == "absent") r.note = std::string(kNoteAbsent);
  else if (r.credential_helper == "none") r.note = std::string(kNoteNoHelper);
  return r;
}

GitConfig git_config_this_pc() {
  auto t = std::make_shared<transport::HostTransport>(transport::transport_this_pc_wsl());
  GitConfig c;
  c.get = [t](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
    auto run = transport::transport_exec_bounded(*t, {"git", "config", "--global", "--get", std::string(key)}, 15);
    if (!run) return std::unexpected(run.error());
    if (run->exit_code != 0) return std::optional<std::string>();
    return std::optional<std::string>(std::string(text::trim_ascii(run->out.bytes)));
  };
  c.set = [t](std::string_view key, std::string_view value) -> std::expected<void, std::string> {
    auto run = transport::transport_exec_bounded(*t, {"git", "config", "--global", std::string(key), std::string(value)}, 15);
    if (!run) return std::unexpected(run.error());
    if (run->exit_code != 0) return std::unexpected("git config set exited " + std::to_string(run->exit_code));
    return {};
  };
  return c;
}

std::expected<GitSetupResult, std::string> git_setup_run() {
  auto windows = git_setup_read_windows_gitconfig();
  auto gcm = git_setup_locate_windows_git();
  auto r = git_setup_copy_identity(windows, gcm, transport::distro_name(), git_config_this_pc());
  if (!r) return r;
  kit::info("git_setup").kv("identity", r->identity).kv("helper", r->credential_helper);
  return r;
}

}  // namespace quorrin::clone
