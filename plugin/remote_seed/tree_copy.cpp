/*
 * Copies a folder from this PC into the distribution as one byte stream that a Perl script there
 * unpacks. clone_copy_walked compares a fresh walk of the source with the manifest the previous
 * copy left in the destination's `.git`, sends the differences in batches, runs a line-end pass
 * and stores the new manifest last, so a copy that breaks off is compared with the old one next
 * time. this_pc_copy_up sends a plain list of files over the same stream. Stream headers and
 * kUnpackPerl form a pair that must change together, as do manifest text and parser. A
 * mutex-guarded map keeps the digest of each successful copy's manifest.
 */
#include "plugin/remote_seed/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/agents/filters.h"
#include "plugin/clone/create.h"
#include "plugin/transport/transport.h"

namespace quorrin::remote_seed {

namespace {


// The manifest holds one entry a line, so a path with a line break could not be read back.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Reads headers up to NUL, refuses what could leave the destination or go
// through a link inside it, copies contents in 1 MiB pieces into
// "<path>.qr-part" (made owner-only), gives it the record's permission bits
// and renames it into place; a folder record makes the folder with its bits.
constexpr std::string_view kUnpackPerl = R"PL(use strict; use warnings; use File::Path qw(make_path remove_tree); use Fcntl;
binmode STDIN;
my $d = shift @ARGV; $/ = "\0";
my %real;
sub stop { print STDERR "qr-unpack: $_[0]\n"; exit 2; }
sub parents_real {
  my @c = split m{/}, $_[0], -1; pop @c; my $cur = $d;
  for my $c (@c) {
    $cur .= "/$c";
    next if $real{$cur};
    return 0 if -l $cur;
    last unless -e _;
    $real{$cur} = 1 if -d _;
  }
  return 1;
}
while (defined(my $h = <STDIN>)) {
  chomp $h;
  my ($k, $n, $m, $rel) = split / /, $h, 4;
  stop("bad record") unless defined $rel && length $rel && $rel !~ m{^/} && $rel !~ m{(^|/)\.{0,2}(/|$)};
  stop("bad record") unless parents_real($rel);
  my $p = "$d/$rel";
  if ($k eq 'D') { unlink $p if -l $p || -f _; next; }
  stop("bad kind") unless ($k eq 'F' || $k eq 'M') && defined $n && $n =~ /^[0-9]+$/ && $m =~ /^[0-7]{1,4}$/;
  my $mode = oct($m) & 0777;
  if ($k eq 'M') {
    # A folder keeps its owner's access, so the copy and git can write into it.
    unlink $p if -l $p || (-e _ && !-d _);
    unless (-d $p) {
      make_path($p, { error => \my $e });
      if ($e && @$e) { my ($f, $msg) = %{$e->[0]}; stop("mkdir: $msg"); }
    }
    chmod(($mode | 0700), $p) or stop("chmod: $!");
    $real{$p} = 1;
    next;
  }
  (my $dir = $p) =~ s{/[^/]*$}{};
  if (-l $p) { unlink $p; } elsif (-d _) { remove_tree($p); %real = (); }
  unless (-d $dir) {
    make_path($dir, { error => \my $e });
    if ($e && @$e) { my ($f, $msg) = %{$e->[0]}; stop("mkdir: $msg"); }
  }
  # Owner-only until its bytes are in and its own mode is set.
  unlink "$p.qr-part";
  sysopen(my $o, "$p.qr-part", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or stop("open: $!");
  binmode $o;
  my $left = $n;
  while ($left > 0) {
    my $got = read(STDIN, my $buf, $left < 1048576 ? $left : 1048576);
    stop("short read") unless $got;
    print $o $buf or stop("write: $!");
    $left -= $got;
  }
  close $o or stop("close: $!");
  chmod(($mode | 0400), "$p.qr-part") or stop("chmod: $!");
  rename("$p.qr-part", $p) or stop("rename: $!");
}
)PL";

// Writes the whole buffer to a socket; false once the reader has gone.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, and the rest goes in the next round. MSG_NOSIGNAL
    // makes a closed reader an error return; otherwise SIGPIPE could end the whole process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Filled by the writer thread and read by the starting thread after the join, so it needs no lock.
struct WriterResult {
  StreamSent sent;
  std::string read_error;  // a `Fail` record that could not be read
  bool reader_gone = false;
};

// The unpacker happens to read in pieces of this size too, but the two need not agree: the size in
// the header marks where a file ends.
constexpr size_t kPiece = 1 << 20;

// One record's file: its header with the size it has now, then exactly
// that many bytes. A file that shrinks while it is read ends the stream
// (the unpacker then stops short and never renames the part file in).
void stream_write(int fd, const StreamBatch& batch, WriterResult& w) {
  std::string piece;
  piece.resize(kPiece);
  for (const auto& r : batch.records) {
    if (r.kind == StreamRecord::Kind::Delete) {
      if (!send_all(fd, stream_delete_header(r.relpath))) return void(w.reader_gone = true);
      continue;
    }
    if (r.kind == StreamRecord::Kind::Folder) {
      if (!send_all(fd, stream_folder_header(r.mode, r.relpath))) return void(w.reader_gone = true);
      continue;
    }
    // A `Fail` record refuses a link as the last part of its path, so a file replaced by a link
    // since the walk is not read through it.
    const int flags = O_RDONLY | O_CLOEXEC | (r.on_unreadable == StreamRecord::OnUnreadable::Fail ? O_NOFOLLOW : 0);
    int in = ::open(r.local.c_str(), flags);
    int err = in < 0 ? errno : 0;
    struct stat sb {};
    // Asks the open descriptor, so the file checked is the file that will be read. A folder or
    // another special kind gets an error number of its own and is then handled like a failed open.
    if (in >= 0 && ::fstat(in, &sb) != 0) err = errno;
    else if (in >= 0 && !S_ISREG(sb.st_mode)) err = S_ISDIR(sb.st_mode) ? EISDIR : EINVAL;
    if (in >= 0 && err) {
      ::close(in);
      in = -1;
    }
    if (in < 0) {
      // No header has been sent for this record yet, so leaving it out keeps the stream well
      // formed.
      if (r.on_unreadable == StreamRecord::OnUnreadable::Skip) continue;
      // Gone since it was listed, which is no failure. The path is noted so the caller can take it
      // off its manifest, and a delete record goes out when the destination is to lose its copy as
      // well.
      if (err == ENOENT || err == ENOTDIR) {
        w.sent.vanished.push_back(r.relpath);
        if (r.delete_if_gone) {
          if (!send_all(fd, stream_delete_header(r.relpath))) return void(w.reader_gone = true);
          ++w.sent.vanished_deleted;
        }
        continue;
      }
      w.read_error = std::strerror(err);
      return;
    }
    // A file that grows from here on is sent only up to this size, because the unpacker expects
    // the next header right behind the last announced byte.
    const uint64_t size = static_cast<uint64_t>(sb.st_size);
    if (!send_all(fd, stream_file_header(size, static_cast<uint32_t>(sb.st_mode), r.relpath))) {
      ::close(in);
      return void(w.reader_gone = true);
    }
    uint64_t left = size;
    while (left > 0) {
      ssize_t n = ::read(in, piece.data(), static_cast<size_t>(std::min<uint64_t>(left, kPiece)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        w.read_error = n < 0 ? std::strerror(errno) : "the file shrank while it was read";
        ::close(in);
        return;
      }
      if (!send_all(fd, std::string_view(piece.data(), static_cast<size_t>(n)))) {
        ::close(in);
        return void(w.reader_gone = true);
      }
      left -= static_cast<uint64_t>(n);
    }
    ::close(in);
    // Counted once the last byte has been handed to the socket, which doesn't yet mean it was
    // unpacked.
    ++w.sent.files;
    w.sent.bytes += size;
  }
}

}  // namespace

// Writes 3 as "Some(3)" and a missing code as "None", the form used in this code's error texts.
std::string code_text(const std::optional<int32_t>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

namespace {

// The form is kind, size, octal mode and path, split by spaces and ended by NUL. The path comes
// last because the unpacker cuts at the first three spaces only, so a path may hold more. Five
// bytes with mode 0644 at `a/b.txt` give "F 5 644 a/b.txt".
std::string stream_header(char kind, uint64_t size, uint32_t mode, std::string_view relpath) {
  char bits[8];
  std::snprintf(bits, sizeof bits, "%o", mode & 0777);
  std::string h(1, kind);
  h += " " + std::to_string(size) + " " + bits + " ";
  h.append(relpath);
  h.push_back('\0');
  return h;
}

}  // namespace

std::string stream_file_header(uint64_t size, uint32_t mode, std::string_view relpath) {
  return stream_header('F', size, mode, relpath);
}

std::string stream_folder_header(uint32_t mode, std::string_view relpath) { return stream_header('M', 0, mode, relpath); }

// The two zeros only fill their places; the unpacker acts on a delete before it looks at size or
// mode.
std::string stream_delete_header(std::string_view relpath) { return stream_header('D', 0, 0, relpath); }

// `size` counts only toward the batch's limit. The header carries the size found when the file is
// opened for sending.
void stream_push_file(StreamBatch& b, std::string relpath, std::filesystem::path local, uint64_t size,
                      StreamRecord::OnUnreadable on_unreadable, bool delete_if_gone) {
  b.records.push_back(StreamRecord{StreamRecord::Kind::File, std::move(relpath), std::move(local), on_unreadable,
                                   delete_if_gone});
  b.bytes += size;
}

// `relpath` must come without a slash at its end, which the unpacker refuses as a bad record.
// Folders add nothing to the batch's byte count.
void stream_push_folder(StreamBatch& b, std::string relpath, uint32_t mode) {
  StreamRecord r{StreamRecord::Kind::Folder, std::move(relpath), {}, {}, false};
  r.mode = mode;
  b.records.push_back(std::move(r));
}

// The unpacker removes a file or link of this name and leaves a folder standing.
void stream_push_delete(StreamBatch& b, std::string relpath) {
  b.records.push_back(StreamRecord{StreamRecord::Kind::Delete, std::move(relpath), {}, {}, false});
}

// The Perl program travels as an argument, which leaves standard input free for the stream. Both
// it and `dest` go through sq, since the program is full of quotes and dollar signs that the shell
// must not read.
std::string stream_unpack_script(std::string_view dest) {
  return "mkdir -p -- " + sq(dest) + " && perl -e " + sq(kUnpackPerl) + " -- " + sq(dest);
}

std::expected<StreamSent, std::string> this_pc_stream_unpack(const ThisPcRunner& runner, std::string_view dest,
                                                             const StreamBatch& batch) {
  // The command reads its input from sv[0] and the writer thread fills sv[1].
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return std::unexpected(std::string("stream into the distro: ") + std::strerror(errno));
  WriterResult w;
  // The socket buffer is limited, so the bytes have to be written while the command drains them;
  // writing all of them first could block for good. The shutdown at the end gives the unpacker its
  // end of file.
  std::thread writer([&] {
    stream_write(sv[1], batch, w);
    ::shutdown(sv[1], SHUT_WR);
  });
  auto run = runner.run_with_input_fd(stream_unpack_script(dest), sv[0]);
  // A command that ended without reading everything (or a process of it
  // that still holds the socket) must not keep the writer waiting.
  ::shutdown(sv[0], SHUT_RDWR);
  ::shutdown(sv[1], SHUT_RDWR);
  // Must come before `w` is read and before the descriptors are closed, or the writer could go on
  // using a number that has been given to something else.
  writer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  // Asked before the exit code because the command may have succeeded: when a file can't be
  // opened, the stream ends between two records, and the unpacker takes that for a normal end.
  if (!w.read_error.empty()) return std::unexpected("read failed: " + w.read_error);
  if (!run) return std::unexpected(run.error());
  if (run->code != std::optional<int32_t>(0))
    return std::unexpected("stream into the distro failed (code " + code_text(run->code) + ")");
  return std::move(w.sent);
}

// Appends piece by piece and passes over empty ones, so "/a//b" lands at a/b below `folder`;
// appended whole, an absolute path would replace `folder`. A ".." is joined as it stands, unlike
// in relative_name_join.
std::filesystem::path local_path_join_relpath(const std::filesystem::path& folder, std::string_view relpath) {
  std::filesystem::path p = folder;
  size_t at = 0;
  while (at <= relpath.size()) {
    size_t slash = relpath.find('/', at);
    if (slash == std::string_view::npos) slash = relpath.size();
    if (slash > at) p /= std::string(relpath.substr(at, slash - at));
    at = slash + 1;
  }
  return p;
}

namespace {

std::expected<void, std::string> batch_flush(const ThisPcRunner& runner, std::string_view dest, StreamBatch& batch,
                                             StreamSent& total) {
  // Nothing queued means no command is started.
  if (batch.empty()) return {};
  auto sent = this_pc_stream_unpack(runner, dest, batch);
  if (!sent) return std::unexpected(sent.error());
  // Totals grow and the batch is emptied only after a send that worked; after an error both stay
  // as they were.
  total.files += sent->files;
  total.bytes += sent->bytes;
  total.vanished_deleted += sent->vanished_deleted;
  total.vanished.insert(total.vanished.end(), sent->vanished.begin(), sent->vanished.end());
  batch = StreamBatch{};
  return {};
}

// Sends `batch` first when the next file would take it past the limit.
std::expected<void, std::string> batch_make_room(const ThisPcRunner& runner, std::string_view dest, StreamBatch& batch,
                                                 uint64_t next, StreamSent& total) {
  // An empty batch takes a file of any size, so one that is larger than the limit by itself still
  // gets sent. A batch may reach the limit exactly.
  if (batch.empty() || batch.bytes + next <= kStreamBatchLimit) return {};
  return batch_flush(runner, dest, batch, total);
}

}  // namespace

namespace {

// Gives the error its own text, "bad path", while default_error_condition lets it compare equal to
// `std::errc::invalid_argument`.
struct BadPathCategory : std::error_category {
  const char* name() const noexcept override { return "relative_name_join"; }
  std::string message(int) const override { return "bad path"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::invalid_argument);
  }
};

}  // namespace

std::expected<std::filesystem::path, std::error_code> relative_name_join(const std::filesystem::path& folder,
                                                                        std::string_view name) {
  // Static because an error_code keeps only a pointer to its category, which must outlive each
  // error returned from here.
  static const BadPathCategory kBadPath;
  std::filesystem::path p = folder;
  size_t at = 0;
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    const auto piece = name.substr(at, slash - at);
    at = slash + 1;
    if (piece.empty()) continue;
    // Besides the dot names, `:` and `\` are refused: Windows would read "C:" as a drive and "a\b"
    // as two names, so the result could lie somewhere other than the path suggests.
    if (piece == "." || piece == ".." || piece.find_first_of(":\\") != std::string_view::npos)
      return std::unexpected(std::error_code(1, kBadPath));
    p /= std::string(piece);
  }
  return p;
}

std::expected<uint64_t, std::string> this_pc_copy_up(const ThisPcRunner& runner, const std::filesystem::path& local,
                                                     const std::vector<std::string>& relpaths, std::string_view dest) {
  StreamBatch batch;
  StreamSent total;
  for (const auto& rel : relpaths) {
    // Unsafe paths, and below them missing or non-regular ones, are passed over without an error,
    // so the count returned can be lower than the length of the list.
    if (!agents::relpath_is_safe(rel) || has_line_break(rel)) continue;
    const auto path = local_path_join_relpath(local, rel);
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    if (auto r = batch_make_room(runner, dest, batch, static_cast<uint64_t>(sb.st_size), total); !r)
      return std::unexpected(r.error());
    stream_push_file(batch, rel, path, static_cast<uint64_t>(sb.st_size));
  }
  if (auto r = batch_flush(runner, dest, batch, total); !r) return std::unexpected(r.error());
  return total.files;
}

// Compares the whole name with each entry; there are no patterns and no paths.
bool tree_copy_excluded_name(std::string_view name) {
  return std::find(std::begin(kTreeExcludes), std::end(kTreeExcludes), name) != std::end(kTreeExcludes);
}

// The shell function remakes `objects` and `refs` in a `.git` that has a HEAD, as git doesn't
// accept the folder as a repository without them. It prints what was missing, such as
// "objects,refs", and nothing if all is there or mkdir fails. It returns 0 in these cases, so the
// calling script goes on.
std::string qr_git_dirs_definition() {
  return R"SH(qr_git_dirs() {
  g="$1/.git"; m=
  { [ -d "$g" ] && [ -f "$g/HEAD" ]; } || return 0
  [ -d "$g/objects" ] || m=objects
  [ -d "$g/refs" ] || m="${m:+$m,}refs"
  [ -n "$m" ] || return 0
  mkdir -p "$g/objects/info" "$g/objects/pack" "$g/refs/heads" "$g/refs/tags" 2>/dev/null || return 0
  printf %s "$m"
}
)SH";
}

// `var` is a shell variable's name without the dollar sign. `terminator` is the escape as text, a
// backslash and a letter or digit, which the shell's printf turns into the byte. With label `base`
// the line reads "QUORRIN_GIT_REPAIRED=base:objects,refs".
std::string qr_git_dirs_report_line(std::string_view var, std::string_view label, std::string_view terminator) {
  return "qr_r=$(qr_git_dirs \"$" + std::string(var) + "\"); [ -z \"$qr_r\" ] || printf '" + "QUORRIN_GIT_REPAIRED=" +
         std::string(label) + ":%s" + std::string(terminator) + "' \"$qr_r\"\n";
}

std::vector<GitRepair> repaired_git_parse(std::string_view output, std::string_view event) {
  std::vector<GitRepair> out;
  constexpr std::string_view kPrefix = "QUORRIN_GIT_REPAIRED=";
  size_t at = 0;
  while (at <= output.size()) {
    // Scripts end this line with LF or with NUL, so both split. The length 2 is needed because a
    // view made from the bare literal would stop before the NUL.
    size_t end = output.find_first_of(std::string_view("\n\0", 2), at);
    if (end == std::string_view::npos) end = output.size();
    auto piece = output.substr(at, end - at);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (piece.starts_with(kPrefix)) {
      piece.remove_prefix(kPrefix.size());
      GitRepair r;
      // "base:objects,refs" gives where = base and dirs = "objects,refs"; without a colon all of
      // it goes into `dirs`.
      if (auto colon = piece.find(':'); colon != std::string_view::npos) {
        r.where = std::string(piece.substr(0, colon));
        r.dirs = std::string(piece.substr(colon + 1));
      } else {
        r.dirs = std::string(piece);
      }
      kit::warn(event).kv("where", r.where).kv("dirs", r.dirs);
      out.push_back(std::move(r));
    }
    at = end + 1;
  }
  return out;
}

// Follows the pointer files of a linked worktree. If `.git` says "gitdir: /r/.git/worktrees/w" and
// the `commondir` there says "../..", then priv is /r/.git/worktrees/w and common is /r/.git. None
// means that `source` is to be treated as an ordinary folder.
std::optional<LinkedGitDirs> linked_git_dirs(const std::filesystem::path& source) {
  const std::filesystem::path dotgit = source / ".git";
  struct stat sb {};
  // lstat and the regular-file test leave out real `.git` folders and links. A pointer is one
  // short line, so anything above 4096 bytes is not taken for one.
  if (::lstat(dotgit.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > 4096) return std::nullopt;
  auto pointer = [](const std::filesystem::path& file, std::string_view prefix) -> std::optional<std::string> {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return std::nullopt;
    char buf[4097];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string_view t(buf, n);
    if (!t.starts_with(prefix)) return std::nullopt;
    t.remove_prefix(prefix.size());
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    // An empty value or a second line means that the file is no pointer.
    if (t.empty() || t.find('\n') != std::string_view::npos) return std::nullopt;
    return std::string(t);
  };
  auto gitdir = pointer(dotgit, "gitdir: ");
  if (!gitdir) return std::nullopt;
  std::filesystem::path priv(*gitdir);
  // A relative pointer counts from the folder that holds the pointer file: `source` here, and
  // `priv` for `commondir` below.
  if (priv.is_relative()) priv = source / priv;
  priv = priv.lexically_normal();
  std::error_code ec;
  if (!std::filesystem::is_directory(priv, ec)) return std::nullopt;
  // Without a readable `commondir`, as in a submodule, both paths name the same folder.
  std::filesystem::path common = priv;
  if (auto c = pointer(priv / "commondir", "")) {
    common = std::filesystem::path(*c);
    if (common.is_relative()) common = priv / common;
    common = common.lexically_normal();
    if (!std::filesystem::is_directory(common, ec)) return std::nullopt;
  }
  return LinkedGitDirs{std::move(priv), std::move(common)};
}

namespace {

// What of a worktree's private folder names the worktree rather than
// belonging to a repository: a copy carrying them would be a pointer again.
constexpr std::string_view kWorktreeOnly[] = {"commondir", "gitdir", "locked"};

bool worktree_only(std::string_view top) {
  return std::find(std::begin(kWorktreeOnly), std::end(kWorktreeOnly), top) != std::end(kWorktreeOnly);
}

// The walk of one folder into `m` under `prefix`; an entry already there
// stays. `skip` leaves out names at the folder's top.
std::expected<void, std::string> tree_walk_into(TreeManifest& m, const std::filesystem::path& top, const std::string& prefix,
                                                const std::function<bool(std::string_view)>& skip) {
  struct Dir {
    std::filesystem::path path;
    std::string rel;
  };
  // Folders wait on a stack of their own instead of in recursive calls, so a deep tree costs no
  // call depth and only one directory is open at a time.
  std::vector<Dir> stack{{top, prefix}};
  while (!stack.empty()) {
    Dir d = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(d.path.c_str());
    if (!dir) return std::unexpected(std::string("read_dir failed: ") + std::strerror(errno));
    const int dfd = ::dirfd(dir);
    const bool at_top = d.rel == prefix;
    for (;;) {
      // readdir returns null at the end and on an error alike; only errno, cleared beforehand,
      // tells them apart.
      errno = 0;
      dirent* e = ::readdir(dir);
      if (!e) {
        if (errno != 0) {
          // Kept aside because closedir may overwrite errno.
          const int err = errno;
          ::closedir(dir);
          return std::unexpected(std::string("read_dir entry failed: ") + std::strerror(err));
        }
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!text::utf8_valid(name)) continue;
      if (at_top && skip && skip(name)) continue;
      std::string rel = d.rel.empty() ? std::string(name) : d.rel + "/" + std::string(name);
      struct stat sb {};
      // Asked without following links, so a link shows up as one and is skipped below. The walk
      // therefore can't run in circles through a link or leave the tree by one.
      if (::fstatat(dfd, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        ::closedir(dir);
        return std::unexpected(std::string("stat failed: ") + std::strerror(err));
      }
      if (S_ISLNK(sb.st_mode)) continue;
      const uint32_t mode = static_cast<uint32_t>(sb.st_mode) & 0777;
      if (S_ISDIR(sb.st_mode)) {
        if (clone::is_heavy_dir_name(name) || tree_copy_excluded_name(name)) continue;
        // A slash at the end tells folder `a/` from file `a`. Size and time stay 0, so a folder's
        // entry doesn't change merely because its contents do. A folder whose path fails the test
        // is not listed but is still entered, and its entries are tested one by one.
        if (agents::relpath_is_safe(rel) && !has_line_break(rel)) m.emplace(rel + "/", TreeEntry{0, 0, mode, true});
        stack.push_back(Dir{d.path / std::string(name), std::move(rel)});
        continue;
      }
      if (!S_ISREG(sb.st_mode)) continue;
      if (tree_copy_excluded_name(name) || !agents::relpath_is_safe(rel) || has_line_break(rel)) continue;
      // Seconds and nanoseconds in one number: 1 s and 500 ns give 1000000500. Times before 1970
      // are stored as 0.
      const int64_t ns = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
      m.emplace(std::move(rel), TreeEntry{static_cast<uint64_t>(sb.st_size), ns < 0 ? 0 : ns, mode, false});
    }
    ::closedir(dir);
  }
  return {};
}

}  // namespace

std::expected<TreeManifest, std::string> tree_manifest_local(const std::filesystem::path& source) {
  TreeManifest m;
  // A linked worktree's `.git` is a pointer into the user's repository; the
  // copy gets a repository of its own instead: the worktree's own files
  // (its HEAD, index, logs) over the repository's shared ones, without the
  // other worktrees. Git in the copy then never writes into the user's.
  const auto linked = linked_git_dirs(source);
  if (auto r = tree_walk_into(m, source, "", [&](std::string_view n) { return linked && n == ".git"; }); !r)
    return std::unexpected(r.error());
  if (!linked) return m;
  struct stat sb {};
  if (::stat(linked->common.c_str(), &sb) != 0) return std::unexpected(std::string("stat failed: ") + std::strerror(errno));
  // Added by hand, because a walk lists what is in a folder and not the folder itself.
  m.emplace(".git/", TreeEntry{0, 0, static_cast<uint32_t>(sb.st_mode) & 0777, true});
  // Must run before the walk of the shared folder: emplace keeps the first entry, so the
  // worktree's own HEAD and index win over the repository's.
  if (auto r = tree_walk_into(m, linked->priv, ".git", worktree_only); !r) return std::unexpected(r.error());
  if (auto r = tree_walk_into(m, linked->common, ".git", [](std::string_view n) { return n == "worktrees"; }); !r)
    return std::unexpected(r.error());
  return m;
}

// Leads a manifest path back to the file that holds its bytes, and has to choose the same side as
// the two walks in tree_manifest_local. In a worktree `.git/HEAD` is found in priv, while
// `.git/config`, normally missing there, comes from common.
std::filesystem::path tree_source_path(const std::filesystem::path& source, const std::optional<LinkedGitDirs>& linked,
                                       std::string_view rel) {
  if (!linked || !rel.starts_with(".git/")) return local_path_join_relpath(source, rel);
  const std::string_view sub = rel.substr(5);
  const std::string_view top = sub.substr(0, sub.find('/'));
  // The walk of priv left these names out, so an entry with such a name can only stem from the
  // shared folder.
  if (!worktree_only(top)) {
    auto own = local_path_join_relpath(linked->priv, sub);
    struct stat sb {};
    if (::lstat(own.c_str(), &sb) == 0) return own;
  }
  return local_path_join_relpath(linked->common, sub);
}

namespace {

// Change it whenever the fields of an entry change: tree_manifest_parse refuses text that starts
// with another line.
constexpr std::string_view kTreeManifestVersion = "#tree 2";

}  // namespace

// One line an entry with tabs between: kind, size, time, octal mode, path. File `a/b` with 5
// bytes, time 7 and mode 0644 becomes f, 5, 7, 644, a/b. tree_manifest_digest hashes this text, so
// a change of form changes the digests too.
std::string tree_manifest_text(const TreeManifest& m) {
  std::string out(kTreeManifestVersion);
  out.push_back('\n');
  char bits[8];
  for (const auto& [rel, e] : m) {
    std::snprintf(bits, sizeof bits, "%o", e.mode & 0777);
    out += (e.dir ? "d\t" : "f\t") + std::to_string(e.size) + "\t" + std::to_string(e.mtime_ns) + "\t" + bits + "\t";
    out += rel;
    out.push_back('\n');
  }
  return out;
}

// Returns a manifest only when it meets the end marker after a version line. Output that was cut
// short is therefore none at all and never passes for a smaller tree.
std::optional<TreeManifest> tree_manifest_parse(std::string_view output) {
  constexpr std::string_view kBegin = "QUORRIN_MANIFEST_BEGIN\n";
  auto at = output.find(kBegin);
  if (at == std::string_view::npos) return std::nullopt;
  output.remove_prefix(at + kBegin.size());
  TreeManifest m;
  bool versioned = false;
  while (!output.empty()) {
    auto nl = output.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    auto line = output.substr(0, nl);
    output.remove_prefix(nl + 1);
    // The read script prints a line break before the end marker, so that the marker starts a line
    // even if the stored text doesn't end in one. That leaves a blank line here.
    if (line.empty()) continue;
    if (line == "QUORRIN_MANIFEST_END") return versioned ? std::optional<TreeManifest>(std::move(m)) : std::nullopt;
    if (!versioned) {
      if (line != kTreeManifestVersion) return std::nullopt;
      versioned = true;
      continue;
    }
    // kind, size, mtime, mode, relpath
    std::string_view f[5];
    for (int i = 0; i < 4; ++i) {
      auto tab = line.find('\t');
      // The path is what remains after four tabs, so it may hold tabs itself. A line with fewer,
      // such as the script's mark for an unreadable manifest, voids the whole reply.
      if (tab == std::string_view::npos) return std::nullopt;
      f[i] = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    f[4] = line;
    TreeEntry e;
    e.dir = f[0] == "d";
    uint32_t mode = 0;
    if ((!e.dir && f[0] != "f") || f[4].empty() ||
        std::from_chars(f[1].data(), f[1].data() + f[1].size(), e.size).ec != std::errc() ||
        std::from_chars(f[2].data(), f[2].data() + f[2].size(), e.mtime_ns).ec != std::errc() ||
        std::from_chars(f[3].data(), f[3].data() + f[3].size(), mode, 8).ec != std::errc())
      return std::nullopt;
    e.mode = mode & 0777;
    m.insert_or_assign(std::string(f[4]), e);
  }
  return std::nullopt;
}

// Writes beside the manifest and renames over it, so the final name never shows a file that is
// still being written. Without a `.git` the input is read and dropped, which spares the sender a
// broken pipe; the next copy then finds no manifest.
std::string tree_manifest_write_script(std::string_view dest) {
  return "D=" + sq(dest) +
         "; if [ -d \"$D/.git\" ]; then cat > \"$D/.git/quorrin-tree-manifest.tmp\" && mv -f "
         "\"$D/.git/quorrin-tree-manifest.tmp\" \"$D/.git/quorrin-tree-manifest\"; else cat >/dev/null; fi";
}

namespace {

std::string manifest_read_script(std::string_view dest) {
  std::string s = qr_git_dirs_definition();
  s += "DST=";
  s += sq(dest);
  // The destination is made first, so the first copy into a new folder gets an "absent" answer and
  // not a failure.
  s += "\nmkdir -p -- \"$DST\" || exit 3\n";
  s += qr_git_dirs_report_line("DST", "base", "\\n");
  // No begin marker is printed when the file is absent, and that is how the parser learns there is
  // none.
  return s + "QUORRIN_M=\"$DST/.git/quorrin-tree-manifest\"\n"
         "if [ -e \"$QUORRIN_M\" ]; then\n"
         "  echo QUORRIN_MANIFEST_BEGIN\n"
         "  cat \"$QUORRIN_M\" 2>/dev/null || echo QUORRIN_MANIFEST_UNREADABLE\n"
         "  echo; echo QUORRIN_MANIFEST_END\n"
         "else\n"
         "  echo QUORRIN_MANIFEST_ABSENT\n"
         "fi\n";
}

// CRLF working copies of files git stores with LF are made LF again, and
// their index entries re-entered so git reads them as unchanged.
std::string line_end_script(std::string_view dest) {
  std::string s = qr_git_dirs_definition();
  s += "DST=";
  s += sq(dest);
  s += "\nL=.git/quorrin-eol-normalized\n";
  s += qr_git_dirs_report_line("DST", "base", "\\n");
  // `ls-files --eol` shows the line ends of index and working copy; LF in the index with CRLF or
  // mixed ends in the file selects it. Converted paths join those of earlier passes in the list
  // under `.git`, and all listed entries go through `--index-info`, which drops their cached file
  // data, before the refresh compares the files again. autocrlf is turned off so that git doesn't
  // bring CRLF back on a checkout.
  return s + R"SH(cd "$DST" || exit 3
[ -d .git ] || exit 0
G() { git -c core.fsmonitor=false -c core.untrackedCache=false "$@"; }
G config core.autocrlf false || true
lst=$(mktemp) || exit 4
[ -f "$L" ] && cat "$L" > "$lst"
n=0
while IFS= read -r -d '' ent; do
  info=${ent%%$'\t'*}; f=${ent#*$'\t'}
  case "$info" in
    'i/lf '*'w/crlf '*|'i/lf '*'w/mixed '*)
      if [ -f "$f" ] && [ ! -L "$f" ]; then
        perl -i -pe 's/\r\n$/\n/' -- "$f" && { printf '%s\0' "$f" >> "$lst"; n=$((n + 1)); }
      fi ;;
  esac
done < <(G ls-files --eol -z)
if [ -s "$lst" ]; then
  G ls-files -s -z | QR_LST="$lst" perl -0 -ne 'BEGIN { local $/ = "\0"; open(my $l, "<", $ENV{QR_LST}) or die; while (<$l>) { chomp; $w{$_} = 1; } } chomp; my ($meta, $p) = split /\t/, $_, 2; print "$meta\t$p\0" if defined $p && $w{$p};' | G update-index -z --index-info
  G update-index -q --refresh >/dev/null 2>&1
  perl -0 -ne 'print unless $seen{$_}++' < "$lst" > "$L.tmp" && mv -f "$L.tmp" "$L"
fi
rm -f "$lst"
)SH";
}

// The walks the tree copies of this run stored, by source and destination.
struct TreeCopyWalks {
  std::mutex mu;
  std::map<std::string, std::string> digests;
  static std::string key(const std::filesystem::path& source, std::string_view dest) {
    // A path can't contain NUL, so two different pairs never share a key.
    return source.native() + '\0' + std::string(dest);
  }
};
TreeCopyWalks& tree_copy_walks() {
  // Made on first use, which the language guards against racing threads, and shared by all callers
  // in the process.
  static TreeCopyWalks w;
  return w;
}

}  // namespace

// Covers paths, kinds, sizes, times and modes but not contents: an edit that keeps size and time
// gives the same digest.
std::string tree_manifest_digest(const TreeManifest& m) { return crypto::hex_lower(crypto::sha256(tree_manifest_text(m))); }

// None before the first copy of this pair succeeds, while one is running, and after one has
// failed.
std::optional<std::string> tree_copy_walk_digest(const std::filesystem::path& source, std::string_view dest) {
  auto& w = tree_copy_walks();
  std::lock_guard lk(w.mu);
  auto it = w.digests.find(TreeCopyWalks::key(source, dest));
  if (it == w.digests.end()) return std::nullopt;
  return it->second;
}

namespace {

std::expected<TreeCopyOutcome, std::string> clone_copy_walked(const ThisPcRunner& runner, const std::filesystem::path& source,
                                                             std::string_view dest, TreeManifest& walked);

}  // namespace

std::expected<TreeCopyOutcome, std::string> this_pc_clone_copy(const ThisPcRunner& runner,
                                                               const std::filesystem::path& source,
                                                               std::string_view dest) {
  auto& w = tree_copy_walks();
  const auto key = TreeCopyWalks::key(source, dest);
  {
    // Forgotten before the work begins, so a copy that fails halfway leaves no digest that speaks
    // for the destination. The lock is not held during the copy itself.
    std::lock_guard lk(w.mu);
    w.digests.erase(key);
  }
  TreeManifest walked;
  auto out = clone_copy_walked(runner, source, dest, walked);
  if (out) {
    auto digest = tree_manifest_digest(walked);
    std::lock_guard lk(w.mu);
    w.digests.insert_or_assign(key, std::move(digest));
  }
  return out;
}

namespace {

// The copy itself; `walked` is the manifest it leaves in the destination.
std::expected<TreeCopyOutcome, std::string> clone_copy_walked(const ThisPcRunner& runner, const std::filesystem::path& source,
                                                             std::string_view dest, TreeManifest& walked) {
  // Walked before anything is sent. If a file is edited afterwards, the newer bytes may go out
  // under the older size and time, and the next walk then sees a difference and sends it again; a
  // walk made after sending could hide that edit.
  auto local = tree_manifest_local(source);
  if (!local) return std::unexpected(local.error());
  const auto linked = linked_git_dirs(source);
  auto read = runner.run_script(manifest_read_script(dest));
  if (!read) return std::unexpected(read.error());
  if (read->code != std::optional<int32_t>(0))
    return std::unexpected("tree manifest read failed (code " + code_text(read->code) + "): " + read->err);
  repaired_git_parse(read->out, "this_pc.seed_repaired_git");
  // A manifest of an older form, or none, sends everything once.
  const auto remote = tree_manifest_parse(read->out);
  const TreeManifest* before = remote ? &*remote : nullptr;

  // Without an earlier manifest all entries are uploaded and nothing is deleted, since there is no
  // record of which files there came from this source.
  std::vector<std::string> uploads, deletions;
  for (const auto& [rel, v] : *local) {
    if (!before) {
      uploads.push_back(rel);
      continue;
    }
    auto it = before->find(rel);
    if (it == before->end() || it->second != v) uploads.push_back(rel);
  }
  // Files gone here go there too; folders are left.
  if (before)
    for (const auto& [rel, v] : *before)
      if (!v.dir && !local->contains(rel) && agents::relpath_is_safe(rel) && !has_line_break(rel)) deletions.push_back(rel);
  // With no difference the stream, the line-end pass and the manifest write are all left out.
  if (uploads.empty() && deletions.empty()) {
    walked = std::move(*local);
    return TreeCopyOutcome{0, 0, 0, true};
  }

  TreeCopyOutcome out;
  StreamBatch batch;
  StreamSent total;
  // Deletions carry no bytes, so they never fill a batch and all leave with the first one, ahead
  // of the uploads.
  for (const auto& rel : deletions) stream_push_delete(batch, rel);
  out.deleted = deletions.size();
  // In the walk's order, so a folder is made before what it holds.
  for (const auto& rel : uploads) {
    const TreeEntry& e = local->at(rel);
    if (e.dir) {
      // The manifest's `src/` goes out as `src`.
      stream_push_folder(batch, rel.substr(0, rel.size() - 1), e.mode);
      continue;
    }
    if (auto r = batch_make_room(runner, dest, batch, e.size, total); !r) return std::unexpected(r.error());
    // An unreadable file ends the copy instead of leaving a gap that the manifest would hide. One
    // that has vanished is deleted over there only if the earlier manifest listed it.
    stream_push_file(batch, rel, tree_source_path(source, linked, rel), e.size, StreamRecord::OnUnreadable::Fail,
                     before && before->contains(rel));
  }
  if (auto r = batch_flush(runner, dest, batch, total); !r) return std::unexpected(r.error());
  // Taken out so the stored manifest doesn't claim them; if such a file comes back, it counts as
  // new and is sent.
  for (const auto& rel : total.vanished) local->erase(rel);
  out.files = total.files;
  out.bytes = total.bytes;
  out.deleted += total.vanished_deleted;

  // Needs the files and the index in place, so it follows the last batch. It changes sizes and
  // times in the destination only; the manifest keeps the source's values, so converted files
  // don't look changed at the next copy.
  auto eol = runner.run_script(line_end_script(dest));
  if (!eol) return std::unexpected(eol.error());
  if (eol->code != std::optional<int32_t>(0))
    return std::unexpected("line-end pass failed (code " + code_text(eol->code) + "): " + eol->err);
  repaired_git_parse(eol->out, "this_pc.seed_repaired_git");

  auto wrote = runner.run_with_input(tree_manifest_write_script(dest), tree_manifest_text(*local));
  if (!wrote) return std::unexpected(wrote.error());
  if (wrote->code != std::optional<int32_t>(0))
    return std::unexpected("tree manifest write failed (code " + code_text(wrote->code) + ")");
  // Handed over only after the manifest has been stored, so the digest kept by this_pc_clone_copy
  // matches what was written there.
  walked = std::move(*local);
  return out;
}

}  // namespace

}  // namespace quorrin::remote_seed
