/*
 * Finds Codex's home in the environment, looks there for its sign-in file, and gathers the folders
 * beside a clone that are to be writable. The map from codex_home_env_lookup has the shape
 * codex_auth_file_present takes, and the folder git_common_dir_local finds fits the common_dir of
 * the root lists. The code keeps no state of its own; starting git goes through the process's
 * spawn gate.
 */
#include "plugin/harness/codex_home.h"

#include <sys/stat.h>

#include <chrono>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/spawn_gate.h"
#include "kit/subprocess.h"
#include "platform/environment.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/remote_settings.h"

namespace quorrin::harness {

std::optional<EnvMap> codex_home_env_lookup() {
  const auto& env = platform::process_environment();
  for (const char* name : {"CODEX_HOME", "HOME"}) {
    auto v = env.get(name);
    // A value that is not valid UTF-8 is passed over like an unset one, so the next name gets its
    // turn.
    if (v && text::utf8_valid(*v)) return EnvMap{{name, *v}};
  }
  return std::nullopt;
}

bool codex_auth_file_present(const std::optional<EnvMap>& env) {
  if (!env) return false;
  std::filesystem::path dir;
  if (auto it = env->find("CODEX_HOME"); it != env->end() && !it->second.empty()) {
    dir = it->second;
  } else if (auto h = env->find("HOME"); h != env->end() && !h->second.empty()) {
    dir = std::filesystem::path(h->second) / ".codex";
  } else {
    return false;
  }
  struct stat st{};
  // lstat: a link named auth.json is no sign-in of this home.
  if (::lstat((dir / "auth.json").c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0;
}

std::optional<std::string> git_common_dir_local(const std::filesystem::path& clone) {
  auto& gate = kit::spawn_gate();
  // While the gate is held no git is started: the call is counted as refused and gives none, the
  // same answer as a failed run.
  if (gate.held()) {
    gate.count_refused();
    return std::nullopt;
  }
  gate.count_admitted();
  platform::Command cmd;
  cmd.program = "git";
  cmd.args = {"-C", clone.string(), "rev-parse", "--path-format=absolute", "--git-common-dir"};
  kit::SubprocessOptions opts{std::chrono::seconds(10), std::chrono::seconds(1), 1 << 16, 1 << 16, false, false};
  auto run = kit::subprocess_run(cmd, std::nullopt, opts);
  // Truncated output is dropped whole, since a path cut short could name another folder.
  if (!run || run->exit_code != 0 || run->out.truncated) return std::nullopt;
  if (!text::utf8_valid(run->out.bytes)) return std::nullopt;
  std::string_view t = text::trim_ascii(run->out.bytes);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string git_common_dir_command(std::string_view clone) {
  return "git -C " + transport::transport_shell_quote(clone) + " rev-parse --path-format=absolute --git-common-dir";
}

// With clone /w/app and common_dir /w/app/.git the roots are /w/app/.git, /w/app/.agents and
// /w/app/.codex, in that order. Nothing here checks that the folders exist.
std::vector<std::string> codex_writable_roots_local(const std::filesystem::path& clone,
                                                    const std::optional<std::string>& common_dir) {
  std::vector<std::string> roots;
  if (common_dir) roots.push_back(*common_dir);
  roots.push_back(text::utf8_lossy((clone / ".agents").native()));
  roots.push_back(text::utf8_lossy((clone / ".codex").native()));
  return roots;
}

std::vector<std::string> codex_writable_roots_remote(std::string_view clone,
                                                     const std::optional<std::string>& common_dir) {
  std::vector<std::string> roots;
  if (common_dir) roots.push_back(*common_dir);
  for (const char* leaf : {".agents", ".codex"})
    roots.push_back(vuvudazid::remote_path_join(vuvudazid::RemotePathStyle::backslash_to_slash, clone, {leaf}));
  return roots;
}

}  // namespace quorrin::harness
