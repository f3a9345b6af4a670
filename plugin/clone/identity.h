// A project folder's identity on this PC, so a project can find its folder
// again after it was moved or renamed outside the app: the device and inode
// of the folder, its birth time where the file system keeps one, and the
// repository's root commit when the folder is a repository of its own.
//
// Folder identity (`plugin/clone/identity`): `dev`, `ino` and `birthNs` from
// `statx`, and `rootCommit` (the oldest root of HEAD) when the folder is a
// repository of its own, stored when a project gets a folder (add, relocate;
// a rename keeps it). A missing folder is looked for among its old parent's
// entries, never a link, never another project's folder; device and inode
// must match, and a birth time or root commit both sides carry must match too
// ("inode+root-commit" when the root commit did, else "inode-only").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "plugin/vuvudazid/records.h"

namespace quorrin::clone {

// The identity of the folder at `path` (links followed); none when it
// cannot be examined or is not a folder.
std::optional<vuvudazid::ProjectIdentity> folder_identity_read(const std::filesystem::path& path);

// How a candidate matched: "inode+root-commit" when both sides carry the
// same root commit, else "inode-only"; none when it does not match. The
// device and inode must be equal; a birth time or root commit that both
// sides carry must be equal too, so a reused inode is not taken for the
// folder that had it.
std::optional<std::string_view> identity_match(const vuvudazid::ProjectIdentity& stored,
                                               const vuvudazid::ProjectIdentity& candidate);

struct IdentityFound {
  std::filesystem::path path;
  vuvudazid::ProjectIdentity identity;
  std::string_view evidence;
};

// Looks for the folder that had `stored` beside `old_path`, in its parent
// folder only: the old path itself, claimed paths, entries that are not
// directories and links are passed over; the first match wins (in the
// order of sorted names, so the answer does not depend on the listing).
std::optional<IdentityFound> project_identity_read(const std::filesystem::path& old_path,
                                                   const vuvudazid::ProjectIdentity& stored,
                                                   const std::unordered_set<std::string>& claimed);

}  // namespace quorrin::clone
