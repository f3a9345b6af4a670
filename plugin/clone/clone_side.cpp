/*
 * Works out which files of a clone would be lost with it, by comparing digests three ways: the
 * clone's file, the project's file and the baseline. assess_promote lists the candidates, asks the
 * side for the state of each, drops those equal to the baseline or to the project's copy, and
 * describes the rest. LocalCloneSide answers from the disk through the baseline readers and keeps
 * nothing between calls but the clone's path. Files that cannot be read do not stop the pass; they
 * mark the result incomplete.
 */
#include "plugin/clone/clone_side.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "base/text/utf8.h"
#include "plugin/clone/baseline.h"
#include "plugin/clone/git.h"
#include "plugin/clone/relpaths.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;

// Matches only where a path component begins: "a/.quorrin-x/y" is a marker path, "a/b.quorrin-x"
// is not.
bool app_marker_path(std::string_view rel) {
  return rel.starts_with(".quorrin-") || rel.find("/.quorrin-") != std::string_view::npos;
}

namespace {

std::vector<std::string> without_markers(std::vector<std::string> paths) {
  std::erase_if(paths, [](const std::string& p) { return app_marker_path(p); });
  return paths;
}

// A file read whole as UTF-8 text; unreadable or not UTF-8: empty.
std::string side_read_text(const stdfs::path& p) {
  auto text = read_regular_file(p);
  return text && text::utf8_valid(*text) ? std::move(*text) : std::string();
}

}  // namespace

std::vector<std::string> LocalCloneSide::list_candidates(const std::vector<std::string>& patterns) const {
  return without_markers(clone_candidate_paths(clone_, patterns));
}

std::vector<std::string> LocalCloneSide::list_candidates_checked(const std::vector<std::string>& patterns,
                                                                 bool& incomplete) const {
  incomplete = false;
  // A folder without a repository has no candidates and counts as fully listed, not as a gap.
  if (!clone_has_git(clone_)) return {};
  return without_markers(clone_candidate_paths(clone_, patterns, &incomplete));
}

std::optional<uint64_t> LocalCloneSide::file_digest(const std::string& rel) const {
  auto d = baseline_fingerprint_file(clone_ / rel);
  if (!d) return std::nullopt;
  return *d;
}

uint64_t LocalCloneSide::file_size(const std::string& rel) const {
  struct stat st {};
  if (::stat((clone_ / rel).c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<uint64_t> LocalCloneSide::project_file_digest(const stdfs::path& file) const {
  auto d = baseline_fingerprint_file(file);
  if (!d) return std::nullopt;
  return *d;
}

// Compares the parsed maps, so line order, comments and spacing make no difference. With A=1, B=2
// in the project and A=1, B=3, C=4 in the clone the result is B and C. A side without readable
// text counts as having no keys, so every key of the other is reported.
std::vector<std::string> LocalCloneSide::env_key_changes(const std::string& rel, const stdfs::path& project_file) const {
  auto theirs = env_file_parse(side_read_text(project_file));
  auto mine = env_file_parse(side_read_text(clone_ / rel));
  std::set<std::string> changed;
  for (const auto& [k, v] : theirs)
    if (auto m = mine.find(k); m == mine.end() || m->second != v) changed.insert(k);
  for (const auto& [k, _] : mine)
    if (!theirs.contains(k)) changed.insert(k);
  return {changed.begin(), changed.end()};
}

CloneFileState LocalCloneSide::file_state(const std::string& rel) const {
  const auto p = clone_ / rel;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // Gone, or a link that leads nowhere: no file of the clone's.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {CloneFileState::Kind::Unreadable, 0};
  }
  // Covers the "dir/" entries of nested repositories too, which therefore never become items to
  // copy back.
  if (S_ISDIR(st.st_mode)) return {};
  auto d = baseline_fingerprint_file(p);
  if (d) return {CloneFileState::Kind::Hashed, *d};
  // The file may go between the stat above and the open; that is an absence, not a read failure.
  if (d.error().vanished()) return {};
  return {CloneFileState::Kind::Unreadable, 0};
}

PromoteAssessment assess_promote(const CloneSide& side, const stdfs::path& project,
                                 const vuvudazid::BaselineFingerprint* baseline,
                                 const std::vector<std::string>& patterns) {
  PromoteAssessment out;
  // Without a baseline nothing counts as unchanged, so each file is judged against the project
  // alone.
  auto in_baseline = [&](const std::string& rel, uint64_t digest) {
    if (!baseline) return false;
    auto b = baseline->find(rel);
    return b != baseline->end() && b->second == digest;
  };
  // The listing is made once, before the first pass of the loop, so its reset of the incomplete
  // flag cannot wipe out what the loop sets.
  for (const auto& rel : side.list_candidates_checked(patterns, out.incomplete)) {
    auto state = side.file_state(rel);
    if (state.kind == CloneFileState::Kind::Absent) continue;
    if (state.kind == CloneFileState::Kind::Unreadable) {
      out.incomplete = true;
      continue;
    }
    // Unchanged since the clone was made: nothing of the agent's.
    if (in_baseline(rel, state.digest)) continue;
    const auto in_project = project / rel;
    agents::PromoteItem item;
    item.path = rel;
    struct stat st {};
    if (::stat(in_project.c_str(), &st) != 0) {
      item.kind = agents::ChangeKind::added;
    } else {
      // Say the baseline is d1 and the clone now has d2. A project copy at d1 gives a modified
      // item without collision, one at d3 a collision, and one at d2 no item at all.
      auto theirs = side.project_file_digest(in_project);
      if (theirs && *theirs == state.digest) continue;  // the project has it already
      item.kind = agents::ChangeKind::modified;
      // The project's copy changed since the baseline too (or that cannot
      // be told): copying over it would lose that change.
      item.collision = !(theirs && in_baseline(rel, *theirs));
    }
    // Only the last component is tested, so "conf/.env.local" counts and "x.env" does not. For an
    // added file the project has no text to read, so all the clone's keys are listed.
    auto slash = rel.rfind('/');
    if (std::string_view(rel).substr(slash == std::string::npos ? 0 : slash + 1).starts_with(".env"))
      item.changed_keys = side.env_key_changes(rel, in_project);
    item.size = side.file_size(rel);
    out.entries.push_back(std::move(item));
  }
  return out;
}

}  // namespace quorrin::clone
