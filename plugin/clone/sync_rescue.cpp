/*
 * Turns git's refusal of a checkout into a list of paths and keeps copies of those files. Two
 * readers walk the same text: checkout_conflict_parse collects paths and passes over what it
 * cannot place, while checkout_refusal_unexpected gives no paths but tells whether such lines were
 * there, so a caller needs both answers before acting on the list. project_sync_rescue makes a new
 * folder, copies into it and only then unstages, so the index is untouched until every copy
 * exists. Removing the originals is left to the caller.
 */
#include "plugin/clone/sync_rescue.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/text/utf8.h"
#include "plugin/agents/filters.h"
#include "plugin/clone/git.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;

namespace {

// The five endings of the section headers git writes above a list of paths
// when it refuses a checkout (in the C locale).
bool refusal_header(std::string_view line) {
  // Only the ending is compared because the words before it vary, as in "Your local changes to the
  // following files" and "The following untracked working tree files".
  for (std::string_view end : {"would be overwritten by checkout:", "would be removed by checkout:",
                               "would lose untracked files in them:", "the following entries are not up to date:",
                               "by sparse checkout update:"})
    if (line.ends_with(end)) return true;
  return false;
}

// The entry of an indented list line, or none for another line.
std::optional<std::string_view> refusal_entry(std::string_view line) {
  if (line.starts_with('\t')) return line.substr(1);
  if (line.starts_with("    ")) return line.substr(4);
  return std::nullopt;
}

// Hands over one line at a time without its line end, until the callback returns false. A final
// newline does not produce an extra empty line.
template <typename F>
void refusal_lines(std::string_view text, F&& each) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!each(line)) return;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
}

// True for an empty string too, which is how an empty line closes a list.
bool blank(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; });
}

uint64_t rescue_stamp() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0, so the folder name never starts with a minus sign.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// One entry into the rescue folder: a file's content (links followed), a
// folder with what it holds, a link whose target is no file as the link.
bool rescue_copy(const stdfs::path& src, const stdfs::path& dst) {
  std::error_code ec;
  if (!dst.has_parent_path()) return false;
  stdfs::create_directories(dst.parent_path(), ec);
  if (ec) return false;
  // Read without following links, so a link to a folder is not taken for a folder and walked.
  auto own = stdfs::symlink_status(src, ec);
  if (ec) return false;
  if (stdfs::is_directory(own)) {
    stdfs::copy(src, dst, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks, ec);
    return !ec;
  }
  // copy_file needs a regular file at the end of the link. A dangling link, or one to a folder,
  // has none, so the link itself is kept.
  if (stdfs::is_symlink(own) && !stdfs::is_regular_file(stdfs::status(src, ec))) {
    stdfs::copy_symlink(src, dst, ec);
    return !ec;
  }
  stdfs::copy_file(src, dst, stdfs::copy_options::overwrite_existing, ec);
  return !ec;
}

}  // namespace

std::vector<std::string> checkout_conflict_parse(std::string_view text) {
  std::vector<std::string> out;
  bool in_list = false;
  refusal_lines(text, [&](std::string_view line) {
    if (refusal_header(line)) {
      in_list = true;
    } else if (auto entry = in_list ? refusal_entry(line) : std::nullopt) {
      if (!entry->empty() && std::ranges::find(out, *entry) == out.end()) out.emplace_back(*entry);
    } else {
      // A later indented line is then ignored until the next header; checkout_refusal_unexpected
      // reports that same line as out of place.
      in_list = false;
    }
    return true;
  });
  return out;
}

bool checkout_refusal_unexpected(std::string_view text) {
  bool in_list = false, unexpected = false;
  refusal_lines(text, [&](std::string_view line) {
    if (refusal_header(line)) {
      in_list = true;
    } else if (refusal_entry(line)) {
      if (!in_list) unexpected = true;
    } else if (in_list) {
      if (blank(line)) {
        in_list = false;
      } else {
        bool known = false;
        for (std::string_view p : {"Please ", "Aborting", "error: ", "warning: ", "hint: "}) known |= line.starts_with(p);
        // "fatal: odd" straight after a list is unexpected, since the list may have been misread.
        // The same words with no list open pass, because no path depends on them.
        if (!known) unexpected = true;
        in_list = false;
      }
    }
    return !unexpected;
  });
  return unexpected;
}

SyncRescueOutcome project_sync_rescue(const stdfs::path& project, const std::vector<std::string>& paths) {
  const uint64_t stamp = rescue_stamp();
  stdfs::path git_dir = project / ".git";
  // In a linked worktree ".git" is a file, so git is asked for the real directory.
  if (auto d = clone_git_run(project, {"rev-parse", "--absolute-git-dir"})) git_dir = *d;
  const stdfs::path root = git_dir / "quorrin-sync-rescue";
  std::error_code ec;
  stdfs::create_directories(root, ec);
  std::optional<stdfs::path> folder;
  for (int n = 0; n <= 63 && !folder; ++n) {
    stdfs::path candidate = root / (std::to_string(stamp) + (n ? "-" + std::to_string(n) : std::string()));
    // One level only, and never a folder that is there already: two rescues
    // in one second get different folders.
    ec.clear();
    // create_directory returns false without an error when the folder exists, so true means this
    // call made it. The names tried are the stamp, then "-1" to "-63".
    if (stdfs::create_directory(candidate, ec) && !ec) folder = candidate;
  }
  SyncRescueOutcome out;
  if (!folder) {
    out.kind = SyncRescueOutcome::Kind::Failed;
    out.dir = text::utf8_lossy(root.native());
    return out;
  }
  out.dir = text::utf8_lossy(folder->native());
  std::vector<std::string> sorted = paths;
  std::ranges::sort(sorted);
  for (const auto& rel : sorted) {
    ec.clear();
    // A path that is gone needs no copy but is still unstaged below.
    if (!stdfs::exists(stdfs::symlink_status(project / rel, ec))) continue;
    if (!agents::relpath_is_safe(rel) || !rescue_copy(project / rel, *folder / rel)) {
      out.kind = SyncRescueOutcome::Kind::Failed;
      return out;
    }
    out.paths.push_back(rel);
  }
  // Covers every given path, copied or not. The list must not be empty: a reset without a pathspec
  // unstages everything. project_sync returns before the rescue when it has no paths.
  std::vector<std::string> args{"reset", "-q", "--"};
  for (const auto& rel : paths) args.push_back(":(literal)" + rel);
  if (!clone_git_ok(project, args)) {
    out.kind = SyncRescueOutcome::Kind::Failed;
    return out;
  }
  out.kind = out.paths.empty() ? SyncRescueOutcome::Kind::NothingRescued : SyncRescueOutcome::Kind::Rescued;
  // The empty stamp folder stays on disk; only its name is withheld from the result.
  if (out.kind == SyncRescueOutcome::Kind::NothingRescued) out.dir.clear();
  return out;
}

}  // namespace quorrin::clone
