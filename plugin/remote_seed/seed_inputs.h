// What a clone seeded on a host needs besides its base: the git
// repositories nested in the project (cloned into the clone from their own
// origins), the seed paths kept out of the base, and the one command that
// installs the project's dependencies into the base.
//
// The setup script's other steps (`remote_setup_script` with `SetupExtras`;
// inputs in `plugin/remote_seed/seed_inputs`): "install" runs the project's
// package manager command in the base once (`deps_install_command`: the first
// of pnpm, yarn, bun, npm ci, npm install, cargo fetch, go mod download, pip
// whose lock or manifest is at the top of the project folder; nvm loaded when
// there; ".quorrin-deps-installed" written only after a success); "nested"
// clones or fast-forwards the project's nested repositories (one to three
// folders down, with an origin of the ssh, scp-like or web form, which is all
// a URL from the project's files may be; `git clone --`, three tries; one of
// another remote is cloned again only when it holds no changes and no commit
// missing from its remotes; a folder on the way that is a link is never
// entered; these paths and linked worktrees are not seeded as files); "trust"
// marks the clone and the clones folder trusted in the host's
// "$HOME/.claude.json" with jq (`--arg`, never the path in the program; a
// temporary file made beside it with its mode, then a rename; a new file is
// private; "QUORRIN_TRUST=already|set|skip"). Each step is checked
// best-effort; the summary line is "remote_seed.batch clone= claim= trust=
// alive= tail= baseline= round_trips=1 dur_ms=".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::remote_seed {

struct NestedRepo {
  std::string relpath;  // "/"-separated, below the project folder
  std::string origin_url;
  bool operator==(const NestedRepo&) const = default;
};

// The repositories nested one to three folders down in the project that
// have an origin, leaving out the project's linked worktrees; by relpath.
std::vector<NestedRepo> clone_nested_repos_list(const std::filesystem::path& project);

// The nested repositories' relpaths, then the linked worktrees inside the
// project: seed entries at or below one of them are not copied.
std::vector<std::string> remote_seed_exclusions(const std::filesystem::path& project,
                                                const std::vector<NestedRepo>& nested);

// The package manager command for the project, from the names at the top of
// its folder (the first rule that finds its name wins); none when no rule
// applies or the folder cannot be listed.
std::optional<std::vector<std::string>> deps_install_command(const std::filesystem::path& project);

}  // namespace quorrin::remote_seed
