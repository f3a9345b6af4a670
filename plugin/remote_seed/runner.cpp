#include "plugin/remote_seed/runner.h"

#include "plugin/remote_seed/tree_copy.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/agents/filters.h"
#include "plugin/clone/relpaths.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/remote_paths.h"

namespace quorrin::remote_seed {

namespace {

constexpr std::string_view kNotSsh = "remote seed requires an SSH transport";


// A tar of the named files of `source`, links followed.
std::expected<std::string, std::string> runner_tar(const std::filesystem::path& source,
                                                   const std::vector<std::string>& rels) {
  platform::Command c = transport::spawn_gate_check("tar");
  c.args = {"-C", source.string(), "-c", "-f", "-", "-h", "--"};
  for (const auto& r : rels) c.args.push_back(r);
  kit::SubprocessOptions opts{.timeout = std::chrono::seconds(600),
                              .grace = std::chrono::seconds(1),
                              .stdout_cap = 1ull << 30,
                              .stderr_cap = 1 << 16,
                              .stderr_keep_tail = true,
                              .stop_on_stdout_overflow = true};
  auto r = kit::subprocess_run(c, std::nullopt, opts);
  if (!r) return std::unexpected("pack " + source.string() + ": " + r.error().text());
  if (r->out.truncated) return std::unexpected("pack " + source.string() + ": the folder is too large to ship");
  if (r->exit_code != 0) return std::unexpected("pack " + source.string() + ": " + text::utf8_lossy(r->err.bytes));
  return r->out.bytes;
}

// Unpacked into a private folder beside `dest` first, then each file
// renamed into place: a folder on its way that is a link is never written
// through, and a link at the file's own place is replaced, not followed.
// The files belong to the host's account whoever owns them here: as root
// there, tar would give them this PC's owner (another account's on the
// host, who could then rewrite them).
std::string install_script(std::string_view dest) {
  return "set -u\nDEST=" + sq(dest) + "\n" + R"SH(mkdir -p "$DEST" || exit 1
STAGE=$(mktemp -d "$(dirname "$DEST")/.seed-$(basename "$DEST").XXXXXX") || exit 1
trap 'rm -rf "$STAGE"' EXIT
tar -x --no-same-owner -f - -C "$STAGE" || exit 1
REFUSED=0
cd "$STAGE" || exit 1
while IFS= read -r -d '' f; do
  rel=${f#./}
  cur="$DEST"
  ok=1
  dir=$(dirname "$rel")
  if [ "$dir" != . ]; then
    IFS=/ read -r -a parts <<< "$dir"
    for part in "${parts[@]}"; do
      cur="$cur/$part"
      if [ -L "$cur" ]; then ok=0; break; fi
      [ -d "$cur" ] || mkdir "$cur" || { ok=0; break; }
    done
  fi
  if [ "$ok" = 1 ] && { [ -L "$DEST/$rel" ] || [ ! -d "$DEST/$rel" ]; }; then
    mv -fT "$STAGE/$rel" "$DEST/$rel" || REFUSED=$((REFUSED + 1))
  else
    REFUSED=$((REFUSED + 1))
  fi
done < <(find . -type f -print0)
printf 'QUORRIN_SEED_REFUSED=%s\n' "$REFUSED"
)SH";
}

}  // namespace

namespace {

// Where a runner may go: an SSH host, or this PC's distribution.
bool runner_reaches(const transport::HostTransport& t, bool this_pc) {
  return this_pc ? std::holds_alternative<transport::Wsl>(t) : std::holds_alternative<transport::Ssh>(t);
}

// Scripts in the distribution start in its user's home folder.
constexpr std::string_view kThisPcPrefix = "cd \"$HOME\" 2>/dev/null || cd /";

std::string runner_prefixed(bool this_pc, std::string_view sep, std::string_view script) {
  std::string text;
  if (this_pc) {
    text.reserve(kThisPcPrefix.size() + sep.size() + script.size());
    text.append(kThisPcPrefix);
    text.append(sep);
  }
  text.append(script);
  return text;
}

std::expected<ScriptOutput, std::string> runner_script(const transport::HostTransport& t, bool this_pc,
                                                       std::string_view script) {
  if (!runner_reaches(t, this_pc)) return std::unexpected(std::string(kNotSsh));
  auto cmd = transport::transport_ssh_exec_command(t);
  if (!cmd) return std::unexpected(std::string(kNotSsh));
  const std::string text = runner_prefixed(this_pc, "\n", script);
  auto run = transport::transport_run_bounded(*cmd, text, transport::remote_run_options(seed_timings().script), "remote shell");
  if (!run) return std::unexpected(run.error());
  const int32_t code = transport::exit_code_i32(run->exit_code);
  if (code == 255) return std::unexpected(std::string("host is unreachable over SSH"));
  if (run->out.truncated)
    return std::unexpected("remote shell printed more output than is read (" + std::to_string(run->out.bytes.size()) +
                           " bytes kept)");
  return ScriptOutput{text::utf8_lossy(run->out.bytes), code,
                      transport::transport_log_output_detail(run->err.bytes, run->err.truncated)};
}

std::expected<std::string, std::string> runner_command(const transport::HostTransport& t, bool this_pc,
                                                       std::string_view script, std::string_view input,
                                                       uint64_t timeout_secs) {
  if (!runner_reaches(t, this_pc)) return std::unexpected(std::string(kNotSsh));
  const std::string text = runner_prefixed(this_pc, "; ", script);
  auto cmd = transport::transport_ssh_command(t, {"bash", "-c", text});
  if (!cmd) return std::unexpected(std::string(kNotSsh));
  const std::chrono::seconds limit = timeout_secs ? std::chrono::seconds(timeout_secs)
                                     : this_pc    ? seed_timings().tree
                                                  : seed_timings().host_command;
  auto run = transport::transport_run_bounded(*cmd, input, transport::remote_run_options(limit), "remote exec");
  if (!run) return std::unexpected(run.error());
  if (run->out.truncated)
    return std::unexpected("remote exec printed more output than is read (" + std::to_string(run->out.bytes.size()) +
                           " bytes kept)");
  if (transport::exit_code_i32(run->exit_code) == 255) return std::unexpected(std::string("host is unreachable over SSH"));
  return text::utf8_lossy(run->out.bytes);
}

// `bash -c` with stdin from bytes or from a descriptor: output and code.
std::expected<ScriptOutput, std::string> runner_command_exit(const transport::HostTransport& t, bool this_pc,
                                                            std::string_view script,
                                                            std::variant<std::string_view, int> input,
                                                            uint64_t timeout_secs) {
  if (!runner_reaches(t, this_pc)) return std::unexpected(std::string(kNotSsh));
  const std::string text = runner_prefixed(this_pc, "; ", script);
  auto cmd = transport::transport_ssh_command(t, {"bash", "-c", text});
  if (!cmd) return std::unexpected(std::string(kNotSsh));
  const std::chrono::seconds limit = timeout_secs ? std::chrono::seconds(timeout_secs) : seed_timings().tree;
  const auto opts = transport::remote_run_options(limit);
  auto run = std::holds_alternative<int>(input)
                 ? transport::transport_run_bounded_from(*cmd, std::get<int>(input), opts, "remote exec")
                 : transport::transport_run_bounded(*cmd, std::get<std::string_view>(input), opts, "remote exec");
  if (!run) return std::unexpected(run.error());
  if (run->out.truncated)
    return std::unexpected("remote exec printed more output than is read (" + std::to_string(run->out.bytes.size()) +
                           " bytes kept)");
  // As printed: these replies may carry file bytes. 255 is the script's
  // own code here (the distribution has no ssh hop to fail); the caller
  // judges it like any other.
  return ScriptOutput{std::move(run->out.bytes), transport::exit_code_i32(run->exit_code),
                      transport::transport_log_output_detail(run->err.bytes, run->err.truncated)};
}

std::expected<uint64_t, std::string> runner_files_up(const transport::HostTransport& t, bool this_pc,
                                                     const std::filesystem::path& root,
                                                     const std::vector<std::string>& rels, std::string_view dest) {
  if (!runner_reaches(t, this_pc)) return std::unexpected(std::string(kNotSsh));
  auto kept = seed_relpath_filter(rels);
  if (kept.empty()) return 0;
  auto tar = runner_tar(root, kept);
  if (!tar) return std::unexpected(tar.error());
  auto out = runner_command(t, this_pc, install_script(dest), *tar,
                            static_cast<uint64_t>((this_pc ? seed_timings().tree : seed_timings().files).count()));
  if (!out) return std::unexpected(out.error());
  auto at = out->find("QUORRIN_SEED_REFUSED=");
  if (at == std::string::npos) return std::unexpected(std::string("copy up did not finish"));
  return std::strtoull(out->c_str() + at + 21, nullptr, 10);
}

// The tree by rsync over the host's master: only what changed since the
// last copy travels. Started inside the distribution when ssh runs there.
// No -K or -L: a link on the host is never entered, one here is sent as a
// link. The copy belongs to the host's account whoever owns the files
// here: as root there, -a would give them this PC's owner (a distribution
// user's id, another account's on the host), and git refuses a repository
// its account does not own.
std::expected<void, std::string> rsync_folder_up(const transport::Ssh& s, const std::filesystem::path& local,
                                                 std::string_view dest, const std::vector<std::string>& excludes,
                                                 bool file_in_the_way = false) {
  const auto distro = transport::transport_ssh_distro();
  auto src = transport::transport_rsync_local_path(distro, local);
  if (!src) return std::unexpected(src.error());
  std::vector<std::string> words{"rsync", "-az", "--no-owner", "--no-group"};
  for (auto x : kTreeExcludes) words.push_back("--exclude=" + std::string(x));
  for (const auto& x : excludes) words.push_back("--exclude=" + x);
  words.push_back("-e");
  words.push_back(transport::transport_rsync_rsh(s.control_path));
  // The destination's folders are made on the way, in the same run.
  // A file where the folder goes (a pointer an older copy left) goes first.
  std::string make = "mkdir -p " + sq(dest);
  if (file_in_the_way) make = "{ [ -d " + sq(dest) + " ] || [ -L " + sq(dest) + " ] || rm -f " + sq(dest) + "; } && " + make;
  words.push_back("--rsync-path=" + make + " && rsync");
  words.push_back(*src + "/");
  words.push_back(s.target + ":" + std::string(dest) + "/");
  const platform::Command c = seed_rsync_command(distro, words);
  auto run = transport::transport_run_bounded(c, std::nullopt, transport::remote_run_options(seed_timings().tree), "rsync");
  if (!run) return std::unexpected(run.error());
  const int32_t code = transport::exit_code_i32(run->exit_code);
  if (code != 0) return std::unexpected("rsync tree up failed (code Some(" + std::to_string(code) + "))");
  return {};
}

// The tree by rsync over the host's master: only what changed since the
// last copy travels. Started inside the distribution when ssh runs there.
// No -K or -L: a link on the host is never entered, one here is sent as a
// link. A linked worktree's `.git` (a pointer into the user's repository)
// arrives as a repository of its own: the repository's shared folder
// without its worktrees, then the worktree's own files over it.
std::expected<void, std::string> rsync_tree_up(const transport::Ssh& s, const std::filesystem::path& local,
                                               std::string_view dest) {
  const auto linked = linked_git_dirs(local);
  if (!linked) return rsync_folder_up(s, local, dest, {});
  if (auto r = rsync_folder_up(s, local, dest, {"/.git"}); !r) return r;
  const std::string git = std::string(dest) + "/.git";
  if (auto r = rsync_folder_up(s, linked->common, git, {"/worktrees", "/HEAD", "/index", "/ORIG_HEAD", "/logs/HEAD"}, true);
      !r)
    return r;
  return rsync_folder_up(s, linked->priv, git, {"/commondir", "/gitdir", "/locked"});
}

}  // namespace

platform::Command seed_rsync_command(const std::optional<std::string>& distro, const std::vector<std::string>& words) {
  if (distro) return transport::transport_wsl_command(*distro, words);
  platform::Command c = transport::spawn_gate_check("rsync");
  c.args.assign(words.begin() + 1, words.end());
  return c;
}

std::vector<std::string> seed_relpath_filter(const std::vector<std::string>& rels) {
  uint64_t unsafe = 0, broken = 0;
  auto kept = clone::relpath_filter_counting(rels, unsafe, broken);
  if (unsafe) kit::warn("remote_seed.copy").text(": dropped unsafe relpaths").kv("count", unsafe);
  if (broken)
    kit::warn("remote_seed.copy")
        .text(": dropped relpaths containing a line break (rsync --files-from is newline-framed)")
        .kv("count", broken);
  return kept;
}

SeedTimings& seed_timings() {
  static SeedTimings t;
  return t;
}

std::expected<ScriptOutput, std::string> RemoteSeedRunner::run_script(std::string_view script) const {
  return runner_script(t_, false, script);
}

std::expected<std::string, std::string> RemoteSeedRunner::run_command(std::string_view script, std::string_view input,
                                                                      uint64_t timeout_secs) const {
  return runner_command(t_, false, script, input, timeout_secs);
}

std::expected<uint64_t, std::string> RemoteSeedRunner::copy_files_up(const std::filesystem::path& root,
                                                                     const std::vector<std::string>& rels,
                                                                     std::string_view dest) const {
  return runner_files_up(t_, false, root, rels, dest);
}

std::expected<void, std::string> RemoteSeedRunner::copy_tree_up(const std::filesystem::path& local,
                                                                std::string_view dest) const {
  if (!runner_reaches(t_, false)) return std::unexpected(std::string(kNotSsh));
  if (auto r = rsync_tree_up(std::get<transport::Ssh>(t_), local, dest); !r) return std::unexpected(r.error());
  return {};
}

std::expected<ScriptOutput, std::string> ThisPcRunner::run_with_input_fd(std::string_view script, int stdin_fd,
                                                                       uint64_t timeout_secs) const {
  return runner_command_exit(t_, true, script, stdin_fd, timeout_secs);
}

std::expected<ScriptOutput, std::string> ThisPcRunner::run_with_input(std::string_view script, std::string_view input,
                                                                    uint64_t timeout_secs) const {
  return runner_command_exit(t_, true, script, input, timeout_secs);
}

std::expected<ScriptOutput, std::string> ThisPcRunner::run_script(std::string_view script) const {
  return runner_script(t_, true, script);
}

std::expected<std::string, std::string> ThisPcRunner::run_command(std::string_view script, std::string_view input,
                                                                  uint64_t timeout_secs) const {
  return runner_command(t_, true, script, input, timeout_secs);
}

std::expected<uint64_t, std::string> ThisPcRunner::copy_files_up(const std::filesystem::path& root,
                                                                 const std::vector<std::string>& rels,
                                                                 std::string_view dest) const {
  // Logged and answered as it went: a caller that took a failure for a
  // success would record files as sent that never arrived. The stream
  // refuses a link on the way as a whole, so nothing is refused singly.
  auto r = this_pc_copy_up(*this, root, rels, dest);
  if (!r) {
    kit::warn("remote_seed.copy this_pc copy_up").kv("files", static_cast<uint64_t>(rels.size())).kv("err", r.error());
    return std::unexpected(r.error());
  }
  return uint64_t{0};
}

std::expected<void, std::string> ThisPcRunner::copy_tree_up(const std::filesystem::path& local,
                                                            std::string_view dest) const {
  const auto started = std::chrono::steady_clock::now();
  auto r = this_pc_clone_copy(*this, local, dest);
  if (!r) return std::unexpected(r.error());
  kit::info("remote.clone_copy")
      .kv("dst", transport::host_app_path(dest))
      .kv("cow", "copy")
      .kv("files", r->files)
      .kv("bytes", r->bytes)
      .kv("deleted", r->deleted)
      .kv("unchanged", r->unchanged ? 1 : 0)
      .kv("dur_ms", time::ms_since(started));
  return {};
}

}  // namespace quorrin::remote_seed
