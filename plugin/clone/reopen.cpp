/*
 * Moves a clone onto a branch named by the caller and leaves a file in its ".git" to say so. The
 * name is checked before the folder is looked at, and the checkout comes only after the fetch has
 * succeeded. The marker is written last, so it is never created for a checkout that failed, and
 * the later check reads nothing but that file.
 */
#include "plugin/clone/reopen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kit/log.h"
#include "plugin/clone/create.h"
#include "plugin/clone/git.h"
#include "plugin/clone/sync.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;

namespace {

std::string_view reopen_trim(std::string_view s) {
  // A fixed ASCII set, so the result does not depend on the locale. The returned view points into
  // the caller's text; blank input gives an empty view.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The name of an I/O error's kind, as the marker warning reports it.
std::string_view io_kind_name(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EINTR: return "Interrupted";
    default: return "Other";
  }
}

}  // namespace

bool git_ref_name_is_valid(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "HEAD") return false;
  // Git would read a leading "-" as an option rather than a branch.
  if (name.front() == '.' || name.front() == '-' || name.front() == '/') return false;
  if (name.back() == '.' || name.back() == '/') return false;
  if (name.ends_with(".lock")) return false;
  // "/." catches a dot at the start of a later part, as in "a/.b", which the test of the first
  // character cannot see.
  for (std::string_view bad : {"..", "//", "/."})
    if (name.find(bad) != std::string_view::npos) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool clone_reopen_branch(const stdfs::path& clone, const std::optional<std::string>& branch, std::string_view agent_id) {
  if (!branch) return false;
  const std::string name(reopen_trim(*branch));
  if (name.empty() || !git_ref_name_is_valid(name)) return false;
  if (!clone_has_git(clone)) return false;
  if (!clone_git_containment_check(clone, clone)) return false;
  std::optional<std::string> base = origin_default_branch(clone);
  if (!base) {
    // With no default branch known for origin, the branch checked out now stands in as the base. A
    // detached checkout prints "HEAD", which names no branch, so the comparison below is then
    // skipped.
    auto cur = clone_git_run(clone, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (cur && *cur != "HEAD") base = *cur;
  }
  if (base && *base == name) return false;
  if (!clone_fetch(clone, name)) {
    kit::info("clone_reopen_branch").kv("agent", agent_id).kv("outcome", "default").kv("reason", "not-on-origin");
    return false;
  }
  // "-B" creates the local branch or resets an existing one to origin's commit; "-f" drops edits
  // to tracked files but leaves untracked ones, hence the clearing after it.
  if (!clone_git_ok(clone, {"checkout", "-f", "-B", name, "origin/" + name})) {
    kit::warn("clone_reopen_branch").kv("agent", agent_id).kv("outcome", "default").kv("reason", "checkout-failed");
    return false;
  }
  clone_clear_untracked(clone);
  std::error_code ec;
  // Where ".git" is a file there is no folder to hold the marker, and the call still succeeds.
  if (stdfs::is_directory(stdfs::status(clone / ".git", ec))) {
    const stdfs::path marker = clone / ".git" / std::string(kReopenedBranchMarker);
    // Never through a link: an agent could plant one there to have the
    // app truncate a file of its choosing.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      // Saved first, since logging may change errno. The failure is only logged because the branch
      // is already checked out.
      int err = errno;
      kit::warn("clone_reopen_branch").kv("agent", agent_id).text(" marker_write_failed").kv("kind", io_kind_name(err));
    } else {
      ::close(fd);
    }
  }
  kit::info("clone_reopen_branch").kv("agent", agent_id).kv("outcome", "named");
  return true;
}

bool clone_reopened_branch_check(const stdfs::path& clone) {
  std::error_code ec;
  auto st = stdfs::status(clone / ".git" / std::string(kReopenedBranchMarker), ec);
  if (ec || !stdfs::exists(st)) return false;
  return !stdfs::is_directory(st);
}

stdfs::path spare_dir_path(const stdfs::path& base, std::string_view project_name, std::string_view project_id) {
  return base / clone_slug(project_name, project_id, "proj") / (".spare-" + std::string(project_id));
}

}  // namespace quorrin::clone
