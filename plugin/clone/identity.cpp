/*
 * Reads what identifies a folder from statx and git, and uses it to find a folder that was renamed
 * within its parent. project_identity_read lists the siblings of the old path, reads each
 * remaining candidate with folder_identity_read and lets identity_match decide. Values the file
 * system or git can't give stay unset and are left out of the comparison.
 */
#include "plugin/clone/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <vector>

#include "plugin/clone/git.h"
#include "plugin/clone/git_config.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;
namespace vz = quorrin::vuvudazid;

namespace {

std::optional<std::string> root_commit(const stdfs::path& path) {
  std::error_code ec;
  // Only a repository of its own: a folder inside another repository would
  // otherwise borrow that repository's root.
  if (!stdfs::exists(stdfs::status(path / ".git", ec))) return std::nullopt;
  // The same text the identity probe gives (every root, sorted, joined),
  // so a stored identity and a probed one compare.
  return project_root_commits(path);
}

}  // namespace

std::optional<vz::ProjectIdentity> folder_identity_read(const stdfs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0)
    return std::nullopt;
  if (!S_ISDIR(sx.stx_mode)) return std::nullopt;
  vz::ProjectIdentity id;
  id.dev = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  id.ino = sx.stx_ino;
  // The mask tells whether the file system supplied a birth time; without it birth_ns stays unset.
  // 2 s and 5 ns become 2,000,000,005.
  if (sx.stx_mask & STATX_BTIME)
    id.birth_ns = static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000ull + sx.stx_btime.tv_nsec;
  id.root_commit = root_commit(path);
  return id;
}

std::optional<std::string_view> identity_match(const vz::ProjectIdentity& stored, const vz::ProjectIdentity& cand) {
  if (stored.dev != cand.dev || stored.ino != cand.ino) return std::nullopt;
  // A birth time missing on either side is no mismatch; only two that differ rule the candidate
  // out.
  if (stored.birth_ns && cand.birth_ns && *stored.birth_ns != *cand.birth_ns) return std::nullopt;
  if (stored.root_commit && cand.root_commit) {
    if (*stored.root_commit != *cand.root_commit) return std::nullopt;
    return "inode+root-commit";
  }
  return "inode-only";
}

std::optional<IdentityFound> project_identity_read(const stdfs::path& old_path, const vz::ProjectIdentity& stored,
                                                   const std::unordered_set<std::string>& claimed) {
  auto trimmed = old_path.lexically_normal();
  // A closing slash leaves no file name: /p/web/ becomes /p/web here, so that its parent is /p and
  // not the folder itself.
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  auto parent = trimmed.parent_path();
  if (parent.empty() || parent == trimmed) return std::nullopt;
  std::error_code ec;
  std::vector<stdfs::path> entries;
  for (stdfs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  // A listing that breaks off gives no answer, even if some entries were already collected.
  if (ec) return std::nullopt;
  std::ranges::sort(entries);
  for (const auto& e : entries) {
    if (e.filename() == trimmed.filename()) continue;
    if (claimed.contains(e.string())) continue;
    std::error_code sec;
    // The link itself is examined here because folder_identity_read follows links and would accept
    // one that leads to the folder.
    auto st = stdfs::symlink_status(e, sec);
    if (sec || st.type() != stdfs::file_type::directory) continue;
    auto id = folder_identity_read(e);
    if (!id) continue;
    if (auto ev = identity_match(stored, *id)) return IdentityFound{e, std::move(*id), *ev};
  }
  return std::nullopt;
}

}  // namespace quorrin::clone
