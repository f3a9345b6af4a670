// Codex's home folder and sign-in file, and the extra writable roots of the
// autonomous posture (the repository's shared git folder and the clone's
// ".agents" and ".codex" folders). Nothing here reports an error: a missing
// variable, file or git answer is false or none.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::harness {

using EnvMap = std::map<std::string, std::string>;

// The first of CODEX_HOME and HOME set in this process's environment, as a
// one-entry map (an empty CODEX_HOME counts as set).
std::optional<EnvMap> codex_home_env_lookup();
// A regular, non-empty "auth.json" in CODEX_HOME, or in HOME/.codex when
// the map has no non-empty CODEX_HOME.
bool codex_auth_file_present(const std::optional<EnvMap>& env);

// `git -C <clone> rev-parse --path-format=absolute --git-common-dir` run
// here, trimmed; none on any failure.
std::optional<std::string> git_common_dir_local(const std::filesystem::path& clone);
// The same command as shell text, for a host.
std::string git_common_dir_command(std::string_view clone);

std::vector<std::string> codex_writable_roots_local(const std::filesystem::path& clone,
                                                    const std::optional<std::string>& common_dir);
std::vector<std::string> codex_writable_roots_remote(std::string_view clone,
                                                     const std::optional<std::string>& common_dir);

}  // namespace quorrin::harness
