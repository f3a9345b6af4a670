/*
 * Copies chosen relative paths from a clone into a project folder and tells for each one whether
 * it worked. `this_pc_promote` drives the run: it filters the paths, has a reader fetch them chunk
 * by chunk, and hands each file's bytes to `promote_contained_write`. `promote_report_build` and
 * `promotion_incomplete_text` then turn the entries into a report and a line of text. Reading and
 * writing both hold a descriptor for the folder reached so far and open the next name relative to
 * it, so a path is never resolved again from the top. The only state shared between calls is the
 * walk hook, kept behind a mutex.
 */
#include "plugin/clone/promote.h"

#include "plugin/clone/relpaths.h"

#include "plugin/clone/contained.h"
#include "base/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/os/os.h"
#include "kit/log.h"
#include "plugin/clone/git.h"

namespace quorrin::clone {

namespace {

namespace bj = boost::json;

std::mutex& hook_mu() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& hook() {
  static std::function<void(std::string_view)> h;
  return h;
}
// The hook is copied under the lock and called after it is released, so a slow hook blocks no
// other walk and a hook may itself call `promote_walk_hook_set` without a deadlock.
void walk_hook(std::string_view part) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lk(hook_mu());
    h = hook();
  }
  if (h) h(part);
}

// Keeps empty parts, so a caller can refuse them: "a//b" gives "a", "", "b", and "a/" gives "a",
// "". Because the loop runs while `a <= rel.size()`, even an empty path gives one empty part, and
// `parts.back()` is valid on any result.
std::vector<std::string> promote_split(std::string_view rel) {
  std::vector<std::string> out;
  size_t a = 0;
  while (a <= rel.size()) {
    size_t b = rel.find('/', a);
    if (b == std::string_view::npos) b = rel.size();
    out.emplace_back(rel.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string o(s);
  // The cast to unsigned char is needed: `tolower` is undefined for the negative values a plain
  // char can hold in UTF-8 text.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Only the text before the first dot counts, since Windows treats "NUL.txt" as the device too.
// "Com1.log" gives the stem "com1" and is reserved; "common.h" gives "common", which is not four
// characters long, and passes.
bool reserved_device_stem(std::string_view part) {
  std::string stem = lower_ascii(part.substr(0, part.find('.')));
  static const std::array<std::string_view, 6> plain{"con", "prn", "aux", "nul", "conin$", "conout$"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9')
    return true;
  return false;
}


// Appends to `out` until end of file. On false, `out` may already hold part of the file, so the
// caller must drop it.
bool read_fd_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Opens one folder part below `dir` without following a link: the fd, or
// the reason it cannot be used.
std::expected<os::Fd, PromoteReason> open_part_dir(int dir, const std::string& part, bool create) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return os::Fd(fd);
    // Saved at once, because the calls below overwrite errno.
    int err = errno;
    if (err == ENOENT && create && attempt == 0) {
      // EEXIST is no failure: someone else made the name first, and the second attempt opens
      // whatever is there under the same no-follow rule.
      if (::mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(PromoteReason::IoError);
      continue;
    }
    // A link can fail the open with ELOOP or ENOTDIR depending on the platform, so the entry
    // itself is looked at to tell a link from other errors.
    struct stat st{};
    if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(PromoteReason::SymlinkEscape);
    return std::unexpected(PromoteReason::IoError);
  }
  return std::unexpected(PromoteReason::IoError);
}

// The clone side: a regular file reached without links, or Missing.
PromoteRead read_clone_file(int root, const std::string& rel) {
  auto parts = promote_split(rel);
  // A duplicate, so that moving `cur` down the tree leaves the caller's `root` open for the next
  // path.
  os::Fd cur(::dup(root));
  if (!cur) return {PromoteRead::Kind::Unreadable, {}, false};
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {};
      return {PromoteRead::Kind::Unreadable, {}, false};
    }
    cur = os::Fd(fd);
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is then checked
  // on the opened descriptor, so the file tested is the file read.
  int fd = ::openat(cur.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {};
    return {PromoteRead::Kind::Unreadable, {}, false};
  }
  os::Fd f(fd);
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return {PromoteRead::Kind::Unreadable, {}, false};
  if (!S_ISREG(st.st_mode)) return {};
  PromoteRead r{PromoteRead::Kind::Bytes, {}, false};
  if (!read_fd_all(f.get(), r.bytes)) return {PromoteRead::Kind::Unreadable, {}, false};
  return r;
}

}  // namespace

std::string_view promote_reason_word(PromoteReason r) {
  switch (r) {
    case PromoteReason::UnsafeRelpath: return "unsafeRelpath";
    case PromoteReason::TransferFailed: return "transferFailed";
    case PromoteReason::IoError: return "ioError";
    case PromoteReason::SymlinkEscape: return "symlinkEscape";
    case PromoteReason::UnsupportedPlatform: return "unsupportedPlatform";
  }
  return "ioError";
}

// A failed entry without a reason is reported as "ioError". An empty list gives a complete report.
PromoteReport promote_report_build(const std::vector<PromoteEntry>& entries) {
  PromoteReport r;
  for (const auto& e : entries) {
    if (e.promoted) r.promoted.push_back(e.rel);
    else r.failed.push_back({e.rel, std::string(promote_reason_word(e.reason.value_or(PromoteReason::IoError)))});
  }
  r.complete = r.failed.empty();
  return r;
}

// One failed "a.txt" gives promotionIncomplete:{"failed":["a.txt"],"reasons":{"a.txt":"ioError"}}.
// A path that failed twice is listed twice in `failed` but has one key in `reasons`, holding the
// later word.
std::string promotion_incomplete_text(const PromoteReport& r) {
  bj::array failed;
  bj::object reasons;
  for (const auto& f : r.failed) {
    failed.emplace_back(f.rel);
    reasons[f.rel] = f.reason.empty() ? "ioError" : f.reason;
  }
  bj::object o;
  o["failed"] = std::move(failed);
  o["reasons"] = std::move(reasons);
  return "promotionIncomplete:" + bj::serialize(o);
}

bool promote_relpath_ok(std::string_view rel) {
  // No git folder under any spelling a case-blind file system equates.
  if (!relpath_components_safe(rel)) return false;
  if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return false;
  if (rel.size() >= 2 && rel[1] == ':') return false;
  for (unsigned char c : rel)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
  for (const auto& part : promote_split(rel)) {
    // Empty parts must be refused before the next line, which calls `back()` on the part.
    if (part.empty() || part == "." || part == "..") return false;
    // Windows drops trailing dots and spaces from a name, so "a." and "a" would be one file there.
    if (part.back() == '.' || part.back() == ' ') return false;
    if (reserved_device_stem(part)) return false;
  }
  return true;
}

std::expected<std::vector<PromoteRead>, std::string> this_pc_promote_read(const std::filesystem::path& clone,
                                                                          const std::vector<std::string>& rels) {
  int root = ::open(clone.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::unexpected(std::string("open clone: ") + std::strerror(errno));
  os::Fd rootfd(root);
  // git's view of each path's index endings, one run for the chunk; the
  // clone's own configuration cannot make it run a program.
  std::map<std::string, bool> lf;
  // With `-z` git ends each record with a NUL and leaves names unquoted, so they can be compared
  // with `rels` byte for byte. `:(literal)` keeps characters such as `*` or `[` in a file name
  // from acting as a pattern.
  std::vector<std::string> args{"-c", "core.fsmonitor=false", "-c", "core.quotePath=false", "ls-files", "--eol", "-z", "--"};
  for (const auto& r : rels) args.push_back(":(literal)" + r);
  // A failed git run is tolerated: the map stays empty, `eol_lf` stays false and the files are
  // still read. The same holds for a path git does not list, such as an untracked one.
  if (auto out = clone_git_stdout(clone, args)) {
    size_t a = 0;
    while (a < out->size()) {
      size_t b = out->find('\0', a);
      if (b == std::string::npos) b = out->size();
      std::string_view rec(out->data() + a, b - a);
      // A record reads like "i/lf    w/crlf  attr/", a tab, then the path. The space in "i/lf "
      // ends the word, and "i/crlf" or "i/mixed" give false.
      if (auto tab = rec.find('\t'); tab != std::string_view::npos)
        lf[std::string(rec.substr(tab + 1))] = rec.substr(0, tab).starts_with("i/lf ");
      a = b + 1;
    }
  }
  std::vector<PromoteRead> out;
  out.reserve(rels.size());
  for (const auto& r : rels) {
    PromoteRead one = read_clone_file(rootfd.get(), r);
    if (auto it = lf.find(r); it != lf.end()) one.eol_lf = it->second;
    out.push_back(std::move(one));
  }
  return out;
}

// Returns nothing on success, otherwise the reason. Folders made on the way stay when a later step
// fails.
std::optional<PromoteReason> promote_contained_write(const std::filesystem::path& root, std::string_view rel,
                                                     std::string_view bytes, bool eol_lf) {
  auto parts = promote_split(rel);
  if (parts.empty() || !promote_relpath_ok(rel)) return PromoteReason::UnsafeRelpath;
  std::error_code ec;
  // Links in the project root's own path are resolved here and allowed; the no-follow rule starts
  // with the first part below it.
  auto canon = std::filesystem::canonical(root, ec);
  if (ec) return PromoteReason::IoError;
  os::Fd cur(::open(canon.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return PromoteReason::IoError;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = open_part_dir(cur.get(), parts[i], true);
    if (!next) return next.error();
    cur = std::move(*next);
    walk_hook(parts[i]);
  }
  const std::string& name = parts.back();
  struct stat st{};
  bool exists = false;
  if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return PromoteReason::SymlinkEscape;
    if (S_ISDIR(st.st_mode)) return PromoteReason::IoError;
    // `st` describes a file to be replaced only when this is true; the line-ending and mode steps
    // below depend on it.
    exists = S_ISREG(st.st_mode);
  }
  std::string converted;
  std::string_view data = bytes;
  // With a present copy "x\r\n", the bytes "a\nb\n" become "a\r\nb\r\n". Bytes that already hold a
  // carriage return are left alone, which prevents "\r\r\n". If the present copy cannot be read,
  // the bytes go out unchanged.
  if (eol_lf && exists && bytes.find('\r') == std::string_view::npos) {
    os::Fd present(::openat(cur.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::string old;
    if (static_cast<bool>(present) && read_fd_all(present.get(), old) && old.find('\r') != std::string::npos) {
      converted.reserve(bytes.size() + bytes.size() / 16);
      for (char c : bytes) {
        if (c == '\n') converted.push_back('\r');
        converted.push_back(c);
      }
      data = converted;
    }
  }
  // The temporary file is made new in the folder the walk holds: a file or
  // link of that name is removed first (the link itself, never its target).
  const std::string tmp = "." + name + ".qr-promote";
  (void)::unlinkat(cur.get(), tmp.c_str(), 0);
  // A replaced file keeps its permission bits but loses setuid and setgid: 04755 becomes 0755. A
  // new file asks for 0666, less the umask.
  mode_t mode = exists ? (st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) : 0666;
  os::Fd out(::openat(cur.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return PromoteReason::IoError;
  // The umask may have removed bits at creation, for example 0664 made as 0644 under umask 022;
  // this restores them.
  if (exists) (void)::fchmod(out.get(), mode);
  // The data is synced before the rename, so a crash should not leave the final name on a file
  // whose content never reached the disk.
  if (!fs::write_all(out.get(), data) || ::fsync(out.get()) != 0) return PromoteReason::IoError;  // the temporary stays
  out = os::Fd();
  // Both names are relative to the held folder, so the rename stays within it and swaps the file
  // in one step: a reader sees the old content or the new. A link put at `name` since the check is
  // replaced, not followed.
  if (::renameat(cur.get(), tmp.c_str(), cur.get(), name.c_str()) != 0) {
    (void)::unlinkat(cur.get(), tmp.c_str(), 0);
    return PromoteReason::IoError;
  }
  return std::nullopt;
}

std::vector<PromoteEntry> this_pc_promote(const std::filesystem::path& project, const std::filesystem::path& clone,
                                          const std::vector<std::string>& rels, const PromoteReader& reader) {
  std::vector<PromoteEntry> entries;
  std::vector<std::string> work;
  std::vector<RelpathOutcome> refused;
  for (auto& r : relpath_filter_refusing(rels, refused)) {
    if (promote_relpath_ok(r)) work.push_back(std::move(r));
    else refused.push_back({r, "unsafeRelpath", false});
  }
  for (auto& r : refused) entries.push_back({std::move(r.relpath), PromoteReason::UnsafeRelpath, false});
  // Counts failures among the accepted paths; refused ones appear in the entries but not in this
  // number.
  size_t failed = 0;
  // With 70 accepted paths the chunks start at 0, 32 and 64, and the last holds 6.
  for (size_t at = 0; at < work.size(); at += kPromoteChunk) {
    std::vector<std::string> chunk(work.begin() + static_cast<std::ptrdiff_t>(at),
                                   work.begin() + static_cast<std::ptrdiff_t>(std::min(work.size(), at + kPromoteChunk)));
    std::vector<std::optional<PromoteRead>> results(chunk.size());
    // Results are matched to paths by index, so an answer of another length is treated as a failed
    // chunk.
    if (auto all = reader(clone, chunk); all && all->size() == chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) results[i] = std::move((*all)[i]);
    } else {
      // The chunk failed as a whole: each path alone, once.
      for (size_t i = 0; i < chunk.size(); ++i)
        if (auto one = reader(clone, {chunk[i]}); one && one->size() == 1) results[i] = std::move((*one)[0]);
    }
    for (size_t i = 0; i < chunk.size(); ++i) {
      PromoteEntry e{chunk[i], std::nullopt, false};
      if (!results[i] || results[i]->kind == PromoteRead::Kind::Unreadable) {
        e.reason = PromoteReason::TransferFailed;
      } else if (results[i]->kind == PromoteRead::Kind::Missing) {
        // The clone has no such file, so there is nothing to copy; the entry counts as promoted
        // and the project's own copy is left as it is.
        e.promoted = true;
      } else {
        e.reason = promote_contained_write(project, chunk[i], results[i]->bytes, results[i]->eol_lf);
        e.promoted = !e.reason;
      }
      if (!e.promoted) ++failed;
      entries.push_back(std::move(e));
    }
  }
  if (failed > 0) kit::warn("this_pc.promote").kv("outcome", "partial").kv("files", work.size()).kv("failed", failed);
  return entries;
}

// An empty function turns the hook off. A walk that has already copied the former hook may still
// call it once after this returns.
void promote_walk_hook_set(std::function<void(std::string_view part)> hook_fn) {
  std::lock_guard lk(hook_mu());
  hook() = std::move(hook_fn);
}

}  // namespace quorrin::clone
