/*
 * Loads and replaces settings files, either straight from this PC's disk or on a Linux machine
 * that is reached by running shell scripts. On the remote side a runner carries a generated script
 * out and its printed answer back: prefetch parses the answer into baselines, read looks a
 * baseline up without any run, and write sends a script that replaces the file if it still matches
 * its baseline. A remote path therefore has to be prefetched, or opened together with the store,
 * before it can be written; a write that succeeds leaves its content as the next baseline. The
 * local store keeps no such state and relies on its caller holding the lock from read to write.
 */
#include "plugin/harness/settings_store.h"

#include <sys/stat.h>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "plugin/harness/claude_config.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/redact.h"
#include "base/text/digits.h"

namespace quorrin::harness {

namespace vz = vuvudazid;
using transport::transport_shell_quote;

// Exit codes other than 255 are not errors here: a script that ends in "exit 3" comes back as a
// normal RunOutput with exit_code 3, and the caller has to look at it.
std::expected<kit::RunOutput, std::string> ssh_script_run(const transport::HostTransport& t, std::string_view script,
                                                         uint64_t timeout_secs) {
  auto cmd = transport::transport_ssh_exec_command(t);
  if (!cmd) return std::unexpected(std::string("cannot probe a non-SSH transport"));
  const auto opts = transport::remote_run_options(std::chrono::seconds(timeout_secs));
  std::expected<kit::RunOutput, std::string> out;
  if (std::holds_alternative<transport::Ssh>(t)) {
    auto run = kit::subprocess_run(*cmd, script, opts);
    if (!run) {
      const kit::RunError& e = run.error();
      switch (e.kind) {
        case kit::RunError::Kind::Spawn:
          return std::unexpected("could not start ssh: " + (e.refused ? *e.refused : e.error.message()));
        case kit::RunError::Kind::Stopped: return std::unexpected(std::string("host is unreachable over SSH"));
        // No wording of its own: the break leads to the general "ssh failed: " return after the
        // switch.
        case kit::RunError::Kind::Wait: break;
      }
      return std::unexpected("ssh failed: " + e.error.message());
    }
    out = std::move(*run);
  } else {
    out = transport::transport_run_bounded(*cmd, script, opts, "remote shell");
    if (!out) return out;
  }
  // ssh exits with 255 for its own failures and otherwise passes on the remote command's code. A
  // script that itself ends in "exit 255" cannot be told apart and gives the same error.
  if (transport::exit_code_i32(out->exit_code) == 255) return std::unexpected(std::string("host is unreachable over SSH"));
  return out;
}

// The lambda owns its copy of the target, so the runner may outlive the caller's. On the SSH path
// the script's exit code is dropped: a script that failed halfway still returns what it printed,
// which is why a write is judged by its WS_ lines.
SettingsScriptRunner settings_transport_runner(transport::HostTransport target) {
  return [target = std::move(target)](const std::string& script) -> std::expected<std::string, std::string> {
    if (!std::holds_alternative<transport::Ssh>(target)) return transport::transport_run_script_bytes(target, script, 20);
    auto run = ssh_script_run(target, script, 20);
    if (!run) return std::unexpected(run.error());
    // A cut output may end inside a file's bytes, so the whole answer is refused instead of being
    // parsed.
    if (run->out.truncated)
      return std::unexpected("remote shell printed more output than is read (" + std::to_string(run->out.bytes.size()) +
                             " bytes kept)");
    return text::utf8_lossy(run->out.bytes);
  };
}

std::expected<RemoteSettingsStore, std::string> remote_settings_open(SettingsScriptRunner runner) {
  auto out = runner("printf '%s' \"$HOME\"\n");
  if (!out) return std::unexpected(out.error());
  std::string_view home = text::trim_ascii(*out);
  if (home.empty() || home.front() != '/') return std::unexpected(std::string("remoteHomeUnknown"));
  return RemoteSettingsStore(std::string(home), std::move(runner));
}

// Runs nothing on the machine. A path that was not recorded before reads as unreadable, which in
// turn makes write refuse it.
SettingsBaseline RemoteSettingsStore::read(const std::string& path) const {
  return baselines_->host_settings_snapshot_read(path);
}

// Holds the paths whose last answer was BIG, since the baseline alone shows those as plain
// unreadable.
bool RemoteSettingsStore::too_large(const std::string& path) const { return too_large_.contains(path); }

// Success here carries a null pointer, so callers must test the expected and not the pointer
// inside it. Holding the result keeps nobody out.
std::expected<SettingsLock, std::string> RemoteSettingsStore::lock(const std::string&) {
  // The write script takes the machine's lock itself.
  return SettingsLock();
}

std::string RemoteSettingsStore::join(const std::string& base, const std::vector<std::string>& parts) const {
  return vz::remote_path_join(vz::RemotePathStyle::backslash_to_slash, base, parts);
}

namespace {

// The read of one file, `q` a shell word naming it.
std::string settings_read_block(const std::string& q, size_t max_file) {
  // The shell's arithmetic drops the blanks some wc put around the count,
  // one process fewer than a tr.
  return "if [ -f " + q + " ] && [ -r " + q + " ]; then n=$(wc -c < " + q + ") && n=$((n)); if [ \"$n\" -gt " +
         std::to_string(max_file) + " ]; then echo BIG; else echo \"FILE $n\"; cat " + q +
         "; fi; elif [ -e " + q + " ]; then echo BIG; else echo MISSING; fi\n";
}

}  // namespace

// The answers name no paths, so the order of the blocks is what ties each answer to its path. A
// missing file followed by one holding "{}" prints "MISSING\nFILE 2\n{}", and the next status line
// would start right after the last content byte.
std::string remote_settings_read_script(const std::vector<std::string>& paths, size_t max_file) {
  std::string s = "set -u\n";
  for (const auto& p : paths) s += settings_read_block(transport_shell_quote(p), max_file);
  return s;
}

// The home and the path each end in a NUL, a byte that neither can contain, while a path may hold
// blanks or line breaks. shell_path goes in unquoted so that the shell expands it: "'rel
// dir/s.json'" with a home of /home/u makes f "/home/u/rel dir/s.json".
std::string remote_settings_open_reading_script(std::string_view shell_path, size_t max_file) {
  std::string s = "set -u\nf=";
  s += shell_path;
  s += "\ncase \"$f\" in /*) ;; *) f=\"$HOME/$f\" ;; esac\n";
  s += "printf '%s\\0%s\\0' \"$HOME\" \"$f\"\n";
  s += settings_read_block("\"$f\"", max_file);
  return s;
}

namespace {

// Nineteen digits are the limit because the largest such number, 9999999999999999999, still fits
// in 64 bits, while twenty digits may not. "+5" gives 5; "-5", "5x" and a bare "+" give nothing.
std::optional<size_t> byte_count(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.size() > 19) return std::nullopt;
  return text::digits_value(t);
}

}  // namespace

namespace {

// The read script's answers, one per path, in order; what cannot be made
// out (and everything after it) is unreadable.
std::vector<SettingsBaseline> settings_read_answers(std::string_view rest, size_t count, std::vector<bool>& big) {
  // Ends up with exactly `count` entries whatever the output holds, so callers may index it by
  // path. For three paths, "MISSING\nFILE 9\nabc" gives absent, unreadable, unreadable, because 9
  // is more than the 3 bytes left.
  std::vector<SettingsBaseline> found;
  big.assign(count, false);
  bool malformed = false;
  for (size_t i = 0; i < count; ++i) {
    // After one bad answer the start of the next is unknown, and file content could pass for a
    // status line, so nothing further is parsed.
    if (malformed) {
      found.emplace_back(vz::SettingsUnreadable{});
      continue;
    }
    size_t nl = rest.find('\n');
    // A status line without its line break may have been cut short, so even a bare "MISSING" at
    // the end is not believed.
    if (nl == std::string_view::npos) {
      malformed = true;
      found.emplace_back(vz::SettingsUnreadable{});
      continue;
    }
    // A status line may come with blanks or a carriage return around it.
    std::string_view line = text::trim_ascii(rest.substr(0, nl));
    // `line` stays valid, as it views the underlying bytes and not `rest`, which now starts at the
    // first content byte.
    rest.remove_prefix(nl + 1);
    if (line == "BIG") {
      // BIG is a complete answer with no content after it, so the next path is still read
      // normally.
      big[i] = true;
      found.emplace_back(vz::SettingsUnreadable{});
    } else if (line == "MISSING") {
      found.emplace_back(vz::SettingsAbsent{});
    } else if (auto n = line.starts_with("FILE ") ? byte_count(line.substr(5)) : std::nullopt; n && *n <= rest.size()) {
      // Exactly n bytes are taken whatever they look like: after "FILE +3\nabcBIG\n" the text is
      // "abc" and "BIG" answers the next path.
      found.emplace_back(vz::SettingsText{std::string(rest.substr(0, *n))});
      rest.remove_prefix(*n);
    } else {
      malformed = true;
      found.emplace_back(vz::SettingsUnreadable{});
    }
  }
  return found;
}

}  // namespace

// A failed run records nothing, so the earlier baselines stay in force. An answer that came but
// could not be parsed does replace them, with unreadable.
std::expected<void, std::string> RemoteSettingsStore::prefetch(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  auto out = runner_(remote_settings_read_script(paths, max_file_));
  if (!out) return std::unexpected(out.error());
  std::vector<bool> big;
  std::vector<SettingsBaseline> found = settings_read_answers(*out, paths.size(), big);
  for (size_t i = 0; i < paths.size(); ++i) {
    baselines_->record(paths[i], std::move(found[i]));
    // Set or cleared on each prefetch, so the flag follows the newest answer and not an older one.
    if (big[i]) too_large_.insert(paths[i]);
    else too_large_.erase(paths[i]);
  }
  return {};
}

std::expected<RemoteSettingsOpened, std::string> remote_settings_open_reading(SettingsScriptRunner runner,
                                                                            std::string_view shell_path,
                                                                            size_t max_file) {
  auto out = runner(remote_settings_open_reading_script(shell_path, max_file));
  if (!out) return std::unexpected(out.error());
  std::string_view rest = *out;
  const size_t a = rest.find('\0');
  // For "/home/u", NUL, "/home/u/x y/s.json", NUL, "FILE 2\n{}", a is 7 and b is 26, so the path
  // is the 18 bytes between them and the file's answer starts at 27. If either NUL is missing, b
  // is npos.
  const size_t b = a == std::string_view::npos ? a : rest.find('\0', a + 1);
  if (b == std::string_view::npos) return std::unexpected(std::string("remoteHomeUnknown"));
  // The path is not trimmed, unlike the home, since blanks at its ends would belong to the name.
  std::string_view home = text::trim_ascii(rest.substr(0, a)), path = rest.substr(a + 1, b - a - 1);
  if (home.empty() || home.front() != '/' || path.empty() || path.front() != '/')
    return std::unexpected(std::string("remoteHomeUnknown"));
  RemoteSettingsOpened opened{RemoteSettingsStore(std::string(home), std::move(runner), max_file), std::string(path)};
  std::vector<bool> big;
  // One path was asked for, so front() exists. A malformed answer does not fail the open: the
  // store is returned with this file as unreadable.
  opened.store.baselines_->record(opened.path, std::move(settings_read_answers(rest.substr(b + 1), 1, big).front()));
  if (big.front()) opened.store.too_large_.insert(opened.path);
  return opened;
}

namespace {

// The write in one program: the bytes (baseline, then new content) follow
// the scripts on standard input, counted, so no shell has to parse them.
// Arguments: dir, lock, file, "absent" | "text", baseline bytes, new bytes.
constexpr std::string_view kSettingsWritePerl = R"PERL(binmode STDIN;
my ($dir, $lock, $f, $base, $n, $m) = @ARGV;
sub take { my ($k) = @_; my $b = ''; while (length($b) < $k) { my $r = read(STDIN, $b, $k - length($b), length($b)); return undef unless $r; } return $b; }
my $old = take($n); my $new = take($m);
exit 1 unless defined $old && defined $new;
unless (-d $dir) {
  my $p = ''; for my $c (split m{/}, $dir, -1) { $p .= $c; $p .= '/'; next if $c eq '' || -d $p; mkdir $p or -d $p or exit 1; }
  chmod 0700, $dir or exit 1;
}
open(my $l, '>', $lock) or exit 1;
my $tries = 0;
until (flock($l, 6)) { if (++$tries > 100) { print "WS_BUSY\n"; exit 0; } select(undef, undef, undef, 0.02); }
if ($base eq 'absent') { if (-e $f) { print "WS_CHANGED\n"; exit 0; } }
else {
  my $cur;
  if (!-d $f && open(my $h, '<', $f)) { binmode $h; local $/; $cur = <$h>; $cur = '' unless defined $cur; close $h; }
  if (!defined $cur || $cur ne $old) { print "WS_CHANGED\n"; exit 0; }
}
my $tmp = "$f.tmp$$"; my @st = stat $f; my $um = umask 077;
open(my $o, '>', $tmp) or exit 1;
if (@st) { chmod $st[2] & 07777, $tmp; chown $st[4], $st[5], $tmp; } else { chmod 0666 & ~$um, $tmp; }
binmode $o;
unless ((print $o $new) && close $o) { unlink $tmp; exit 1; }
unless (rename $tmp, $f) { unlink $tmp; exit 1; }
print "WS_WRITTEN\n";
)PERL";

}  // namespace

// Builds one input in a fixed order: the line that starts perl, the shell group, the perl program,
// the baseline bytes, the new bytes. Whichever program runs skips the other's text by its byte
// count, so the counts must match what is appended. The baseline must be text or absent;
// unreadable would be sent as absent, and both callers refuse it first.
std::string remote_settings_write_script(const std::string& path, const SettingsBaseline& baseline,
                                         std::string_view content) {
  std::string dir, name;
  if (size_t slash = path.rfind('/'); slash == std::string::npos) {
    dir = ".";
    name = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  // "/home/u/s.json" locks "/home/u/.s.json.lock", and "/a" locks "/.a.lock" without a doubled
  // slash. The lock is a separate file because the rename swaps the settings file itself, and a
  // flock on it would stay with the replaced one.
  std::string lock = dir + (dir.ends_with('/') ? "" : "/") + "." + name + ".lock";
  const auto* old = std::get_if<vz::SettingsText>(&baseline);
  const std::string n = std::to_string(old ? old->text.size() : 0), m = std::to_string(content.size());
  const std::string q_dir = transport_shell_quote(dir), q_lock = transport_shell_quote(lock);

  // Without perl, the same steps in the shell. The group is parsed whole
  // before it runs, so its reads start right after it: the perl text is
  // skipped, then the counted bytes are read by head.
  std::string fallback = "{\n";
  fallback += "f=" + transport_shell_quote(path) + "\n";
  // The -m mode applies to the last directory, and only when mkdir creates it; one that exists
  // keeps its mode.
  fallback += "mkdir -p -m 700 " + q_dir + " || exit 1\n";
  // Descriptor 9 stays open until the shell exits, so the lock covers both the comparison and the
  // rename.
  fallback += "exec 9>" + q_lock + " || exit 1\n";
  // Without flock the write goes on, guarded by the comparison alone. The perl program waits about
  // as long: 100 pauses of 0.02 s make the same 2 s.
  fallback += "if command -v flock >/dev/null 2>&1; then flock -w 2 9 || { echo WS_BUSY; exit 0; }; fi\n";
  fallback += "head -c " + std::to_string(kSettingsWritePerl.size()) + " >/dev/null\n";
  // cmp also fails when the file is gone, so a deleted file counts as changed. With an absent
  // baseline no old bytes are sent, and there are none to read past.
  if (old)
    fallback += "if ! head -c " + n + " | cmp -s - \"$f\"; then echo WS_CHANGED; exit 0; fi\n";
  else
    fallback += "if [ -e \"$f\" ]; then echo WS_CHANGED; exit 0; fi\n";
  fallback += "tmp=\"$f.tmp$$\"\n";
  // The copy is made for its mode and owner; the redirection in the next step empties it but keeps
  // those.
  fallback += "if [ -e \"$f\" ]; then cp -p \"$f\" \"$tmp\" || { rm -f \"$tmp\"; exit 1; }; fi\n";
  fallback += "head -c " + m + " > \"$tmp\" || { rm -f \"$tmp\"; exit 1; }\n";
  // The temporary file is in the same directory, so mv is a rename and readers see the old file or
  // the new one, not a part.
  fallback += "mv \"$tmp\" \"$f\" || { rm -f \"$tmp\"; exit 1; }\n";
  // The exit keeps the shell from reading on and running whatever input follows the group as
  // commands.
  fallback += "echo WS_WRITTEN\nexit 0\n}\n";

  // The shell group had to be complete before this, because its size is written into the perl
  // line. If perl is missing, the && list fails and the shell goes on to the group.
  std::string s = "set -u\n";
  // perl, when the machine has it, skips the shell's text and reads its own.
  s += "command -v perl >/dev/null 2>&1 && exec perl -e 'binmode STDIN; read(STDIN, $s, " +
       std::to_string(fallback.size()) + ") == " + std::to_string(fallback.size()) + " && read(STDIN, $p, " +
       std::to_string(kSettingsWritePerl.size()) + ") == " + std::to_string(kSettingsWritePerl.size()) +
       " or exit 1; eval $p; die $@ if $@; exit 0' -- " + q_dir + " " + q_lock + " " + transport_shell_quote(path) +
       (old ? " text " : " absent ") + n + " " + m + "\n";
  s += fallback;
  s += kSettingsWritePerl;
  // Old before new, as both ways of writing read them. Replacing "{}" with "{\"b\":3}" passes
  // "text 2 7" and appends those 2 and 7 bytes.
  if (old) s += old->text;
  s += content;
  return s;
}

namespace {

// What the write script said.
std::expected<void, std::string> settings_write_answer(const std::expected<std::string, std::string>& out) {
  if (!out) return std::unexpected(out.error());
  // The flags are collected over the whole output and weighed afterwards, so a refusal outranks
  // WS_WRITTEN in whatever order they appear. Lines are compared whole, and other output is
  // ignored.
  bool changed = false, busy = false, written = false;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    changed |= line == "WS_CHANGED";
    busy |= line == "WS_BUSY";
    written |= line == "WS_WRITTEN";
    // A last line without a line break has been checked by now and counts too.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (changed) return std::unexpected(std::string("remoteSettingsChanged"));
  if (busy) return std::unexpected(std::string("remoteSettingsBusy"));
  // The transport hands back the output of a failed script too; only the
  // last line of a finished script says it wrote.
  if (!written) return std::unexpected(std::string("configWriteFailed:remote"));
  return {};
}

}  // namespace

std::expected<void, std::string> remote_settings_write_unread(const SettingsScriptRunner& runner,
                                                              std::string_view shell_path, const std::string& path,
                                                              const SettingsBaseline& baseline,
                                                              std::string_view content) {
  if (std::holds_alternative<vz::SettingsUnreadable>(baseline)) return std::unexpected("configUnreadable:" + path);
  // The place first, as the reading script makes it; the write script
  // follows on the same input.
  std::string s = "f=";
  s += shell_path;
  s += "\ncase \"$f\" in /*) ;; *) f=\"$HOME/$f\" ;; esac\n";
  // If the shell now makes another path, this ends the run before the write script and reads as
  // "remoteSettingsChanged". The lines put in front do not disturb the byte counts, which start
  // after the perl line.
  s += "[ \"$f\" = " + transport_shell_quote(path) + " ] || { echo WS_CHANGED; exit 0; }\n";
  s += remote_settings_write_script(path, baseline, content);
  // No store is involved, so no baseline is updated; a caller that writes again has to pass the
  // new content as the baseline itself.
  return settings_write_answer(runner(s));
}

// A refused write leaves the baseline as it was, so after "remoteSettingsChanged" the path needs a
// new prefetch before its current content can be replaced.
std::expected<void, std::string> RemoteSettingsStore::write(const std::string& path, std::string_view content) {
  SettingsBaseline base = baselines_->host_settings_snapshot_read(path);
  if (std::holds_alternative<vz::SettingsUnreadable>(base)) return std::unexpected("configUnreadable:" + path);
  if (auto r = settings_write_answer(runner_(remote_settings_write_script(path, base, content))); !r) return r;
  // Lets a second write follow without a read, as the file is now expected to hold these bytes.
  baselines_->record(path, vz::SettingsText{std::string(content)});
  too_large_.erase(path);
  return {};
}

SettingsBaseline ThisPcSettingsStore::read(const std::string& path) const {
  struct stat st{};
  // lstat looks at the link itself, so a symbolic link is seen as one and refused below even if
  // its target is a good file.
  if (::lstat(path.c_str(), &st) != 0) return vz::SettingsAbsent{};
  // The size is checked before the content is loaded. A file of exactly 67108864 bytes is still
  // read, one byte more is not.
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || static_cast<uint64_t>(st.st_size) > kThisPcSettingsMaxFile)
    return vz::SettingsUnreadable{};
  auto text = fs::read_file(path);
  if (!text || !text::utf8_valid(*text)) return vz::SettingsUnreadable{};
  return vz::SettingsText{std::move(*text)};
}

// Replaces whatever the file holds, with no comparison against an earlier read. A caller that
// changes what it read must hold lock() from the read to this call.
std::expected<void, std::string> ThisPcSettingsStore::write(const std::string& path, std::string_view content) {
  auto r = claude_config_write_atomic(path, content);
  if (!r) return std::unexpected("configWriteFailed:" + r.error().message);
  return {};
}

std::expected<SettingsLock, std::string> ThisPcSettingsStore::lock(const std::string& path) {
  auto l = claude_config_lock(path);
  if (!l) return std::unexpected("configWriteFailed:" + l.error().message);
  // The shared_ptr<void> hides the type but keeps the deleter, so dropping the last copy still
  // destroys the LockFile.
  return std::static_pointer_cast<void>(std::make_shared<fs::LockFile>(std::move(*l)));
}

// read goes to the disk each time, so success here says nothing about the paths.
std::expected<void, std::string> ThisPcSettingsStore::prefetch(const std::vector<std::string>&) { return {}; }

std::string ThisPcSettingsStore::join(const std::string& base, const std::vector<std::string>& parts) const {
  std::filesystem::path p(base);
  // An absolute part replaces everything before it: "/a" joined with "/b" gives "/b".
  for (const auto& part : parts) p /= part;
  return p.string();
}

// Returning the reason lets a caller log a refusal and pass it on in one expression.
std::string muse_config_write_refused(std::string reason) {
  log::warn("muse_config.write_refused").kv("file", "settings.json").kv("reason", log::word(reason));
  return reason;
}

}  // namespace quorrin::harness
