#include "plugin/remote_seed/runner.h"

#include "base/text/utf8.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/agents/filters.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/redact.h"

namespace quorrin::remote_seed {

namespace {

constexpr std::string_view kNotSsh = "remote seed requires an SSH transport";

std::string sq(std::string_view s) { return transport::transport_shell_quote(s); }

// A tar of `source`: the named files (links followed) or the whole tree.
std::expected<std::string, std::string> runner_tar(const std::filesystem::path& source,
                                                   const std::vector<std::string>* rels) {
  platform::Command c = transport::spawn_gate_check("tar");
  c.args = {"-C", source.string(), "-c", "-f", "-"};
  if (!rels) {
    for (auto x : kTreeExcludes) c.args.push_back("--exclude=" + std::string(x));
    c.args.push_back(".");
  } else {
    c.args.push_back("-h");
    c.args.push_back("--");
    for (const auto& r : *rels) c.args.push_back(r);
  }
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
std::string install_script(std::string_view dest) {
  return "set -u\nDEST=" + sq(dest) + "\n" + R"SH(mkdir -p "$DEST" || exit 1
STAGE=$(mktemp -d "$(dirname "$DEST")/.seed-$(basename "$DEST").XXXXXX") || exit 1
trap 'rm -rf "$STAGE"' EXIT
tar -x -f - -C "$STAGE" || exit 1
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

std::expected<ScriptOutput, std::string> RemoteSeedRunner::run_script(std::string_view script) const {
  auto cmd = transport::transport_ssh_exec_command(t_);
  if (!cmd || !std::holds_alternative<transport::Ssh>(t_)) return std::unexpected(std::string(kNotSsh));
  auto run = transport::transport_run_bounded(*cmd, script, transport::remote_run_options(std::chrono::seconds(1800)),
                                              "remote shell");
  if (!run) return std::unexpected(run.error());
  const int32_t code = transport::exit_code_i32(run->exit_code);
  if (code == 255) return std::unexpected(std::string("host is unreachable over SSH"));
  if (run->out.truncated)
    return std::unexpected("remote shell printed more output than is read (" + std::to_string(run->out.bytes.size()) +
                           " bytes kept)");
  return ScriptOutput{text::utf8_lossy(run->out.bytes), code,
                      transport::transport_log_output_detail(run->err.bytes, run->err.truncated)};
}

std::expected<std::string, std::string> RemoteSeedRunner::run_command(std::string_view script, std::string_view input,
                                                                      uint64_t timeout_secs) const {
  if (!std::holds_alternative<transport::Ssh>(t_)) return std::unexpected(std::string(kNotSsh));
  auto cmd = transport::transport_ssh_command(t_, {"bash", "-c", std::string(script)});
  if (!cmd) return std::unexpected(std::string(kNotSsh));
  auto run = transport::transport_run_bounded(*cmd, input, transport::remote_run_options(std::chrono::seconds(timeout_secs)),
                                              "remote exec");
  if (!run) return std::unexpected(run.error());
  if (run->out.truncated)
    return std::unexpected("remote exec printed more output than is read (" + std::to_string(run->out.bytes.size()) +
                           " bytes kept)");
  if (transport::exit_code_i32(run->exit_code) == 255) return std::unexpected(std::string("host is unreachable over SSH"));
  return text::utf8_lossy(run->out.bytes);
}

std::expected<uint64_t, std::string> RemoteSeedRunner::copy_files_up(const std::filesystem::path& root,
                                                                     const std::vector<std::string>& rels,
                                                                     std::string_view dest) const {
  if (!std::holds_alternative<transport::Ssh>(t_)) return std::unexpected(std::string(kNotSsh));
  std::vector<std::string> kept;
  uint64_t unsafe = 0, broken = 0;
  for (const auto& r : rels) {
    if (r.find('\n') != std::string::npos || r.find('\r') != std::string::npos) ++broken;
    else if (!agents::relpath_is_safe(r)) ++unsafe;
    else kept.push_back(r);
  }
  if (unsafe) kit::warn("remote_seed").text(": dropped " + std::to_string(unsafe) + " unsafe relpath(s)");
  if (broken) kit::warn("remote_seed").text(": dropped " + std::to_string(broken) + " relpath(s) with a line break");
  if (kept.empty()) return 0;
  auto tar = runner_tar(root, &kept);
  if (!tar) return std::unexpected(tar.error());
  auto out = run_command(install_script(dest), *tar, 600);
  if (!out) return std::unexpected(out.error());
  auto at = out->find("QUORRIN_SEED_REFUSED=");
  if (at == std::string::npos) return std::unexpected(std::string("copy up did not finish"));
  return std::strtoull(out->c_str() + at + 21, nullptr, 10);
}

std::expected<void, std::string> RemoteSeedRunner::copy_tree_up(const std::filesystem::path& local,
                                                                std::string_view dest) const {
  if (!std::holds_alternative<transport::Ssh>(t_)) return std::unexpected(std::string(kNotSsh));
  auto tar = runner_tar(local, nullptr);
  if (!tar) return std::unexpected(tar.error());
  auto out = run_command("set -u\nDEST=" + sq(dest) + "\nmkdir -p \"$DEST\" && tar -x -f - -C \"$DEST\" && echo QUORRIN_TREE_OK",
                         *tar, 1800);
  if (!out) return std::unexpected(out.error());
  if (out->find("QUORRIN_TREE_OK") == std::string::npos) return std::unexpected(std::string("tree copy up failed"));
  return {};
}

}  // namespace quorrin::remote_seed
