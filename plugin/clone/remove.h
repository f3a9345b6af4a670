// Removing clone folders on this PC. A clone is a large tree and a held
// file can make its deletion fail half-way, so the folder is first renamed
// to a ".trash-" sibling (its path is free at once) and the sibling is then
// deleted with retries. Trash left by an earlier attempt, of this process
// or another, is swept on the way.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::clone {

// The folder name a sibling work name was made for: `prefix` + base + "-"
// + pid + "-" + counter gives base; anything else gives none.
std::optional<std::string> sibling_name_base(std::string_view name, std::string_view prefix);

// Deletes a tree, not following links, in up to three attempts (waiting
// 0, 200 and 1000 ms before them); a tree already gone is deleted. Each
// failed attempt logs "clone.remove_retry". The error of the last attempt.
std::expected<void, std::string> remove_dir_retry(const std::filesystem::path& path);

// Removes the clone folder (rename to trash, then delete) and the trash
// siblings of its name. A path that does not exist is a success. Errors:
// "remove trashed clone dir <trash>: <cause>", "remove clone dir <path>:
// <cause>".
std::expected<void, std::string> clone_remove_dir(const std::filesystem::path& path);

// Removes the folder when it is empty or holds only a ".DS_Store".
void clone_dir_remove_if_empty(const std::filesystem::path& dir);

// Removes a clone group folder left empty (a lone ".DS_Store" file is
// deleted with it). Error "remove clone parent dir <path>: <cause>" when
// anything else is in it; a folder that is not there is a success.
std::expected<void, std::string> clone_parent_remove_if_empty(const std::filesystem::path& dir);

// For tests: makes the rename step fail, as on a file system that refuses it.
void clone_remove_rename_fail_for_tests(bool on);

}  // namespace quorrin::clone
