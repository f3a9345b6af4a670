/*
 * Finds the agent's edits by weighing three digests of each changed file: the clone's now, the
 * clone's at the thread's start and the Windows copy's. this_pc_tracked_edits_probe runs the
 * script from tracked_edits_script, logs repaired git folders found in the reply and hands the
 * same text to tracked_edits_read, which hashes the Windows side. Script and reader share one
 * record form, four fields and a path split by spaces and ended by NUL, so they must change
 * together.
 */
#include "plugin/remote_seed/tracked_edits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "base/crypto/crypto.h"
#include "kit/log.h"
#include "plugin/agents/filters.h"
#include "plugin/remote_seed/tree_copy.h"
#include "plugin/transport/transport.h"

namespace quorrin::remote_seed {

namespace {

// Lower-case, two digits a byte, so the result compares equal to the text the script's sha256sum
// prints.
std::string hex_of(const crypto::Sha256& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The Windows copy's digest as it is, and with every CR before an LF taken
// out, read in 1 MiB pieces (a CR at the end of one piece waits for the
// next). None when it cannot be read as a regular file.
struct WindowsDigests {
  std::string plain, lf;
  // Set by a CR anywhere, also one without an LF after it. While it is false, `plain` and `lf` are
  // equal.
  bool has_cr = false;
};
std::optional<WindowsDigests> windows_digests(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO and O_NOCTTY from adopting a terminal; the
  // fstat below then turns away what is not a regular file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  crypto::Sha256Stream plain, lf;
  WindowsDigests out;
  std::string buf(1 << 20, '\0');
  std::string folded;
  bool pending_cr = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    const std::string_view piece(buf.data(), static_cast<size_t>(n));
    plain.update(piece);
    folded.clear();
    for (char c : piece) {
      // Settles the CR held back from the character before: dropped if an LF follows, given back
      // otherwise. In a, CR, CR, LF, b the second CR releases the first, the LF drops the second,
      // and a, CR, LF, b is hashed.
      if (pending_cr) {
        pending_cr = false;
        if (c != '\n') folded.push_back('\r');
      }
      if (c == '\r') {
        out.has_cr = true;
        pending_cr = true;
        continue;
      }
      folded.push_back(c);
    }
    lf.update(folded);
  }
  ::close(fd);
  // A CR as the file's last byte has no LF after it, so it counts.
  if (pending_cr) lf.update("\r");
  out.plain = hex_of(plain.finish());
  out.lf = hex_of(lf.finish());
  return out;
}

}  // namespace

std::string tracked_edits_script(std::string_view clone) {
  std::string s = qr_git_dirs_definition();
  // The list is made by a pipe into a loop. Without pipefail a failing `git diff` would end as
  // success with no records and read as "no edits".
  s += "set -o pipefail\nCLONE=" + transport::transport_shell_quote(clone) +
       "\nSTART=" + transport::transport_shell_quote("refs/quorrin/thread-start") + "\n";
  // Ends in NUL like the records, so the reader can split it off and skip it.
  s += qr_git_dirs_report_line("CLONE", "clone", "\\0");
  // Prints "<now> <start> <1 if the index has LF> <size> <path>". A repository without a commit is
  // compared with the empty tree, and a missing thread-start ref is replaced by that same base. A
  // start of "-" marks a modified file that the start tree lacks; an added one lacking there is
  // passed over.
  s += R"SH(cd "$CLONE" || exit 3
h() { if command -v sha256sum >/dev/null 2>&1; then sha256sum; else shasum -a 256; fi | cut -c1-64; }
B=HEAD
if ! git rev-parse -q --verify HEAD >/dev/null 2>&1; then B=$(git hash-object -t tree /dev/null) || exit 4; fi
git rev-parse -q --verify "$START^{tree}" >/dev/null 2>&1 || START=$B
git -c core.fsmonitor=false --literal-pathspecs diff --name-status -z --no-renames --diff-filter=AM "$B" -- |
while IFS= read -r -d '' st && IFS= read -r -d '' p; do
  { [ -f "$p" ] && [ ! -L "$p" ]; } || continue
  s=-
  if git cat-file -e "$START:$p" 2>/dev/null; then s=$(git cat-file blob "$START:$p" | h)
  elif [ "$st" = A ]; then continue; fi
  c=$(h < "$p")
  e=0
  case "$(git --literal-pathspecs ls-files --eol -- "$p" | head -n 1)" in 'i/lf '*) e=1 ;; esac
  printf '%s %s %s %s %s\0' "$c" "$s" "$e" "$(wc -c < "$p" | tr -d ' ')" "$p"
done
)SH";
  return s;
}

TrackedEditsReport tracked_edits_read(std::string_view out, const std::filesystem::path& windows) {
  TrackedEditsReport r;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\0', at);
    if (end == std::string_view::npos) end = out.size();
    auto rec = out.substr(at, end - at);
    at = end + 1;
    if (rec.empty() || rec.starts_with("QUORRIN_GIT_REPAIRED=")) continue;
    std::string_view f[4];
    bool ok = true;
    // Cuts at the first four spaces only, so spaces in the path stay in `rec`.
    for (auto& x : f) {
      auto sp = rec.find(' ');
      if (sp == std::string_view::npos) {
        ok = false;
        break;
      }
      x = rec.substr(0, sp);
      rec.remove_prefix(sp + 1);
    }
    uint64_t size = 0;
    if (ok) {
      auto [p, ec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), size);
      ok = !f[3].empty() && ec == std::errc() && p == f[3].data() + f[3].size();
    }
    const std::string_view path = rec;
    // A bad record sets the flag and the loop goes on, so the other edits are still reported.
    if (!ok || path.empty() || !agents::relpath_is_safe(path) || path.find_first_of("\r\n") != std::string_view::npos) {
      r.unreadable = true;
      continue;
    }
    const std::string_view c = f[0], s = f[1];
    const bool lf_index = f[2] == "1";
    const bool start_known = s != "-";
    // Differs from HEAD but not from the thread's start, so there is no edit to report.
    if (start_known && s == c) continue;
    auto w = windows_digests(local_path_join_relpath(windows, path));
    if (!w) {
      r.edits.push_back({std::string(path), size, true});
      continue;
    }
    if (w->plain == c) continue;
    const bool lf_match = lf_index && w->has_cr;
    if (lf_match && w->lf == c) continue;
    // If the Windows copy still equals the start version, as it is or with CRLF folded, only the
    // clone has moved on and there is no conflict. If it matches neither start nor clone, both
    // sides changed. An unknown start can't show this, so it counts as a conflict.
    const bool untouched = start_known && (s == w->plain || (lf_match && s == w->lf));
    r.edits.push_back({std::string(path), size, !untouched});
  }
  if (r.unreadable) kit::warn("this_pc.tracked_edits unreadable records");
  return r;
}

std::expected<TrackedEditsReport, std::string> this_pc_tracked_edits_probe(const SeedRunner& runner,
                                                                          std::string_view clone,
                                                                          const std::filesystem::path& windows) {
  auto run = runner.run_script(tracked_edits_script(clone));
  if (!run) return std::unexpected(run.error());
  // A run that ended without an exit code fails this test too, since an empty optional is not
  // equal to 0.
  if (run->code != std::optional<int32_t>(0))
    return std::unexpected("tracked-edit probe failed (code " + code_text(run->code) + "): " + run->err);
  repaired_git_parse(run->out, "this_pc.close_repaired_git");
  return tracked_edits_read(run->out, windows);
}

}  // namespace quorrin::remote_seed
