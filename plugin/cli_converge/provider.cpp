/*
 * Maps provider kinds to words and back, and installs a provider in three stages: download,
 * install, verify. provider_install_commands prepares the commands as values, and
 * provider_install_run executes them in that order, holding the downloaded script in memory and
 * feeding it to the shell's stdin. A failure at any stage ends the run and comes back as a code
 * with the stage's name.
 */
#include "plugin/cli_converge/provider.h"

#include <boost/json/object.hpp>

#include <chrono>

#include "base/time/clock.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/transport/transport.h"

namespace quorrin::cli_converge {

namespace {

// An empty string counts as blank too, which both callers rely on to catch missing output.
bool provider_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

std::string_view provider_run_error_word(const kit::RunError& e) {
  switch (e.kind) {
    case kit::RunError::Kind::Spawn: return "not-started";
    case kit::RunError::Kind::Stopped: return "timed-out";
    case kit::RunError::Kind::Wait: return "wait-failed";
  }
  return "wait-failed";
}

kit::SubprocessOptions provider_stage_options(std::chrono::seconds timeout, size_t cap) {
  return kit::SubprocessOptions{timeout, std::chrono::seconds(1), cap, cap, false, false};
}

}  // namespace

std::string_view provider_word(ProviderKind k) {
  switch (k) {
    case ProviderKind::claude: return "claude";
    case ProviderKind::muse: return "muse";
    case ProviderKind::codex: return "codex";
  }
  return "claude";
}

std::expected<ProviderKind, std::string> provider_kind_parse(std::string_view text) {
  // Parsing goes through provider_word, so the two directions cannot disagree; a new kind has to
  // be added to this list as well. The match is exact, including case.
  for (auto k : {ProviderKind::claude, ProviderKind::muse, ProviderKind::codex})
    if (text == provider_word(k)) return k;
  return std::unexpected(std::string("unknownProvider"));
}

ProviderStatus provider_status_not_set_up(ProviderKind k) {
  ProviderStatus s;
  s.provider = std::string(provider_word(k));
  return s;
}

bool local_bin_present(const std::filesystem::path& home, std::string_view name) {
  std::error_code ec;
  // With the error code argument a failed lookup reads as absent instead of throwing. Symbolic
  // links are followed, so a link to a regular file counts as present.
  return std::filesystem::is_regular_file(home / ".local" / "bin" / std::string(name), ec);
}

ProviderInstallCommands provider_install_commands(const ProviderInstallRecord& rec, const std::filesystem::path& home) {
  ProviderInstallCommands c;
  c.download = transport::spawn_gate_check("curl");
  for (const char* a : {"-fsSL", "--proto", "=https", "--proto-redir", "=https"}) c.download.args.emplace_back(a);
  c.download.args.push_back(rec.script_url);
  c.install = transport::spawn_gate_check(rec.shell);
  // The full path makes sure the copy under this home is tested, not another one found through
  // PATH.
  c.verify = transport::spawn_gate_check((home / ".local" / "bin" / rec.program).string());
  c.verify.args.emplace_back("--version");
  return c;
}

std::expected<void, ProviderInstallFailure> provider_install_run(ProviderInstallRecord& rec,
                                                                 const ProviderInstallCommands& cmds) {
  // Held through all three stages, so two installs of the same record run one after the other.
  std::lock_guard lk(rec.lock);
  kit::info("provider.install_start").kv("provider", rec.provider);
  const auto t0 = std::chrono::steady_clock::now();
  // The code is either a word or an exit code in decimal: a download that exits with 22 gives "22"
  // and "download".
  auto fail = [&](std::string code, std::string stage) -> std::expected<void, ProviderInstallFailure> {
    auto ms = time::ms_since(t0);
    kit::warn("provider.install_failed")
        .kv("provider", rec.provider)
        .kv("code", code)
        .kv("stage", stage)
        .kv("dur_ms", ms);
    return std::unexpected(ProviderInstallFailure{std::move(code), std::move(stage)});
  };
  auto dl = kit::subprocess_run(cmds.download, std::nullopt, provider_stage_options(std::chrono::seconds(60), 1u << 20));
  if (!dl) return fail(std::string(provider_run_error_word(dl.error())), "download");
  if (dl->exit_code != 0) return fail(std::to_string(transport::exit_code_i32(dl->exit_code)), "download");
  // A cut script must not reach the shell, which would run the part that did arrive.
  if (dl->out.truncated) return fail("oversize", "download");
  // A shell given an empty script exits with 0, so without this check the install stage would seem
  // to succeed.
  if (provider_blank(dl->out.bytes)) return fail("empty", "download");
  auto in = kit::subprocess_run(cmds.install, dl->out.bytes, provider_stage_options(std::chrono::seconds(900), 8u << 20));
  if (!in) return fail(std::string(provider_run_error_word(in.error())), "install");
  if (in->exit_code != 0) return fail(std::to_string(transport::exit_code_i32(in->exit_code)), "install");
  // Exit code 0 from the installer does not prove that the program is in place, so it has to start
  // and print something.
  auto ver = kit::subprocess_run(cmds.verify, std::nullopt, provider_stage_options(std::chrono::seconds(30), 8u << 20));
  if (!ver) return fail(std::string(provider_run_error_word(ver.error())), "verify");
  if (ver->exit_code != 0) return fail(std::to_string(transport::exit_code_i32(ver->exit_code)), "verify");
  if (provider_blank(ver->out.bytes)) return fail("no-version", "verify");
  auto ms = time::ms_since(t0);
  kit::info("provider.install_done").kv("provider", rec.provider).kv("dur_ms", ms);
  return {};
}

}  // namespace quorrin::cli_converge
