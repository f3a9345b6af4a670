/*
 * Fetches files from a clone in two ways: through a Perl script whose reply is parsed here, or
 * through rsync into a local folder. The script way sends NUL-ended paths on stdin and gets one
 * answer per path in the same order, so the parser needs only the number of paths to match answers
 * to names. The rsync way filters the names first and treats an incomplete file list as a failure,
 * whatever the exit code.
 */
#include "plugin/remote_seed/promote_down.h"

#include <charconv>

#include "kit/log.h"
#include "plugin/clone/relpaths.h"
#include "plugin/remote_seed/runner.h"
#include "plugin/remote_seed/tree_copy.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/remote_paths.h"
#include "plugin/transport/transport.h"

namespace quorrin::remote_seed {

namespace {

// Reads NUL-framed paths; for each, git's index ending, then the file's
// bytes when it is a regular file reached without a link ("F <lf> <n>\0"
// and the bytes), "E\0" when it cannot be opened, "M\0" otherwise.
constexpr std::string_view kFetchPerl = R"PL(use strict; use warnings;
binmode STDOUT; binmode STDIN; $/ = "\0";
my @paths; while (my $p = <STDIN>) { chomp $p; push @paths, $p; }
for my $p (@paths) {
  my $e = 0;
  if (open(my $g, '-|', 'git', '--literal-pathspecs', 'ls-files', '--eol', '--', $p)) {
    my $l = <$g>; $e = 1 if defined $l && $l =~ /^i\/lf /; close $g;
  }
  my $through_link = 0; my $cur = '';
  my @c = split m{/}, $p; pop @c;
  for my $c (@c) { $cur .= ($cur eq '' ? '' : '/') . $c; if (-l $cur) { $through_link = 1; last; } }
  if (!$through_link && -f $p && !-l $p) {
    if (open(my $f, '<:raw', $p)) { local $/; my $b = <$f>; $b = '' unless defined $b; close $f;
      print "F $e " . length($b) . "\0" . $b; }
    else { print "E\0"; }
  } else { print "M\0"; }
}
)PL";

}  // namespace

// The script takes paths relative to the clone, so perl starts only if the cd worked. The Perl
// text itself holds single quotes and has to pass through the shell quoting. File names travel on
// stdin and never become part of the command.
std::string promote_fetch_script(std::string_view clone) {
  return "cd " + transport::transport_shell_quote(clone) + " && perl -e " + transport::transport_shell_quote(kFetchPerl);
}

// Each answer is a header up to a NUL, followed for "F" by exactly the stated number of bytes. The
// reply "F 1 3", NUL, "abc", "M", NUL read for two paths gives three bytes with eol_lf set, then a
// missing file. Since the length bounds the content, a file may hold NULs itself. One bad header
// voids the whole reply, because the start of the next answer is then unknown.
std::optional<std::vector<clone::PromoteRead>> promote_fetch_parse(std::string_view reply, size_t paths) {
  std::vector<clone::PromoteRead> out;
  size_t at = 0;
  for (size_t i = 0; i < paths; ++i) {
    size_t nul = reply.find('\0', at);
    if (nul == std::string_view::npos) return std::nullopt;
    auto head = reply.substr(at, nul - at);
    at = nul + 1;
    clone::PromoteRead r;
    if (head == "E") {
      r.kind = clone::PromoteRead::Kind::Unreadable;
    } else if (head == "M") {
      r.kind = clone::PromoteRead::Kind::Missing;
    } else if (head.starts_with("F ")) {
      auto rest = head.substr(2);
      auto sp = rest.find(' ');
      if (sp == std::string_view::npos) return std::nullopt;
      auto flag = rest.substr(0, sp), len = rest.substr(sp + 1);
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
      // The length has to be digits to its end and fit into what is left of the reply. As at is
      // never past the end, the subtraction cannot wrap, and a reply that was cut off is refused
      // rather than returned as a shorter file.
      if (len.empty() || ec != std::errc() || p != len.data() + len.size() || n > reply.size() - at) return std::nullopt;
      r.kind = clone::PromoteRead::Kind::Bytes;
      r.eol_lf = flag == "1";
      r.bytes = std::string(reply.substr(at, n));
      at += n;
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::expected<std::vector<clone::PromoteRead>, std::string> this_pc_promote_fetch(const ThisPcRunner& runner,
                                                                                 std::string_view clone,
                                                                                 const std::vector<std::string>& rels) {
  std::string input;
  for (const auto& r : rels) {
    input += r;
    // A NUL cannot occur in a path, so names with blanks or line breaks arrive whole.
    input.push_back('\0');
  }
  auto run = runner.run_with_input(promote_fetch_script(clone), input);
  if (!run) return std::unexpected(run.error());
  // A run that has no exit code at all fails here as well.
  if (run->code != std::optional<int32_t>(0))
    return std::unexpected("promote fetch failed (code " + code_text(run->code) + ")");
  auto parsed = promote_fetch_parse(run->out, rels.size());
  if (!parsed) return std::unexpected(std::string("promote fetch reply unreadable"));
  return std::move(*parsed);
}

// Brings down the names that pass both filters and says nothing to the caller about those left
// out. With no name left it succeeds at once, before the transport is even looked at.
std::expected<void, std::string> remote_promote_down(const transport::HostTransport& t, std::string_view remote_clone,
                                                     const std::filesystem::path& local,
                                                     const std::vector<std::string>& rels) {
  auto kept = seed_relpath_filter(rels);
  std::erase_if(kept, [](const std::string& r) { return !clone::promote_relpath_ok(r); });
  if (kept.empty()) return {};
  const auto* s = std::get_if<transport::Ssh>(&t);
  if (!s) return std::unexpected(std::string("remote seed requires an SSH transport"));
  const auto distro = transport::transport_ssh_distro();
  auto dst = transport::transport_rsync_local_path(distro, local);
  if (!dst) return std::unexpected(dst.error());
  // --files-from keeps each name's folders, so "a/b.txt" lands in "a/b.txt" below the local
  // folder. -p and -t carry over permissions and times. Without -r a listed folder's contents are
  // not copied, and without -l links are skipped.
  std::vector<std::string> words{"rsync",
                                 "-ptz",
                                 "--files-from=-",
                                 "-e",
                                 transport::transport_rsync_rsh(s->control_path),
                                 s->target + ":" + std::string(remote_clone) + "/",
                                 *dst + "/"};
  const platform::Command c = seed_rsync_command(distro, words);
  // One name per line, as --files-from reads them without --from0.
  std::string list;
  for (const auto& r : kept) {
    if (!list.empty()) list.push_back('\n');
    list += r;
  }
  auto run = transport::transport_run_bounded(c, list, transport::remote_run_options(std::chrono::seconds(1800)), "rsync down");
  if (!run) return std::unexpected(run.error());
  // Tested before the exit code: rsync given a shortened list could copy just those files and
  // still exit with 0.
  if (!run->stdin_complete) {
    kit::warn("remote_seed: writing rsync-down files-from failed");
    return std::unexpected(std::string("rsync promote-down did not receive its file list"));
  }
  const int32_t code = transport::exit_code_i32(run->exit_code);
  if (code != 0) {
    kit::warn("remote_seed: rsync promote-down exited")
        .kv("code", "Some(" + std::to_string(code) + ")")
        .kv("files", static_cast<uint64_t>(kept.size()));
    return std::unexpected("rsync promote-down exited with code Some(" + std::to_string(code) + ")");
  }
  return {};
}

}  // namespace quorrin::remote_seed
