// Clone work that runs off the UI's way: keeping the project's copy of
// origin's default branch fresh, and checking a spare clone that was just
// handed to an agent before the agent works in it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <optional>

#include "plugin/clone/create.h"

namespace quorrin::clone {

// Fetches origin's default branch into the project folder's
// refs/remotes/origin/ and nothing else; never touches the folder's
// branches, index or files. Logs its outcome; never fails.
void base_fetch(const std::filesystem::path& project);

// Copies the project's files at these paths into the clone through the
// contained write (never through a link, never into .git); paths git
// tracks in the clone and sources that are not regular files are skipped.
void seed_apply_from_project(const std::filesystem::path& project, const std::filesystem::path& clone,
                             const std::vector<std::string>& rels);

// A claimed spare may be stale: another origin, built before the project
// had a commit, or not contained. Such a spare is removed (the caller then
// builds a fresh clone in its place); a usable one is put onto its base and
// given the project's origin, its seeded files the project dropped are
// removed and the project's present ones seeded again. Both sides are read
// as candidate paths (`ignored_paths_collect`: whole ignored folders walked,
// build output left out, a repository of its own one "dir/" entry). The
// caller holds the agent's clone lock.
void spare_config_refresh(const std::filesystem::path& project, const std::filesystem::path& clone, CloneResetMode mode);

enum class WarmingMarker : uint8_t { none, bare, numbered };
// Whether a folder name carries the ".quorrin-warming" marker of a folder
// left half built: at its end, or followed by "-<n>-<n>" and nothing else.
WarmingMarker clone_warming_marker(std::string_view name);

// Thread body: removes a half-built folder already moved aside under a
// ".trash-" name, everything below it, never following a link out of it;
// logs "warming_partial_discarded ok= dur_ms=". A folder that is not there
// is not a removal: ok=false.
void warming_partial_discard(const std::filesystem::path& moved);

// Discards half-built warming folders found in a clone or spare before it
// is handed over (not entering .git, heavy folders or links): each is moved
// aside and deleted on a thread of its own. Fails only when the root itself
// cannot be listed.
std::expected<void, std::string> clone_trash_sweep(const std::filesystem::path& root);

// The suffix of a spare folder's name: ".spare-" and then ASCII letters
// and digits only (the project id); none for any other name.
std::optional<std::string> spare_dir_name_parse(std::string_view name);

}  // namespace quorrin::clone
