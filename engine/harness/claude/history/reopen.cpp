/*
 * Makes a session available under another working directory by putting a rewritten copy of its
 * transcript in that directory's project folder. history_prepare_reopen_at picks the newest
 * transcript of the id, writes the copy to a staging file, copies the session's folder and puts
 * the transcript in place last. A file already at the target is never overwritten: equal content
 * counts as success and different content as a conflict. A journal lists the files and folders
 * made, so that an I/O failure can undo them, and the staging files are removed whatever the
 * outcome.
 */
#include "engine/harness/claude/history/reopen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>

#include "base/fs/fs.h"
#include "base/os/os.h"
#include "base/text/utf8.h"
#include "engine/harness/claude/history/index.h"
#include "engine/harness/claude/history/transcript.h"

namespace quorrin::history {

namespace {

// Keeps staging names apart when two are made in the same nanosecond of one process.
std::atomic<uint64_t> g_temp_counter{0};

// Reads errno, so it must come directly after the call that failed.
std::unexpected<std::error_code> err() { return std::unexpected(os::errno_code()); }

std::expected<void, std::error_code> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return err();
  }
  return {};
}

// Copies every byte of `in` into `out`.
std::expected<void, std::error_code> copy_fd(int in, int out) {
  // Copies from the current position of `in` and leaves both descriptors open for the caller.
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err();
    if (n == 0) return {};
    if (auto w = fs::write_all(out, std::string_view(buf, static_cast<size_t>(n))); !w) return std::unexpected(w.error());
  }
}

// Removes whatever has the name and creates it anew. With O_EXCL, a file or link that appears
// between the two calls makes the open fail instead of being written through.
std::expected<void, std::error_code> recreate_exclusive(const stdfs::path& p, int& fd) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return err();
  fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err();
  return {};
}

// Whether `p`, every link in it resolved, lies inside `root_real` (itself
// resolved). A link planted in the projects folder must not make a request
// read from, or write to, a place outside it.
bool stays_inside(const stdfs::path& root_real, stdfs::path p) {
  std::error_code ec;
  // A link whose target is missing is followed by hand: resolving stops at
  // the last part that exists, and would take the link's own name for it.
  for (int hops = 0; stdfs::is_symlink(stdfs::symlink_status(p, ec)); ++hops) {
    // Ends a cycle of links, which would otherwise be followed for ever.
    if (hops == 40) return false;
    stdfs::path to = stdfs::read_symlink(p, ec);
    if (ec) return false;
    // A relative link counts from the folder that holds it, not from the working directory.
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  // The weak form accepts a path whose last parts do not exist yet, as a new target's do not.
  stdfs::path real = stdfs::weakly_canonical(p, ec);
  if (ec) return false;
  // Compares whole path parts: with root /a/proj, the path /a/projects/x differs at the second
  // name, though a comparison of text would take it for a match. The root itself does not count as
  // inside.
  auto [r, q] = std::mismatch(root_real.begin(), root_real.end(), real.begin(), real.end());
  return r == root_real.end() && q != real.end();
}

}  // namespace

// The id becomes a file name and a folder name. With no slash or dot allowed it cannot lead to
// another folder.
bool session_id_valid(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

// Turns each slash, dot and space character into a dash and copies other characters whole:
// "/home/a.b/c d" becomes "-home-a-b-c-d". Distinct paths can share a name, as "/a.b" and "/a/b"
// do.
std::string project_dir_name(const stdfs::path& path) {
  std::string s = text::utf8_lossy(path.string());
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t k = i;
    char32_t cp = utf8_next(s, k);
    if (cp == '/' || cp == '.' || unicode_space(cp)) out += '-';
    else out.append(s, i, k - i);
    i = k;
  }
  return out;
}

// Creates an empty file that only its owner can read and returns its path, not a descriptor. The
// path is recorded in the area, whose owner must delete it.
std::expected<stdfs::path, std::error_code> staging_temp_file(StagingArea& area) {
  std::error_code ec;
  stdfs::create_directories(area.folder, ec);
  if (ec) return std::unexpected(ec);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 rather than a minus sign in the name.
  int64_t ns = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  std::string name = "reopen-" + std::to_string(::getpid()) + "-" + std::to_string(ns) + "-" +
                     std::to_string(g_temp_counter.fetch_add(1));
  stdfs::path p = area.folder / name;
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err();
  ::close(fd);
  area.temporary.push_back(p);
  return p;
}

// Rewrites line by line, so the transcript is not held in memory whole. `dst` is replaced if it
// exists, which is the case for a file from staging_temp_file.
std::expected<void, std::error_code> copy_transcript_rewriting(const stdfs::path& src, const stdfs::path& dst,
                                                               const RewriteRules& rules) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return err();
  int fd = -1;
  if (auto r = recreate_exclusive(dst, fd); !r) return r;
  os::Fd out(fd);
  std::string line, buf;
  buf.reserve(8192);
  while (std::getline(in, line)) {
    // getline reaches the end of the file within a line only if that line has no newline. Adding
    // one just to the others keeps the end of the file as it was.
    bool had_nl = !in.eof();
    if (had_nl) line += '\n';
    buf += rewrite_json_line(rules, line);
    if (buf.size() >= 8192) {
      if (auto w = fs::write_all(fd, buf); !w) return std::unexpected(w.error());
      buf.clear();
    }
  }
  // A read error ends the loop just as the end of the file does; without this test a cut copy
  // would pass for a whole one.
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  if (auto w = fs::write_all(fd, buf); !w) return std::unexpected(w.error());
  // Flushed before the file is installed, so that the final name does not stand for data not yet
  // written out.
  if (auto s = fsync_fd(fd); !s) return s;
  struct stat st {};
  if (::stat(src.c_str(), &st) == 0) {
    // Gives the copy the source's permissions in place of 0600. A hard link made from it later
    // shares them.
    if (::fchmod(fd, st.st_mode & 07777) != 0) return err();
  }
  return {};
}

// Creates the folder with its missing parents and records just those that were missing, so that a
// rollback leaves older folders alone.
std::expected<void, std::error_code> create_dir_recorded(ReopenJournal& journal, const stdfs::path& folder) {
  std::error_code ec;
  if (stdfs::exists(folder, ec)) return {};
  std::vector<stdfs::path> missing;
  // The missing folders must be noted before they are created. They are found deepest first and
  // recorded outermost first: for /r/a/b with only /r present, the journal gets /r/a, then /r/a/b.
  for (stdfs::path p = folder; !p.empty() && !stdfs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so the walk would not end there by itself.
    if (p == p.parent_path()) break;
  }
  stdfs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) journal.created.push_back(*it);
  return {};
}

// Returns true if the target was made and false if something already had the name. Both the link
// and the O_EXCL open refuse an existing name in one step, so no earlier check is relied on.
std::expected<bool, std::error_code> install_no_clobber(const stdfs::path& staged, const stdfs::path& target,
                                                        ReopenJournal& journal) {
  if (::link(staged.c_str(), target.c_str()) == 0) {
    journal.installed.push_back(target);
    return true;
  }
  // Other failures, such as a staging folder on another file system, fall back to an exclusive
  // create and a copy.
  if (errno == EEXIST) return false;
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return err();
  }
  os::Fd out(fd);
  // Recorded before the copy starts, so that a rollback also removes a half-written target.
  journal.installed.push_back(target);
  int in = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return err();
  os::Fd in_owned(in);
  if (auto c = copy_fd(in, fd); !c) return std::unexpected(c.error());
  if (auto s = fsync_fd(fd); !s) return std::unexpected(s.error());
  return true;
}

// Compares sizes first, then contents block by block; two empty files are equal.
std::expected<bool, std::error_code> files_same_content(const stdfs::path& a, const stdfs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return err();
  if (sa.st_size != sb.st_size) return false;
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return err();
  os::Fd oa(fa);
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) return err();
  os::Fd ob(fb);
  std::vector<char> ba(65536), bb(65536);
  for (;;) {
    ssize_t n = ::read(fa, ba.data(), ba.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err();
    if (n == 0) return true;
    // A read may return less than asked, so the second file is read until it matches the first
    // one's block. If 65536 bytes came from `a` and 4096 from `b`, 61440 are still to be read.
    size_t got = 0;
    while (got < static_cast<size_t>(n)) {
      ssize_t m = ::read(fb, bb.data() + got, static_cast<size_t>(n) - got);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) return err();
      // The sizes were equal, so an early end means the file changed meanwhile. That is reported
      // as an error, not as a difference.
      if (m == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
      got += static_cast<size_t>(m);
    }
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(n)) != 0) return false;
  }
}

// Copies regular files and folders; links and other kinds are passed over. The journal and staging
// area are shared by all levels, so one rollback covers the whole tree.
std::expected<void, std::error_code> copy_tree_rewriting(const stdfs::path& src, const stdfs::path& dst,
                                                         const RewriteRules& rules, StagingArea& area,
                                                         ReopenJournal& journal, int depth) {
  // The top folder has depth 0, so levels 0 to 8 are copied. Deeper ones are left out and the copy
  // still succeeds.
  if (depth > 8) return {};
  if (auto r = create_dir_recorded(journal, dst); !r) return r;
  std::error_code ec;
  stdfs::directory_iterator it(src, ec), end;
  if (ec) return std::unexpected(ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    // The status of the link itself, not of what it leads to, so a link is not copied as a file or
    // entered as a folder.
    stdfs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected(ec);
    stdfs::path name = it->path().filename();
    if (stdfs::is_regular_file(st)) {
      auto bytes = fs::read_file(it->path());
      if (!bytes) return std::unexpected(bytes.error());
      std::string out = rewrite_file_content(rules, dst / name, *bytes);
      auto tmp = staging_temp_file(area);
      if (!tmp) return std::unexpected(tmp.error());
      int fd = ::open(tmp->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) return err();
      os::Fd owned(fd);
      if (auto w = fs::write_all(fd, out); !w) return std::unexpected(w.error());
      if (auto s = fsync_fd(fd); !s) return s;
      // A result of false, for a name already taken, is not an error here: the existing file stays
      // as it is.
      auto inst = install_no_clobber(*tmp, dst / name, journal);
      if (!inst) return std::unexpected(inst.error());
    } else if (stdfs::is_directory(st)) {
      if (auto r = copy_tree_rewriting(it->path(), dst / name, rules, area, journal, depth + 1); !r) return r;
    }
  }
  // A failed increment turns the iterator into the end, which leaves the loop before its own check
  // can run.
  if (ec) return std::unexpected(ec);
  return {};
}

// Works backwards, files before folders, so that each folder is empty when its turn comes. rmdir
// refuses a folder that holds anything else, so files put there by others survive. The lists are
// emptied, which makes a second call do nothing.
void reopen_rollback(ReopenJournal& journal) {
  for (auto it = journal.installed.rbegin(); it != journal.installed.rend(); ++it) ::unlink(it->c_str());
  for (auto it = journal.created.rbegin(); it != journal.created.rend(); ++it) ::rmdir(it->c_str());
  journal.installed.clear();
  journal.created.clear();
}

// Returns the branch on success or an error code. Nothing is created until the source is found and
// the target checked, so the early returns need no cleanup.
ReopenOutcome history_prepare_reopen_at(const stdfs::path& root, const stdfs::path& staging, std::string_view session_id,
                                        std::string_view target_cwd, const ReopenFaults& faults) {
  auto fail = [](std::string code) { return ReopenOutcome{std::nullopt, std::move(code)}; };
  if (!session_id_valid(session_id) || target_cwd.empty() || target_cwd.front() != '/') return fail("badRequest");
  const std::string file = std::string(session_id) + ".jsonl";

  std::error_code root_ec;
  // Resolved once, since stays_inside compares resolved paths; a root reached through a link would
  // otherwise match nothing.
  const stdfs::path root_real = stdfs::canonical(root, root_ec);
  if (root_ec) return fail("historyNotFound");

  std::optional<stdfs::path> source;
  struct timespec best {};
  {
    std::error_code ec;
    stdfs::directory_iterator it(root, ec), end;
    if (ec) return fail("historyNotFound");
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      stdfs::path p = it->path() / file;
      struct stat st {};
      // lstat turns away a transcript that is itself a link, while stays_inside turns away one
      // reached through a linked project folder.
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !stays_inside(root_real, p)) continue;
      struct timespec t = st.st_mtim;
      // The newest modification time wins, down to the nanosecond; on a tie the first one found is
      // kept.
      if (!source || t.tv_sec > best.tv_sec || (t.tv_sec == best.tv_sec && t.tv_nsec > best.tv_nsec)) {
        source = p;
        best = t;
      }
    }
  }
  if (!source) return fail("historyNotFound");

  std::optional<std::string> cwd, branch;
  {
    int fd = ::open(source->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("historyIo");
    auto r = transcript_read_lines(fd, nullptr, [&](std::string_view l) { transcript_scan_cwd_branch(cwd, branch, l); });
    if (!r) return fail("historyIo");
  }
  const stdfs::path target_folder = root / project_dir_name(stdfs::path(target_cwd));
  const stdfs::path target = target_folder / file;
  // Nothing needs copying if the transcript already names the target directory or already lies
  // where the copy would go.
  if ((cwd && *cwd == target_cwd) || *source == target) return ReopenOutcome{branch, std::nullopt};
  // Something at the target that leads out of the projects folder is in the
  // way, as another file there would be: it is neither followed nor replaced.
  {
    std::error_code ec;
    for (const stdfs::path& p : {target_folder, target}) {
      // Looks at the link itself, so one whose target is missing still counts as something in the
      // way.
      if (stdfs::exists(stdfs::symlink_status(p, ec)) && !stays_inside(root_real, p)) return fail("historyTargetExists");
    }
  }

  StagingArea area{staging, {}};
  ReopenJournal journal;
  // Called after each named stage. A fault set for that name makes the stage fail as a real error
  // would, which exercises the rollback.
  auto step = [&](std::string_view name) -> std::expected<void, std::error_code> {
    if (faults.at) {
      if (auto e = faults.at(name)) return std::unexpected(*e);
    }
    return {};
  };
  // Run as a lambda so that each return inside it still reaches the cleanup below.
  ReopenOutcome outcome = [&]() -> ReopenOutcome {
    RewriteRules rules = rewrite_rules_add({}, cwd.value_or(""), target_cwd);
    auto staged = staging_temp_file(area);
    if (!staged) return fail("historyIo");
    if (!copy_transcript_rewriting(*source, *staged, rules) || !step("staged")) return fail("historyIo");
    // Used if the target existed at the start and also if it appeared during the work. Repeating a
    // reopen thus succeeds as long as the copy has not changed since.
    auto compare = [&]() -> ReopenOutcome {
      auto same = files_same_content(*staged, target);
      if (!same) return fail("historyIo");
      return *same ? ReopenOutcome{branch, std::nullopt} : fail("historyTargetExists");
    };
    struct stat tst {};
    if (::stat(target.c_str(), &tst) != 0) {
      if (!create_dir_recorded(journal, target_folder) || !step("folder")) return fail("historyIo");
      stdfs::path session_folder = *source;
      session_folder.replace_extension();
      std::error_code ec;
      // A session folder that is a link out of the projects folder is not copied.
      if (stdfs::is_directory(session_folder, ec) && stays_inside(root_real, session_folder)) {
        // The session folder goes before the transcript, so the transcript does not appear at the
        // target until its folder has been copied.
        if (!copy_tree_rewriting(session_folder, target_folder / session_id, rules, area, journal, 0) ||
            !step("sessionFolder"))
          return fail("historyIo");
      }
      auto inst = install_no_clobber(*staged, target, journal);
      if (!inst || !step("installed")) return fail("historyIo");
      // False means that another file took the name since the check above, and its content decides
      // the outcome.
      if (*inst) return ReopenOutcome{branch, std::nullopt};
      return compare();
    }
    return compare();
  }();
  // An installed hard link is a second name for the same data, so removing the staging name leaves
  // the target whole.
  for (const auto& t : area.temporary) ::unlink(t.c_str());
  // Only an I/O failure is undone; other outcomes keep what was installed.
  if (outcome.error == "historyIo") reopen_rollback(journal);
  return outcome;
}

ReopenOutcome history_prepare_reopen(HistoryIndexer& ix, std::string_view session_id, std::string_view target_cwd) {
  return history_prepare_reopen_at(ix.root(), ix.tmp_folder, session_id, target_cwd);
}

}  // namespace quorrin::history
