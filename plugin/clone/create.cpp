/*
 * Makes a working copy of a project folder for an agent and keeps it in step with the project's
 * origin. A new clone is copied under a staging name, given a git dir of its own, reset onto the
 * base branch, and renamed to its final name last. The order matters: a copied `.git` can still
 * lead git back to the project's repository, so isolation comes before the forced checkout and the
 * clean, and the reset refuses a clone whose git paths resolve outside it. Copy and containment
 * failures are returned as errors; failed fetches and checkouts are logged and leave the clone as
 * it was. Later fetches share a time stamp inside `.git`, written after a successful fetch of the
 * base branch and read to skip one that would come too soon.
 */
#include "plugin/clone/create.h"
#include "plugin/clone/staging_maker.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "base/fs/fs.h"
#include "base/text/utf8.h"
#include "base/text/digits.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/clone/git.h"
#include "plugin/clone/presets.h"
#include "plugin/clone/relpaths.h"
#include "plugin/clone/remove.h"
#include "plugin/clone/reopen.h"
#include "plugin/clone/sync.h"
#include "plugin/transport/transport.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The age in seconds below which a fetch stamp counts as fresh: at 89 the fetch is skipped, at 90
// it is due.
constexpr int64_t kFetchFreshSecs = 90;

// Line ends are cut from the back only; at the front just spaces and tabs go, so a leading newline
// stays.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Nothing when the file cannot be opened; an empty file gives an empty string, which callers tell
// apart from a missing one.
std::optional<std::string> read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows links, so a dangling link counts as missing, and an error while looking is answered as
// false.
bool exists_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

// Compares whole components, not characters: "/a/bc" is not inside "/a/b", while "/a/b" is inside
// itself. It never touches the disk, so links and ".." are not resolved here; where containment is
// being decided, both paths must be canonical first.
bool inside(const stdfs::path& child, const stdfs::path& root) {
  auto c = child.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;
    if (c == child.end() || *c != *r) return false;
  }
  return true;
}

// The path relative to the base when the base leads it, else the whole
// path; invalid sequences replaced, for log lines.
std::string path_relative_text(const stdfs::path& p, const stdfs::path& base) {
  if (inside(p, base)) return text::utf8_lossy(p.lexically_relative(base).string());
  return text::utf8_lossy(p.string());
}

// Best effort: a missing path is fine and errors are dropped. A link is removed as a link, and
// what it points to stays.
void clone_remove_path(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

// Asks about the entry itself, so a link to a folder is not a folder here. The tree walks rely on
// that to stay inside the tree and not to loop through links.
bool is_real_dir(const stdfs::directory_entry& e) {
  std::error_code ec;
  return stdfs::is_directory(e.symlink_status(ec)) && !ec;
}

// Notes every folder below which a heavy folder lies; whether one does.
bool heavy_ancestors_collect(const stdfs::path& folder, std::set<stdfs::path>& set) {
  // An unreadable folder reports no heavy folder below it, so it is left to a plain cp run, which
  // then meets the error itself.
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return false;
  bool found = false;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_real_dir(*it)) continue;
    // A git dir is copied whole: a branch named "target/x" is a folder
    // "target" among its refs, not build output, and leaving it out would
    // lose the branch.
    if (it->path().filename() == ".git") continue;
    // A heavy folder is not entered and is not noted itself, only the folders above it. The loop
    // goes on after a hit because the siblings must note their own folders too. With a/b/target as
    // the only heavy folder, the set ends up holding a/b, a and the starting folder.
    if (is_heavy_dir_name(it->path().filename().string())) found = true;
    else if (heavy_ancestors_collect(it->path(), set)) found = true;
  }
  // Stored in normal form because the copy looks its folders up in the same form; another spelling
  // of the same path would not be found.
  if (found) set.insert(folder.lexically_normal());
  return found;
}

// The tree without its heavy folders: those are restored later from the
// project (or a sibling clone) once the clone can be used. Only the folders
// that lead to a heavy one are walked; every other entry is one cp run.
std::expected<void, std::string> clone_copy_selective(const stdfs::path& source, const stdfs::path& dest,
                                                      const std::vector<std::string>& flags,
                                                      const std::set<stdfs::path>& set) {
  std::error_code ec;
  stdfs::create_directories(dest, ec);
  if (ec) return std::unexpected("create " + dest.string() + ": " + ec.message());
  // The folder is made here and not by cp, so it has to be given the source's permission bits by
  // hand. The next line sets `ec` anew, so a failure here does not stop the copy.
  stdfs::permissions(dest, stdfs::status(source, ec).permissions(), ec);
  stdfs::directory_iterator it(source, ec), end;
  if (ec) return std::unexpected("list " + source.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("list " + source.string() + ": " + ec.message());
    const auto& from = it->path();
    auto to = dest / from.filename();
    if (is_real_dir(*it)) {
      // Only real folders are left out: a link with a heavy name falls through to cp and is copied
      // as a link.
      if (is_heavy_dir_name(from.filename().string())) continue;
      // A folder in the set has a heavy one somewhere below and must be taken apart entry by
      // entry. Any other folder goes to cp whole, which keeps the number of cp runs low.
      if (set.contains(from.lexically_normal())) {
        if (auto r = clone_copy_selective(from, to, flags, set); !r) return r;
        continue;
      }
    }
    if (auto r = clone_cp_run(flags, from, to); !r) return r;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this line a listing that broke off half-way would pass for a
  // complete copy.
  if (ec) return std::unexpected("list " + source.string() + ": " + ec.message());
  return {};
}

std::expected<void, std::string> clone_copy(const stdfs::path& project, const stdfs::path& dest) {
  auto started = std::chrono::steady_clock::now();
  // cp copies a link named on its command line as the link: a project
  // folder reached through one is copied from where it leads, or the clone
  // would be the project itself and its reset would discard the project's
  // work.
  std::error_code ec;
  stdfs::path source = project;
  if (stdfs::is_symlink(project, ec))
    if (auto resolved = stdfs::canonical(project, ec); !ec) source = resolved;
  std::set<stdfs::path> heavy;
  (void)heavy_ancestors_collect(source, heavy);
  // The scan notes the starting folder whenever anything heavy lies below it, so this one lookup
  // tells whether the tree needs the selective copy or a single cp run will do.
  const bool selective = heavy.contains(source.lexically_normal());
  auto r = selective ? clone_copy_selective(source, dest, {"-R", "-P"}, heavy) : clone_cp_run({"-R"}, source, dest);
  if (!r) return r;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  kit::info("clone_copy").kv("dst", dest.string()).kv("method", selective ? "cp-selective" : "cp").kv("cow", "copy")
      .kv("dur_ms", static_cast<uint64_t>(ms.count()));
  return {};
}

// `git config --file <file> <a> <b>` in the repository: its standard output,
// untrimmed and possibly empty, when git exits 0; otherwise nothing.
std::optional<std::string> git_config_file(const stdfs::path& repo, const stdfs::path& file, const std::string& a,
                                           const std::string& b) {
  // The work tree is named on the command line, where it outranks `core.worktree`, the setting
  // these calls read and remove. A copied value that leads elsewhere therefore does not steer the
  // git that is meant to clear it.
  auto out = clone_git_stdout(repo, {"--work-tree", repo.string(), "config", "--file", file.string(), a, b});
  if (!out) return std::nullopt;
  return text::utf8_lossy(*out);
}

// The common git dir a linked worktree's git dir names in "commondir",
// resolved; nothing when there is none or it does not resolve.
std::optional<stdfs::path> git_common_dir(const stdfs::path& gitdir) {
  // The file may hold a path relative to the git dir itself: "../.." read in /p/.git/worktrees/x
  // resolves to /p/.git.
  auto c = read_text(gitdir / "commondir");
  if (!c) return std::nullopt;
  auto t = trimmed(*c);
  if (t.empty()) return std::nullopt;
  stdfs::path cd(t);
  std::error_code ec;
  auto resolved = stdfs::canonical(cd.is_absolute() ? cd : gitdir / cd, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Removes a copied `core.worktree` of the repository `clone` (git dir
// `gitdir`) that points outside `root`; whether one was removed.
std::expected<bool, std::string> repo_drop_outside_core_worktree(const stdfs::path& clone, const stdfs::path& gitdir,
                                                            const stdfs::path& root) {
  bool removed = false;
  // Git reads `core.worktree` from either file, the second when per-worktree configuration is on,
  // so both are checked.
  for (const char* name : {"config", "config.worktree"}) {
    auto file = gitdir / name;
    auto text = read_text(file);
    if (!text) continue;
    // Git's key names ignore case, so the text is lowered before the search. A file without the
    // word anywhere cannot hold the setting, which spares a git run.
    std::string low = *text;
    for (auto& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (low.find("worktree") == std::string::npos) continue;
    auto values = git_config_file(clone, file, "--get-all", "core.worktree");
    if (!values) continue;
    std::istringstream lines(*values);
    for (std::string line; std::getline(lines, line);) {
      line = trimmed(line);
      if (line.empty()) continue;
      stdfs::path v(line);
      std::error_code ec;
      // Git takes a relative value from the git dir, not from the working folder. A value that
      // does not resolve counts as outside and is removed too.
      auto canon = stdfs::canonical(v.is_absolute() ? v : gitdir / v, ec);
      if (!ec && inside(canon, root)) continue;
      // This removes every value of the key in the file, those that point inside included, so one
      // outside value is enough to act on and the loop ends after it.
      if (!git_config_file(clone, file, "--unset-all", "core.worktree"))
        return std::unexpected("clone repo " + clone.string() + ": could not remove the copied `core.worktree` from " +
                               file.string());
      removed = true;
      break;
    }
  }
  return removed;
}

// The same for a clone's own `.git` folder, contained in the clone.
std::expected<bool, std::string> clone_drop_core_worktree(const stdfs::path& clone) {
  // The root is made canonical because the values are compared with it in canonical form; a clone
  // reached through a link would otherwise look like a different place.
  std::error_code ec;
  auto canon_clone = stdfs::canonical(clone, ec);
  if (ec) return std::unexpected("canonicalize clone " + clone.string() + ": " + ec.message());
  return repo_drop_outside_core_worktree(clone, clone / ".git", canon_clone);
}

}  // namespace

// The project's linked worktrees that lie inside its folder, relative.
std::vector<stdfs::path> source_worktrees_inside(const stdfs::path& project) {
  // Any failure gives an empty or shorter list, never an error, so a project without git simply
  // has no worktrees to report.
  std::vector<stdfs::path> out;
  std::error_code ec;
  auto root = stdfs::canonical(project, ec);
  if (ec) return out;
  auto list = clone_git_run(project, {"worktree", "list", "--porcelain"});
  if (!list) return out;
  std::istringstream lines(*list);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("worktree ")) continue;
    // The path follows the nine characters of "worktree ". An entry whose folder is gone does not
    // resolve and is passed over.
    auto p = stdfs::canonical(line.substr(9), ec);
    if (ec || !inside(p, root)) continue;
    auto rel = p.lexically_relative(root);
    // The list also names the project's main worktree, which comes out as "." and must not be
    // returned: a caller that removes the listed folders from a clone would remove the whole
    // clone.
    if (!rel.empty() && rel != ".") out.push_back(rel);
  }
  return out;
}

namespace {

// The list comes from the project, because isolation has already dropped the registrations from
// the clone. A copied worktree's `.git` file would normally still name the project's git dir, so
// git run in that folder would act on the project.
void clone_drop_source_worktree(const stdfs::path& project, const stdfs::path& clone) {
  for (const auto& rel : source_worktrees_inside(project)) {
    std::error_code ec;
    auto st = stdfs::symlink_status(clone / rel / ".git", ec);
    // Only a folder that still has a pointer file is removed; one with a `.git` folder, or with
    // none, is kept.
    if (ec || !stdfs::is_regular_file(st)) continue;
    clone_remove_path(clone / rel);
    kit::info("clone_dropped_source_worktree").kv("clone", clone.string()).kv("worktree", rel.string());
  }
}

// Origin's default branch wins; without one, the branch checked out now is taken. For a detached
// HEAD git prints the word "HEAD", which is no branch name and gives nothing.
std::optional<std::string> base_branch(const stdfs::path& clone) {
  if (auto b = origin_default_branch(clone)) return b;
  auto cur = clone_git_run(clone, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (cur && *cur != "HEAD") return cur;
  return std::nullopt;
}

// Only a repository whose `.git` is a folder has a stamp. With a pointer file there is no place
// for one, so its age is unknown and a fetch is always due.
std::optional<stdfs::path> clone_fetch_stamp_path(const stdfs::path& repo) {
  std::error_code ec;
  if (!stdfs::is_directory(repo / ".git", ec)) return std::nullopt;
  return repo / ".git" / "quorrin-last-fetch";
}

void clone_fetch_stamp_write(const stdfs::path& repo) {
  auto stamp = clone_fetch_stamp_path(repo);
  if (!stamp) return;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now < 0) return;
  // Replaced whole: a write that fails half-way keeps the previous stamp.
  fs::AtomicWriteOptions w;
  w.mode = 0644;
  // The stamp is not forced to disk, since losing it costs no more than one extra fetch.
  w.sync = false;
  (void)fs::atomic_write(*stamp, std::to_string(now), w);
}

// The seconds since the last successful fetch, never negative. A missing, unreadable or malformed
// stamp gives nothing, which callers treat as due.
std::optional<int64_t> fetch_stamp_age(const stdfs::path& repo) {
  auto stamp = clone_fetch_stamp_path(repo);
  if (!stamp) return std::nullopt;
  auto raw = read_text(*stamp);
  if (!raw) return std::nullopt;
  std::string text = trimmed(*raw);
  if (text.starts_with('+')) text.erase(0, 1);
  // Eighteen digits always fit in an int64_t, whose largest value has nineteen, so the conversion
  // below cannot overflow.
  if (text.size() > 18) return std::nullopt;
  auto read = quorrin::text::digits_value(text, INT64_MAX);
  if (!read) return std::nullopt;
  const auto v = static_cast<int64_t>(*read);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A stamp from the future, as after the clock was set back, is not trusted. Otherwise it would
  // pass for fresh until the clock caught up.
  if (v > now) return std::nullopt;
  return now - v;
}

}  // namespace

// Updates origin's copy of one branch and nothing else: local branches and the working files stay
// where they are until a reset. False leaves the previously fetched ref in use.
bool clone_fetch(const stdfs::path& clone, const std::string& branch) {
  // The leading "+" lets the tracking ref move even when the branch was rewritten on origin;
  // without it git would reject such an update and the clone would stay on the old history.
  platform::Command c =
      git_network_command(clone, {"fetch", "origin", "+refs/heads/" + branch + ":refs/remotes/origin/" + branch});
  auto started = std::chrono::steady_clock::now();
  auto r = git_run_bounded(c);
  if (!r) {
    kit::warn("clone").text(" " + clone.string() + ": `git fetch origin " + branch +
                            "` timed out — resetting onto carried ref");
    return false;
  }
  if (r->exit_code != 0) {
    kit::warn("clone").text(" " + clone.string() + ": `git fetch origin " + branch +
                            "` exited non-zero (no remote, unknown branch, or offline) — resetting onto carried ref");
    return false;
  }
  // Stamped only after success, so a failed or timed-out fetch is tried again at the next call and
  // does not wait out the fresh period.
  clone_fetch_stamp_write(clone);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  kit::info("clone_fetch").kv("clone", clone.string()).kv("branch", branch).kv("dur_ms", static_cast<uint64_t>(ms.count()));
  return true;
}

namespace {

// Files named ".quorrin-*" are the app's own and never part of the work.
void ensure_exclude_line(const stdfs::path& clone) {
  // This exclude file belongs to the one repository and is not tracked, so the rule never shows up
  // as a change to the project.
  auto file = clone / ".git" / "info" / "exclude";
  std::string text = read_text(file).value_or("");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (trimmed(line) == ".quorrin-*") return;
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  // Without this, a file whose last line has no newline would have the rule glued to that line,
  // spoiling both patterns.
  if (!text.empty() && text.back() != '\n') out << '\n';
  out << ".quorrin-*\n";
}

}  // namespace

std::expected<stdfs::path, std::string> app_home_dir() {
  const char* home = std::getenv("HOME");
  // An empty value is refused like a missing one: joined with the folder name it would give a path
  // relative to the current directory.
  if (!home || !*home) return std::unexpected(std::string("HOME environment variable is not set"));
  return stdfs::path(home) / ".quorrin";
}

// The slug is for reading, and the id at the end, added unshortened, keeps two projects of the
// same name apart. "My App!" with id "p1" gives "my-app-p1": the space becomes a dash, and the
// dash made for "!" is trimmed off the end.
std::string clone_slug(std::string_view name, std::string_view id, std::string_view fallback) {
  std::string slug;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(name[i]);
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<unsigned char>(ch - 'A' + 'a');
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      slug += static_cast<char>(ch);
      continue;
    }
    // A multi-byte character is one separator, whatever its length.
    if (ch >= 0xC0)
      while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
    // A run of separators gives one dash, and separators at the front give none.
    if (!slug.empty() && slug.back() != '-') slug += '-';
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // Only ASCII is left by now, so the cut cannot split a character. It can land right after a
  // dash, which is why the end is trimmed once more below.
  if (slug.size() > 32) slug.resize(32);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.empty()) slug = fallback;
  return slug + "-" + std::string(id);
}

// An id goes into a folder name unchanged. With neither "/" nor "." allowed it can neither add a
// path component nor form "..", and an empty one is refused.
bool internal_id_ok(std::string_view id) {
  if (id.empty()) return false;
  for (char ch : id)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_'))
      return false;
  return true;
}

std::expected<stdfs::path, std::string> clone_dir_for_agent(std::string_view project_name, std::string_view project_id,
                                                           std::string_view agent_label, std::string_view agent_id) {
  // The ids are checked before any path is built, because the slug cleans up only the name and
  // appends the id as it is.
  if (!internal_id_ok(project_id)) return std::unexpected(std::string("invalid internal project id"));
  if (!internal_id_ok(agent_id)) return std::unexpected(std::string("invalid internal agent id"));
  auto home = app_home_dir();
  if (!home) return std::unexpected(home.error());
  // Project "My App" with id p1 and agent "Fixer" with id a7 give
  // ~/.quorrin/projects/my-app-p1/fixer-a7. An empty or wholly non-ASCII name falls back to "proj"
  // or "agent".
  return *home / "projects" / clone_slug(project_name, project_id, "proj") / clone_slug(agent_label, agent_id, "agent");
}

std::expected<stdfs::path, std::string> clone_project_dir(std::string_view project_name, std::string_view project_id) {
  if (!internal_id_ok(project_id)) return std::unexpected(std::string("invalid internal project id"));
  auto home = app_home_dir();
  if (!home) return std::unexpected(home.error());
  return spare_dir_path(*home / "projects", project_name, project_id);
}

// Only finds a name and does not reserve it. The result shares the target's parent so that a later
// rename needs no move to another folder: for /p/bee-a1 and prefix ".building-", process 4242
// first tries /p/.building-bee-a1-4242-0.
std::optional<stdfs::path> sibling_free_path(const stdfs::path& target, std::string_view prefix) {
  auto parent = target.parent_path();
  auto name = target.filename().string();
  if (parent.empty() || name.empty()) return std::nullopt;
  std::string head = std::string(prefix) + name + "-" + std::to_string(::getpid()) + "-";
  for (int n = 0; n < 10000; ++n) {
    auto p = parent / (head + std::to_string(n));
    std::error_code ec;
    // Looks at the entry itself, so a dangling link counts as taken too.
    if (!stdfs::exists(stdfs::symlink_status(p, ec))) return p;
  }
  return std::nullopt;
}

// Asks git itself where it would work, instead of reading `.git`, so configuration that redirects
// it is caught as well. The result is the word for the first path that leaves `root`, or nothing
// when all three stay inside.
std::optional<std::string> git_containment_probe(const stdfs::path& repo, const stdfs::path& root) {
  auto out = clone_git_run(repo, {"rev-parse", "--path-format=absolute", "--show-toplevel", "--absolute-git-dir",
                                  "--git-common-dir"});
  if (!out) return std::string("gitdir");
  std::vector<std::string> lines;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line is expected for each path asked for. Any other count cannot be matched to the three
  // words and is treated as not contained.
  if (lines.size() != 3) return std::string("gitdir");
  std::error_code ec;
  auto croot = stdfs::canonical(root, ec);
  if (ec) return std::string("worktree");
  const char* words[] = {"worktree", "gitdir", "commondir"};
  std::vector<stdfs::path> canon;
  for (int k = 0; k < 3; ++k) {
    // Both sides are compared in canonical form, so a link inside the root that leads out of it
    // counts as outside. A path that does not resolve is refused under its own word.
    canon.push_back(stdfs::canonical(lines[static_cast<size_t>(k)], ec));
    if (ec) return std::string(words[k]);
  }
  for (int k = 0; k < 3; ++k)
    if (!inside(canon[static_cast<size_t>(k)], croot)) return std::string(words[k]);
  return std::nullopt;
}

std::optional<std::string> git_path_outside(const stdfs::path& folder) { return git_containment_probe(folder, folder); }

std::expected<void, std::string> clone_git_containment_check(const stdfs::path& repo, const stdfs::path& root) {
  auto word = git_containment_probe(repo, root);
  if (!word) return {};
  // The label is for the log only. A clone still under its staging name is logged by the name it
  // will get, so its lines can be matched with later ones.
  std::string label = text::utf8_lossy(root.filename().string());
  if (auto base = sibling_name_base(label, ".building-")) label = *base;
  auto line = kit::warn("clone.git_containment_refused");
  line.kv("agent", label).kv("which", *word);
  if (repo.lexically_normal() != root.lexically_normal()) {
    auto rel = repo.lexically_relative(root);
    // A repository below the root is logged by its relative path; one that is not below it is
    // logged in full, as a string of ".." would tell little.
    line.kv("repo", rel.empty() || *rel.begin() == ".." ? repo.string() : rel.generic_string());
  }
  // The caller gets one fixed word whatever failed; which path escaped is found only in the log
  // line.
  return std::unexpected(std::string("cloneGitNotContained"));
}

// Without -x git leaves ignored files alone, so seeded configuration survives. With a single -f it
// also leaves untracked folders that are repositories of their own.
void clone_clear_untracked(const stdfs::path& clone) {
  auto out = clone_git_stdout(clone, {"clean", "-fd"});
  if (!out) {
    // An empty output is a run that removed nothing, not a failure.
    if (!clone_git_ok(clone, {"clean", "-fd"}))
      kit::warn("clone").text(" " + clone.string() + ": `git clean -fd` failed \u2014 untracked files from the base kept");
    return;
  }
  uint64_t removed = 0;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);)
    if (line.size() > 8 && line.starts_with("Removing ")) ++removed;
  if (removed > 0) kit::info("clone_untracked_cleared").kv("clone", clone.string()).kv("removed", removed);
}

namespace {

// One per-worktree entry of a linked worktree's git dir into the copy: a
// folder by cp, a file by content and mode (a link followed).
// An isolation step's failure with the step and the clone in front of it.
std::string isolation_context(std::string step, const stdfs::path& clone, const std::string& cause) {
  // The clone's path is joined on directly, so a step text has to end with a space.
  return step + clone.string() + ": " + cause;
}
std::string isolation_context_copy(const std::string& cause, const stdfs::path& clone) {
  return isolation_context("copy the repository git dir into ", clone, cause);
}
std::string isolation_context_carry(std::string_view entry, const std::string& cause, const stdfs::path& clone) {
  return isolation_context("carry " + std::string(entry) + " over into the git dir of ", clone, cause);
}
std::string isolation_context_drop_registrations(const std::string& cause, const stdfs::path& clone) {
  return isolation_context("drop worktree registrations in ", clone, cause);
}
std::string isolation_context_remove_pointer(const std::string& cause, const stdfs::path& clone) {
  return isolation_context("remove the `.git` pointer of ", clone, cause);
}
std::string isolation_context_publish(const std::string& cause, const stdfs::path& clone) {
  return isolation_context("publish the isolated git dir of ", clone, cause);
}

std::expected<void, std::string> isolation_carry_entry(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  // The staged git dir may lack the folder for a nested entry such as "logs/HEAD" or
  // "refs/bisect".
  stdfs::create_directories(to.parent_path(), ec);
  if (ec) return std::unexpected("create parent of " + to.string() + ": " + ec.message());
  // Asked of the entry itself: a link to a folder is not treated as a folder and goes on to the
  // file copy.
  if (stdfs::is_directory(stdfs::symlink_status(from, ec))) return clone_cp_run({"-R"}, from, to);
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("copy " + from.string() + " -> " + to.string() + ": " + ec.message());
  return {};
}

}  // namespace

// Makes the clone's git dir its own, according to what `.git` is: missing (nothing to do), a link
// (accepted only when it leads inside), a folder (stale references dropped) or a pointer file
// (replaced by a copy of the repository). Running it again on an isolated clone changes nothing,
// so existing clones can go through it too.
std::expected<void, std::string> clone_isolate(const stdfs::path& clone) {
  auto dotgit = clone / ".git";
  std::error_code ec;
  auto st = stdfs::symlink_status(dotgit, ec);
  if (ec || !stdfs::exists(st)) return {};
  auto canon_clone = stdfs::canonical(clone, ec);
  if (ec) return std::unexpected("canonicalize clone " + clone.string() + ": " + ec.message());
  if (stdfs::is_symlink(st)) {
    auto target = stdfs::canonical(dotgit, ec);
    if (ec) return std::unexpected("resolve the `.git` symlink of " + clone.string() + ": " + ec.message());
    if (inside(target, canon_clone)) return {};
    return std::unexpected("clone " + clone.string() + ": `.git` is a symlink to a git dir outside the clone");
  }
  if (stdfs::is_directory(st)) {
    // These entries were copied from the project and describe its linked worktrees, not the
    // clone's. Git would take the branches checked out there as in use.
    if (stdfs::exists(dotgit / "worktrees", ec)) {
      stdfs::remove_all(dotgit / "worktrees", ec);
      if (ec) return std::unexpected(isolation_context_drop_registrations(ec.message(), clone));
      kit::info("clone_isolated").kv("clone", clone.string()).kv("shape", "registrations");
    }
    auto dropped = clone_drop_core_worktree(clone);
    if (!dropped) return std::unexpected(dropped.error());
    if (*dropped) kit::info("clone_isolated").kv("clone", clone.string()).kv("shape", "core-worktree");
    return {};
  }
  // A `gitdir:` pointer: the clone gets a copy of the repository it names.
  auto text = read_text(dotgit);
  if (!text) return std::unexpected("read the `.git` pointer of " + clone.string());
  auto t = trimmed(*text);
  if (!t.starts_with("gitdir:") || trimmed(t.substr(7)).empty())
    return std::unexpected("clone " + clone.string() + ": `.git` is a file with no `gitdir:` pointer");
  stdfs::path rest(trimmed(t.substr(7)));
  // A relative pointer is read from the folder that holds the `.git` file.
  auto target = rest.is_absolute() ? rest : clone / rest;
  // Not an error here: the files are usable even though git is not. During creation the later
  // reset accepts such a copy as well, because git can find no repository in it.
  if (!exists_follow(target)) {
    kit::warn("clone").text(" " + clone.string() + ": `.git` points at a git dir that does not exist");
    return {};
  }
  auto canon_target = stdfs::canonical(target, ec);
  if (ec) return std::unexpected("resolve the `gitdir:` pointer of " + clone.string() + ": " + ec.message());
  if (inside(canon_target, canon_clone)) return {};
  // A linked worktree's own git dir holds only its private state; objects and branches lie in the
  // common one. A pointer to /p/.git/worktrees/x therefore copies /p/.git, while a git dir without
  // "commondir" is copied itself.
  stdfs::path common = git_common_dir(canon_target).value_or(canon_target);
  // Built inside the clone, so the rename into place needs no second copy. What an interrupted
  // earlier run left under this name is removed first, or it would mix with the new copy.
  auto staging = clone / ".quorrin-git-isolating";
  clone_remove_path(staging);
  if (auto r = clone_cp_run({"-R"}, common, staging); !r)
    return std::unexpected(isolation_context_copy(r.error(), clone));
  clone_remove_path(staging / "worktrees");
  if (common != canon_target) {
    // The linked worktree's own state, not the main worktree's.
    for (const char* entry : {"HEAD", "index", "ORIG_HEAD", "logs/HEAD", "config.worktree", "info/sparse-checkout",
                              "MERGE_HEAD", "MERGE_MSG", "CHERRY_PICK_HEAD", "REVERT_HEAD", "BISECT_LOG",
                              "rebase-merge", "rebase-apply", "sequencer", "refs/bisect"}) {
      // The main worktree's entry goes even when the linked one has none to replace it. Otherwise
      // a merge in progress in the main worktree would make the clone look as if it were merging.
      stdfs::remove_all(staging / entry, ec);
      if (!stdfs::exists(stdfs::symlink_status(canon_target / entry, ec))) continue;
      if (auto r = isolation_carry_entry(canon_target / entry, staging / entry); !r)
        return std::unexpected(isolation_context_carry(entry, r.error(), clone));
    }
  }
  // The pointer goes only once the copy is complete, and it has to go first because a folder
  // cannot be renamed over a file.
  stdfs::remove(dotgit, ec);
  if (ec) return std::unexpected(isolation_context_remove_pointer(ec.message(), clone));
  stdfs::rename(staging, dotgit, ec);
  if (ec) return std::unexpected(isolation_context_publish(ec.message(), clone));
  // The copied configuration still describes the old place. This runs after the rename because it
  // looks in the clone's `.git`. The bare flag is then cleared, since a bare repository can have
  // linked worktrees, and git would refuse to work on the clone's files with the flag set.
  if (auto r = clone_drop_core_worktree(clone); !r) return std::unexpected(r.error());
  (void)clone_git_ok(clone, {"config", "core.bare", "false"});
  // A last check with git's own answer, for a redirection that the steps above did not cover.
  if (auto word = git_path_outside(clone))
    return std::unexpected("clone " + clone.string() + ": git still resolves the " + *word +
                           " outside the clone after isolation");
  kit::info("clone_isolated").kv("clone", clone.string()).kv("shape", "gitdir-pointer");
  return {};
}

namespace {

void nested_repos_scan(const stdfs::path& folder, int depth, std::vector<stdfs::path>& out) {
  // The scan starts at depth 1 with the clone's own entries, so a/b/c can be found as a repository
  // and a/b/c/d cannot.
  if (depth > 3) return;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    // Links are not followed, which keeps the scan inside the clone.
    if (!stdfs::is_directory(it->symlink_status(ec)) || ec) continue;
    auto name = it->path().filename().string();
    if (name == ".git" || name == "node_modules" || name == "target" || name == "vendor") continue;
    if (stdfs::exists(it->path() / ".git", ec)) {
      // A repository found is not searched further, so one nested inside it is not listed.
      out.push_back(it->path());
      continue;
    }
    nested_repos_scan(it->path(), depth + 1, out);
  }
}

}  // namespace

// The folder passed in is never in the result, even when it is a repository, because only what
// lies below it is tested.
std::vector<stdfs::path> clone_nested_repos_scan(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  nested_repos_scan(folder, 1, out);
  return out;
}

// Treats the `core.worktree` of nested repositories like that of the clone itself. A failure is
// logged and the next repository goes on.
void clone_normalize_nested(const stdfs::path& clone) {
  std::error_code ec;
  auto root = stdfs::canonical(clone, ec);
  if (ec) return;
  auto repos = clone_nested_repos_scan(clone);
  for (const auto& repo : repos) {
    const std::string rel = path_relative_text(repo, clone);
    auto dotgit = repo / ".git";
    auto st = stdfs::symlink_status(dotgit, ec);
    if (ec || !stdfs::exists(st)) continue;
    stdfs::path gitdir = dotgit;
    if (stdfs::is_regular_file(st)) {
      auto t = trimmed(read_text(dotgit).value_or(""));
      if (!t.starts_with("gitdir:") || trimmed(t.substr(7)).empty()) continue;
      // A submodule's pointer is relative to its own folder: "../.git/modules/sub" read in /c/sub
      // leads to /c/.git/modules/sub.
      gitdir = repo / trimmed(t.substr(7));
    }
    auto canon = stdfs::canonical(gitdir, ec);
    // A git dir outside the clone is left alone, because editing its configuration would change
    // somebody else's repository.
    if (ec || !stdfs::is_directory(canon, ec) || !inside(canon, root)) continue;
    // The limit is the whole clone, not the nested folder: in /c/.git/modules/sub a value of
    // "../../../sub" resolves to /c/sub and is kept.
    auto dropped = repo_drop_outside_core_worktree(repo, canon, root);
    if (!dropped) {
      kit::warn("clone").text(" " + clone.string() + ": could not normalize nested repo " + rel + ": " + dropped.error());
      continue;
    }
    if (*dropped)
      kit::info("clone_isolated").kv("clone", clone.string()).kv("shape", "nested-core-worktree").kv("repo", rel);
  }
}

void clone_nested_refresh(const stdfs::path& clone) {
  auto repos = clone_nested_repos_scan(clone);
  for (const auto& repo : repos) {
    const std::string rel = path_relative_text(repo, clone);
    // A pull writes to the git dir, so a repository whose git paths lead out of the clone is
    // skipped. The check is made against the clone, which lets submodules with a git dir under the
    // clone's `.git` pass.
    if (!clone_git_containment_check(repo, clone)) continue;
    auto started = std::chrono::steady_clock::now();
    platform::Command c = transport::spawn_gate_check("git");
    // Fast-forward only: a nested repository with commits of its own is never merged. Git then
    // exits non-zero, which is passed over without a log line.
    c.args = {"-C", repo.string(), "pull", "--ff-only"};
    auto r = git_run_bounded(c);
    if (!r) {
      kit::warn("nested_refresh").kv("repo", repo.string()).text(" `git pull --ff-only` timed out — left as-is");
      continue;
    }
    if (r->exit_code == 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      kit::debug("nested_refresh").kv("repo", repo.string()).kv("dur_ms", static_cast<uint64_t>(ms.count()));
    }
  }
}

// Throws away local edits and untracked files and puts the base branch at origin's version. The
// only error returned is a failed containment check; a missing `.git`, no known branch and a
// failed checkout all count as success.
std::expected<void, std::string> clone_reset(const stdfs::path& clone, CloneResetMode mode) {
  std::error_code ec;
  if (!stdfs::exists(clone / ".git", ec)) return {};
  // Must come before anything that writes: with a git dir or work tree outside the clone, the
  // forced checkout and the clean would destroy work there.
  if (auto r = clone_git_containment_check(clone, clone); !r) return r;
  // Written before the clean further down, so that the app's own files count as ignored and are
  // not removed as untracked.
  ensure_exclude_line(clone);
  auto branch = base_branch(clone);
  if (!branch) {
    kit::warn("clone").text(" " + clone.string() + ": no default branch resolved — leaving working copy as-is");
    return {};
  }
  // The other modes go straight to the refs the clone already carries and use no network.
  if (mode == CloneResetMode::FetchIfDue) {
    auto age = fetch_stamp_age(clone);
    if (age && *age < kFetchFreshSecs)
      kit::info("clone_fetch_skipped").kv("clone", clone.string()).kv("branch", *branch).text(" reason=fresh").kv("age_s", *age);
    else
      (void)clone_fetch(clone, *branch);
  }
  std::string start = *branch;
  // Asked after the fetch, which may just have created the ref. For "main" the start is
  // "origin/main" when it exists; a repository without origin starts from its own "main" and so
  // only loses uncommitted changes.
  if (clone_git_run(clone, {"rev-parse", "--verify", "origin/" + *branch})) start = "origin/" + *branch;
  auto started = std::chrono::steady_clock::now();
  // A fresh copy's index holds the project's inode numbers and change
  // times, so a full stat check would hash every file again; size and
  // modification time (kept by the copy) still catch every edit, and the
  // racy-entry rule of git still rehashes what changed within a second.
  if (clone_git_ok(clone, {"-c", "core.checkStat=minimal", "-c", "core.trustctime=false", "checkout", "-f", "-B",
                           *branch, start})) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    kit::debug("clone_reset").kv("clone", clone.string()).kv("onto", start).kv("dur_ms", static_cast<uint64_t>(ms.count()));
    // Only after a checkout that worked. When it fails, untracked files are kept along with the
    // rest of the working copy.
    clone_clear_untracked(clone);
    // Nested repositories follow only a working copy that moved.
    if (mode != CloneResetMode::NoFetchNoNested) clone_nested_refresh(clone);
  } else {
    kit::warn("clone").text(" " + clone.string() + ": `git checkout -f -B " + *branch + " " + start +
                            "` failed — leaving working copy as-is");
  }
  return {};
}

// Turns the containment refusal into success when git finds no git dir at all, as with a pointer
// to a repository that is gone. If git can still name one, the refusal stands.
std::expected<void, std::string> clone_reset_checked(const stdfs::path& clone, CloneResetMode mode) {
  auto r = clone_reset(clone, mode);
  // A copy git cannot read at all holds no repository to protect.
  if (!r && clone_git_run(clone, {"rev-parse", "--git-dir"})) return r;
  return {};
}

std::expected<void, Failure> clone_create(const stdfs::path& source, const stdfs::path& dest, CloneResetMode mode) {
  std::error_code ec;
  // An existing destination is kept as it is and never copied over or reset; only its isolation is
  // repeated. A failure there is logged and the clone still counts as created.
  if (stdfs::exists(dest, ec)) {
    if (auto r = clone_isolate(dest); !r)
      kit::warn("clone").text(" " + dest.string() + ": could not isolate an existing clone's git dir: " + r.error());
    return {};
  }
  if (!stdfs::exists(source, ec))
    return std::unexpected(Failure("cannot create clone: source path " + source.string() + " does not exist"));
  if (auto parent = dest.parent_path(); !parent.empty()) {
    stdfs::create_directories(parent, ec);
    if (ec) return std::unexpected(os_failure("create clone parent dir " + parent.string(), ec));
  }
  auto staging = sibling_free_path(dest, ".building-");
  // When no free staging name is found, the clone is built directly at its destination and the
  // final rename falls away.
  const stdfs::path work = staging ? *staging : dest;
  // The sweep tells this process's half-built copy by the record beside it.
  if (staging) (void)staging_maker_write(*staging);
  // The half-built folder goes as every clone folder goes (its failure is
  // dropped: the step's error is the one that counts).
  auto fail = [&](std::string err) -> std::expected<void, Failure> {
    (void)clone_remove_dir(work);
    if (staging) staging_maker_remove(*staging);
    return std::unexpected(Failure(std::move(err)));
  };
  // The order from here on is fixed: isolation first, because the git commands of the later steps
  // must not reach the project's repository, then the copied worktrees go, and the reset comes
  // last.
  if (auto r = clone_copy(source, work); !r) return fail(r.error());
  if (auto r = clone_isolate(work); !r) return fail(r.error());
  clone_normalize_nested(work);
  clone_drop_source_worktree(source, work);
  if (auto r = clone_reset_checked(work, mode); !r) return fail(r.error());
  if (!staging) return {};
  // The rename makes the finished clone appear at once, so nobody finds a half-built one under the
  // final name.
  stdfs::rename(work, dest, ec);
  if (!ec) {
    staging_maker_remove(*staging);
    return {};
  }
  (void)clone_remove_dir(work);
  staging_maker_remove(*staging);
  // The rename can fail because another caller published the same clone in the meantime. That one
  // is used and counts as success. This form of the call leaves `ec` untouched, so the error below
  // is still the rename's.
  if (stdfs::exists(dest)) return {};
  return std::unexpected(os_failure("publish clone " + dest.string() + " from staging", ec));
}

// Copies a missing origin from the side that has one to the side that lacks it. An origin already
// set is never overwritten, and failures are only logged.
void clone_origin_sync(const stdfs::path& project, const stdfs::path& clone) {
  std::error_code ec;
  if (!stdfs::exists(project / ".git", ec) || !stdfs::exists(clone / ".git", ec)) return;
  auto ours = clone_git_run(clone, {"remote", "get-url", "origin"});
  auto theirs = clone_git_run(project, {"remote", "get-url", "origin"});
  // The clone is first and the project second, so "only first" means the clone has an origin the
  // project lacks. Swapping the arguments would write the address to the wrong side.
  auto pair = origin_pair_compare(ours, theirs);
  switch (pair.kind) {
    case OriginPair::Kind::OnlyFirst:
      if (!clone_git_ok(project, {"remote", "add", "origin", pair.first}))
        kit::warn("capture").text(" origin into " + project.string() + " failed \u2014 leaving project config as-is");
      break;
    case OriginPair::Kind::OnlySecond:
      if (!clone_git_ok(clone, {"remote", "add", "origin", pair.second}))
        kit::warn("inject").text(" origin into " + clone.string() + " failed \u2014 leaving clone config as-is");
      break;
    // Only logged: neither side is changed, and the clone keeps its own address too.
    case OriginPair::Kind::Different:
      kit::warn("conflicting").text(" origin between project " + project.string() + " and clone " + clone.string() +
                                    " \u2014 keeping project's");
      break;
    case OriginPair::Kind::Same:
      break;
  }
}

}  // namespace quorrin::clone

namespace quorrin::clone {

// Catches up a clone that has an origin but not yet origin's version of its base branch. Once that
// ref exists it returns at the first check, so repeated calls cost little.
void clone_bootstrap(const stdfs::path& clone) {
  std::error_code ec;
  if (!stdfs::exists(clone / ".git", ec)) return;
  if (auto b = base_branch(clone); b && clone_git_run(clone, {"rev-parse", "--verify", "origin/" + *b})) return;
  if (!clone_git_run(clone, {"remote", "get-url", "origin"})) return;
  // Checked before the fetch, which writes objects and refs into whatever git dir git resolves.
  if (!clone_git_containment_check(clone, clone)) return;
  const auto started = std::chrono::steady_clock::now();
  // Every branch is fetched because the base branch may not be known yet. The command after it
  // records origin's default branch, and that must happen before the base branch is worked out
  // again below.
  auto r = git_run_bounded(git_network_command(clone, {"fetch", "origin", "+refs/heads/*:refs/remotes/origin/*"}));
  if (!r) {
    kit::warn("clone_bootstrap").text(" " + clone.string() + ": fetch timed out or could not be spawned");
    return;
  }
  if (r->exit_code != 0) {
    kit::warn("clone_bootstrap").text(" " + clone.string() + ": fetch exited non-zero (no remote or offline)");
    return;
  }
  (void)git_run_bounded(git_network_command(clone, {"remote", "set-head", "origin", "--auto"}));
  // A clone made before origin had its branch may already hold the agent's
  // work: commits, edits, new files. The reset is for a clone with nothing
  // of its own; any other keeps its work and only gains origin's branches.
  if (clone_own_work(clone)) return;
  // No fetch is asked for, since the branches have just arrived.
  if (!clone_reset(clone, CloneResetMode::NoFetch)) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  kit::info("clone_bootstrap")
      .kv("clone", clone.string())
      .kv("born", git_has_head(clone) ? "yes" : "no")
      .kv("dur_ms", static_cast<uint64_t>(ms.count()));
}

// Gives a word for the first sign of work that a reset would destroy, or nothing when there is
// none. What git cannot answer also gives a word, so doubt keeps the clone as it is. Stashes and
// other local branches are not looked at, because the reset does not move them.
std::optional<std::string> clone_own_work(const stdfs::path& clone) {
  // Ignored files are the seeded configuration, not the agent's work.
  auto status = clone_git_stdout(clone, {"status", "--porcelain", "-z", "--untracked-files=all"});
  if (!status) return std::string("status-unknown");
  if (!status->empty()) return std::string("changes");
  // With no commit yet and a clean status there is nothing to lose.
  if (!git_has_head(clone)) return std::nullopt;
  auto branch = base_branch(clone);
  if (!branch) return std::string("no-base");
  const std::string base = "origin/" + *branch;
  // Without origin's branch there is nothing to compare with, so the commits cannot be shown to
  // exist elsewhere and count as the agent's own.
  if (!clone_git_run(clone, {"rev-parse", "--verify", "--quiet", base})) return std::string("no-base");
  // True when every commit of HEAD is already in origin's branch. A HEAD two commits behind
  // passes; one that is a single commit ahead gives "commits".
  if (!clone_git_ok(clone, {"merge-base", "--is-ancestor", "HEAD", base})) return std::string("commits");
  // The reset moves the base branch itself: its own commits count too.
  if (clone_git_run(clone, {"rev-parse", "--verify", "--quiet", "refs/heads/" + *branch}) &&
      !clone_git_ok(clone, {"merge-base", "--is-ancestor", "refs/heads/" + *branch, base}))
    return std::string("commits");
  return std::nullopt;
}

// Brings in origin's base branch without moving the working copy, which stays put until the next
// reset. A clone without a usable stamp is fetched at once.
void clone_fetch_if_due(const stdfs::path& clone) {
  // The stamp first: a fetch that is not due asks git nothing.
  if (auto age = fetch_stamp_age(clone); age && *age < kFetchFreshSecs) return;
  auto branch = base_branch(clone);
  if (!branch) return;
  (void)clone_fetch(clone, *branch);
}

}  // namespace quorrin::clone
