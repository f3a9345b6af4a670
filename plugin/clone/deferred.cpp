/*
 * Finds node_modules folders worth copying into a clone and later copies in those it lacks. The
 * list comes from a disk walk of the project and from git's ignored entries in sibling clones,
 * with the project winning a shared relpath. The restore takes such a list, fills a staging folder
 * under the clone's ".git" for each entry, then renames it into place. A process-wide set of clone
 * paths keeps two restores of one clone apart. The clone may vanish at any moment, so its
 * existence is tested again before each costly or visible step.
 */
#include "plugin/clone/deferred.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "base/text/utf8.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/agents/agent_new.h"
#include "plugin/agents/filters.h"
#include "plugin/clone/contained.h"
#include "plugin/clone/create.h"
#include "plugin/clone/git.h"
#include "plugin/clone/relpaths.h"
#include "plugin/transport/transport.h"
#include "base/text/digits.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// node_modules is let through here even if it counts as heavy, because the walk has to see it to
// record it.
bool walk_excluded(std::string_view name) {
  return name == ".git" || (name != "node_modules" && is_heavy_dir_name(name));
}

void node_modules_walk(const stdfs::path& root, const stdfs::path& folder, std::vector<std::string>& out) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    // The type is read without following links, so a linked folder is neither listed nor entered
    // and a link cycle cannot trap the recursion.
    if (!stdfs::is_directory(it->symlink_status(ec)) || ec) continue;
    std::string name = it->path().filename().string();
    if (walk_excluded(name)) continue;
    if (name == "node_modules") {
      out.push_back(it->path().lexically_relative(root).generic_string());
      // Not entered: packages nested in a node_modules folder come along with the copy of the
      // outer one.
      continue;
    }
    node_modules_walk(root, it->path(), out);
  }
}

// The sibling's ignored node_modules folders, as git printed them.
std::vector<std::string> git_ignored_node_modules(const stdfs::path& sibling) {
  // A failing git gives an empty list, so that sibling merely contributes nothing.
  std::vector<std::string> out;
  auto text = clone_git_stdout(sibling, {"status", "--porcelain", "--ignored"});
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("!! ")) continue;
    std::string path = line.substr(3);
    // Git puts unusual names in quotes with escapes; they are not decoded here, so the text would
    // not be a usable path.
    if (path.starts_with("\"")) {
      kit::warn("base").text(" seed: skipping quoted ignored path in " + sibling.string());
      continue;
    }
    // Git ends a folder with "/", so a plain file or a link named node_modules drops out here. For
    // "web/node_modules/" the body is "web/node_modules" and its last part passes the test below.
    if (!path.ends_with("/")) continue;
    std::string_view body(path.data(), path.size() - 1);
    auto slash = body.rfind('/');
    if (body.substr(slash == std::string_view::npos ? 0 : slash + 1) != "node_modules") continue;
    out.push_back(path);
  }
  return out;
}

// Without its trailing "/", when no part is build output and it is new.
std::optional<std::string> deferred_dir_filter(const std::string& entry, const std::unordered_set<std::string>& seen) {
  std::string rel = entry;
  if (rel.ends_with("/")) rel.pop_back();
  if (rel.empty()) return std::nullopt;
  std::string_view last;
  // Each part is tested, not just the last: a node_modules folder inside build output belongs to
  // that output. At the final part, start becomes size + 1 and the loop ends.
  for (size_t start = 0; start <= rel.size();) {
    auto end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string_view part(rel.data() + start, end - start);
    if (part != ".git" && part != "node_modules" && is_heavy_dir_name(part)) return std::nullopt;
    last = part;
    start = end + 1;
  }
  if (agents::is_os_junk(last)) return std::nullopt;
  if (seen.contains(rel)) return std::nullopt;
  return rel;
}

// The clones being restored now, by normalised path; `mu` guards `dests` and is held just for the
// insert and the erase, not during copying.
struct RestoreInflight {
  std::mutex mu;
  std::unordered_set<std::string> dests;
};
RestoreInflight& restore_inflight() {
  static RestoreInflight r;
  return r;
}

// Process-wide: the staging names it makes differ for every caller of the process.
std::atomic<uint32_t> g_staging_counter{0};

// A dangling link counts as existing, since the link itself occupies the name.
bool exists_nofollow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

// Ten characters are enough for the largest 32-bit value, 4294967295; a single leading "+" is
// accepted and not counted.
bool u32_piece(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  return t.size() <= 10 && text::digits_value(t, UINT32_MAX);
}

// "base-<pid>-<n>": the base and the pid, or none.
struct StagingName {
  std::string base;
  pid_t pid = 0;
};
// Split from the right, so the base may hold dashes itself: "my-dir-4321-0" gives base "my-dir"
// and pid 4321. A name with fewer than two dashes, or with non-numeric ends, is not a staging
// folder and is left alone by the cleanup.
std::optional<StagingName> staging_base(const std::string& name) {
  auto d2 = name.rfind('-');
  if (d2 == std::string::npos || d2 == 0) return std::nullopt;
  auto d1 = name.rfind('-', d2 - 1);
  if (d1 == std::string::npos || d1 == 0) return std::nullopt;
  if (!u32_piece(std::string_view(name).substr(d1 + 1, d2 - d1 - 1)) || !u32_piece(std::string_view(name).substr(d2 + 1)))
    return std::nullopt;
  std::string_view pid = std::string_view(name).substr(d1 + 1, d2 - d1 - 1);
  if (pid.front() == '+') pid.remove_prefix(1);
  return StagingName{name.substr(0, d1), static_cast<pid_t>(std::stoull(std::string(pid)))};
}

// Whether the process that made a staging folder still runs: then its copy
// may be under way and the folder is not ours to take. This process's own
// folders are stale, since one restore per clone runs here at a time.
bool staging_maker_alive(pid_t pid) {
  // A pid above the range of pid_t turns negative in the cast and ends here; kill() would take
  // zero or a negative number as a process group.
  if (pid <= 0 || pid == ::getpid()) return false;
  // Signal 0 delivers nothing and just tests for the process. EPERM means that it exists but
  // belongs to another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The parent relpath of a relpath ("" for a top-level name).
std::string parent_part(const std::string& rel) {
  auto s = rel.rfind('/');
  return s == std::string::npos ? std::string() : rel.substr(0, s);
}

std::string last_part(const std::string& rel) {
  std::string r = rel;
  while (!r.empty() && r.back() == '/') r.pop_back();
  auto s = r.rfind('/');
  return s == std::string::npos ? r : r.substr(s + 1);
}

// How one folder ended. Failed lets the restore go on with the next folder, while DestGone stops
// it altogether.
enum class FolderResult { Published, Failed, DestGone };

}  // namespace

std::vector<DeferredDir> seed_ignored_list(const stdfs::path& project, const std::vector<stdfs::path>& siblings) {
  std::vector<DeferredDir> out;
  std::unordered_set<std::string> seen;
  std::vector<std::string> found;
  // The project goes first, so its folders claim their relpaths in `seen`. With node_modules in
  // the project, a sibling listing "node_modules/" and "web/node_modules/" adds just the second.
  node_modules_walk(project, project, found);
  for (const auto& rel : found) {
    if (!text::utf8_valid(rel) || !agents::relpath_is_safe(rel)) continue;
    if (seen.insert(rel).second) out.push_back({rel, project});
  }
  for (const auto& sib : siblings) {
    if (!clone_has_git(sib)) continue;
    for (const auto& entry : git_ignored_node_modules(sib)) {
      auto rel = deferred_dir_filter(entry, seen);
      if (!rel || !agents::relpath_is_safe(*rel)) continue;
      if (seen.insert(*rel).second) out.push_back({*rel, sib});
    }
  }
  return out;
}

// Complete means that each listed folder is now in the clone. Otherwise one real failure makes the
// answer Failed, even if other folders were copied; a missing source or a vanished clone alone
// gives Incomplete.
RestoreOutcome clone_deferred_restore(const stdfs::path& clone, const std::vector<DeferredDir>& dirs,
                                      std::mutex* publish_lock, const std::function<bool()>& hold) {
  if (!exists_nofollow(clone)) return RestoreOutcome::Incomplete;
  if (dirs.empty()) return RestoreOutcome::Complete;
  auto& inflight = restore_inflight();
  // Spellings such as "a/./b" and "a/b" share a key; links are not resolved.
  const std::string key = clone.lexically_normal().string();
  {
    std::lock_guard lk(inflight.mu);
    if (!inflight.dests.insert(key).second) return RestoreOutcome::Incomplete;
  }
  // Frees the clone's key on every way out below. It is set up after the insert succeeded, so a
  // refused second caller cannot erase the key of the restore that is running.
  struct Release {
    RestoreInflight& r;
    std::string key;
    ~Release() {
      std::lock_guard lk(r.mu);
      r.dests.erase(key);
    }
  } release{inflight, key};

  const auto restore_root = clone / ".git" / "quorrin-restore";
  std::error_code ec;
  // Only the staging folders are made, inside the clone's own git folder:
  // a clone its removal moved aside meanwhile is never made again at its
  // path, nor a git folder where there is none.
  stdfs::create_directory(restore_root, ec);
  // An existing folder is no error. A clone whose ".git" is missing or is a plain file ends here.
  if (ec) {
    kit::warn("deferred_restore").text(" staging root create failed dst=" + clone.string() + " err=" + ec.message());
    return RestoreOutcome::Incomplete;
  }
  // The cleanup is limited to bases this call would make itself; other entries in the staging root
  // stay.
  std::unordered_set<std::string> names;
  for (const auto& d : dirs) names.insert(last_part(d.relpath));
  {
    // Staging folders a crashed restore left behind; one whose maker still
    // runs (another app process restoring the same clone) stays.
    std::vector<stdfs::path> stale;
    // Gathered first and removed afterwards, so the folder does not change under the iterator.
    for (stdfs::directory_iterator it(restore_root, ec), end; !ec && it != end; it.increment(ec)) {
      auto st = staging_base(it->path().filename().string());
      if (st && names.contains(st->base) && !staging_maker_alive(st->pid)) stale.push_back(it->path());
    }
    for (const auto& p : stale) stdfs::remove_all(p, ec);
  }
  const auto started = std::chrono::steady_clock::now();
  bool all_present = true, any_failure = false;
  std::vector<std::string> restored;
  // Leaves `any_failure` alone: a clone deleted during the restore is not a failure by itself.
  auto aborted = [&] {
    kit::info("deferred_restore_aborted").kv("dst", clone.string()).text(" reason=dest-gone");
    all_present = false;
  };
  for (const auto& d : dirs) {
    if (!exists_nofollow(clone)) {
      aborted();
      break;
    }
    if (!agents::relpath_is_safe(d.relpath)) {
      kit::warn("deferred_restore").text(": refusing unsafe relpath");
      any_failure = true;
      all_present = false;
      continue;
    }
    const auto target = clone / d.relpath;
    // The folders on the way are walked without following links: a tracked
    // link there would put the restored folder outside the clone.
    if (auto on_way = contained_open_dir(clone, parent_part(d.relpath), false)) {
      ::close(*on_way);
    } else if (on_way.error().kind == ContainedWriteKind::SymlinkEscape) {
      // Other errors fall through on purpose: a parent that does not exist yet is made when the
      // folder is published.
      kit::warn("deferred_restore").text(": refusing a link on the way dir=" + d.relpath + " reason=symlinkEscape");
      kit::warn("deferred_restore_failed").kv("dst", clone.string()).kv("dir", d.relpath);
      any_failure = true;
      all_present = false;
      continue;
    }
    // Whatever holds the name counts as present, even a file or a dangling link, and is not
    // replaced.
    if (exists_nofollow(target)) continue;
    const auto src = d.source / d.relpath;
    if (!stdfs::is_directory(src, ec)) {
      all_present = false;
      continue;
    }
    // The form must stay the one staging_base() reads, or leftovers are no longer found. The
    // counter separates equal leaf names: "web/node_modules" and "api/node_modules" may become
    // "node_modules-4321-0" and "node_modules-4321-1".
    auto staging = restore_root / (last_part(d.relpath) + "-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(g_staging_counter.fetch_add(1)));
    FolderResult result = FolderResult::Published;
    auto drop_staging = [&] {
      std::error_code rec;
      stdfs::remove_all(staging, rec);
    };
    // Makes one level only, so a clone that has been moved away makes this fail instead of being
    // created anew.
    stdfs::create_directory(staging, ec);
    if (ec) {
      if (!exists_nofollow(clone)) result = FolderResult::DestGone;
      else {
        kit::warn("deferred_restore").text(" staging create failed: " + ec.message());
        result = FolderResult::Failed;
      }
    }
    if (result == FolderResult::Published) {
      std::error_code pec;
      // The top folder is made here and not by cp, so its mode is carried over by hand. Errors go
      // to `pec` and are ignored.
      stdfs::permissions(staging, stdfs::status(src, pec).permissions(), pec);
      // Copying entry by entry gives a point between copies to notice a deleted clone or to wait
      // for `hold`.
      std::vector<stdfs::path> entries;
      stdfs::directory_iterator it(src, ec), end;
      for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
      if (ec) {
        kit::warn("deferred_restore").text(" read src failed: " + ec.message());
        drop_staging();
        result = FolderResult::Failed;
      }
      for (size_t i = 0; result == FolderResult::Published && i < entries.size(); ++i) {
        if (!exists_nofollow(clone)) {
          drop_staging();
          result = FolderResult::DestGone;
          break;
        }
        // At most 200 waits of 150 ms, so 30 s for each entry; after that the copy goes ahead even
        // if `hold` still says yes.
        for (int waits = 0; hold && waits < 200 && hold(); ++waits) std::this_thread::sleep_for(150ms);
        // "-P" copies links as links; following them could pull in trees from outside the source.
        auto r = clone_cp_run({"-R", "-P"}, entries[i], staging / entries[i].filename());
        if (!r) {
          drop_staging();
          // cp also fails when the clone is deleted under it, so the clone is looked for before
          // blaming the copy.
          if (!exists_nofollow(clone)) {
            result = FolderResult::DestGone;
          } else {
            const std::string& why = r.error();
            kit::warn("deferred_restore").text(" cp failed: " + why);
            result = FolderResult::Failed;
          }
        }
      }
    }
    if (result == FolderResult::Published) {
      std::unique_lock<std::mutex> lk;
      // Taken after the long copy, so others wait for the rename alone. The clone is tested again
      // because waiting for the lock may take a while.
      if (publish_lock) lk = std::unique_lock(*publish_lock);
      if (!exists_nofollow(clone)) {
        drop_staging();
        result = FolderResult::DestGone;
      } else {
        // The parents are made and opened one by one without following a
        // link; the rename lands in the folder the walk holds.
        auto parent = contained_open_dir(clone, parent_part(d.relpath), true);
        if (!parent) {
          kit::warn("deferred_restore").text(" publish parent create failed: " + parent.error().text());
          result = exists_nofollow(clone) ? FolderResult::Failed : FolderResult::DestGone;
          drop_staging();
        } else {
          const std::string leaf = last_part(d.relpath);
          // A rename does not replace a folder that has content, so a node_modules filled
          // meanwhile by someone else survives.
          int rc = ::renameat(AT_FDCWD, staging.c_str(), *parent, leaf.c_str());
          // Saved at once, because fstatat() and close() may overwrite errno.
          int err = errno;
          struct stat st{};
          const bool there = ::fstatat(*parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
          ::close(*parent);
          // If the name is taken despite the failed rename, the folder was put there by another
          // hand: the staging copy is dropped and the result stays Published.
          if (rc != 0) {
            if (!there) kit::warn("deferred_restore").text(" publish rename failed: " + std::error_code(err, std::generic_category()).message());
            drop_staging();
            if (!there) result = FolderResult::Failed;
          }
        }
      }
    }
    if (result == FolderResult::Published) {
      // Used for the log line only, and holds leaf names, so two folders in different parents both
      // read "node_modules".
      restored.push_back(last_part(d.relpath));
    } else if (result == FolderResult::Failed) {
      kit::warn("deferred_restore_failed").kv("dst", clone.string()).kv("dir", d.relpath);
      any_failure = true;
      all_present = false;
    } else {
      aborted();
      break;
    }
  }
  if (!restored.empty()) {
    std::string list;
    for (const auto& n : restored) list += (list.empty() ? "" : ",") + n;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    kit::info("deferred_restore").kv("dst", clone.string()).text(" dirs=[" + list + "]").kv("dur_ms",
                                                                                              static_cast<uint64_t>(ms.count()));
  }
  // Removes the root only when empty, so the staging folder of another running process keeps it in
  // place.
  stdfs::remove(restore_root, ec);
  if (all_present) return RestoreOutcome::Complete;
  return any_failure ? RestoreOutcome::Failed : RestoreOutcome::Incomplete;
}

}  // namespace quorrin::clone
