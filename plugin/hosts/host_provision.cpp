/*
 * Provisions an SSH host in one long command: a probe finds the home folder, a generated shell
 * script installs the tools and makes the push key, then the tmux and Claude settings and, on a
 * supported platform, the engine are sent. A second probe decides what is recorded. The script and
 * the parsers of its output share the step prefix, the labels and the key marker, so both sides
 * must change together. The document is edited only near the end: an earlier error return leaves
 * the record as it was, while work done on the host stays.
 */
#include "plugin/hosts/host_provision.h"

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>

#include "base/json/write.h"
#include "base/text/space.h"
#include "base/time/clock.h"
#include "kit/env.h"
#include "kit/log.h"
#include "plugin/cli_converge/scripts.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engine_remote.h"
#include "plugin/engines/engines_state.h"
#include "plugin/harness/claude_hooks.h"
#include "plugin/harness/claude_subset.h"
#include "plugin/harness/descriptor.h"
#include "plugin/harness/history_retention.h"
#include "plugin/hosts/host_commands.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/tillerd_io/build_identity.h"
#include "plugin/tmux/tmux_conf.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_probe.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/remote_paths.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace vz = quorrin::vuvudazid;
namespace tp = quorrin::transport;
namespace hn = quorrin::harness;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kStepPrefix = "[vuvudazid-provision] ";
constexpr std::string_view kPubkeyMarker = "QUORRIN_PROVISION_PUBKEY=";
// One limit for the whole script, not for each step.
constexpr uint64_t kScriptTimeoutS = 1800;
constexpr std::chrono::seconds kRsyncTimeout{900};
// The forge's published host key fingerprints (ed25519, ecdsa, rsa).
constexpr std::string_view kForgeFingerprints =
    "SHA256:+DiY3wvvV6TuJJhbpZisF/zLDA0zPMSvHdkr4UvCOqU SHA256:p2QAMXNIC1TJYWeIOttrVc98/R1BUFWu3/LiyKgUfQM "
    "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s";
// nvm's installer: the host is a setting, the path is fixed.
constexpr std::string_view kNvmInstallerHost = "raw.githubusercontent.com";
constexpr std::string_view kNvmInstallerPath = "/nvm-sh/nvm/v0.40.3/install.sh";

std::string sq(std::string_view s) { return tp::transport_shell_quote(s); }

// Prefix and label are quoted as one shell word, so a label with parentheses, such as "installing
// Claude Code (native installer)", is printed and not parsed.
std::string step_line(std::string_view label) { return "echo " + sq(std::string(kStepPrefix) + std::string(label)) + "\n"; }

// A failed download or installer ends that step only.
std::string installer_line(const ProvisionInstaller& in) {
  return cli_converge::cli_installer_pipe(in.url, in.shell) + "; true\n";
}

// Shell text that installs `package` when `program` is not on the PATH; the two differ for mosh,
// where the program looked for is mosh-server. The first package manager found is used, and with
// none of them the step prints its label and goes on. Both names enter the script unquoted, so
// they must be plain words. `sudo -n` fails at once where a password would be needed, instead of
// waiting for one.
std::string package_block(std::string_view program, std::string_view package, std::string_view label) {
  const std::string p(package);
  std::string s = "if ! command -v " + std::string(program) + " >/dev/null 2>&1; then\n";
  s += "  " + step_line(label);
  s += "  if command -v apt-get >/dev/null 2>&1; then sudo -n apt-get update -y && sudo -n apt-get install -y " + p + "\n";
  s += "  elif command -v dnf >/dev/null 2>&1; then sudo -n dnf install -y " + p + "\n";
  s += "  elif command -v yum >/dev/null 2>&1; then sudo -n yum install -y " + p + "\n";
  s += "  elif command -v pacman >/dev/null 2>&1; then sudo -n pacman -Sy --noconfirm " + p + "\n";
  s += "  elif command -v zypper >/dev/null 2>&1; then sudo -n zypper install -y " + p + "\n";
  s += "  elif command -v apk >/dev/null 2>&1; then sudo -n apk add " + p + "\n";
  // Homebrew refuses to run as root, hence no sudo in this branch.
  s += "  elif command -v brew >/dev/null 2>&1; then brew install " + p + "\n";
  s += "  fi\n";
  s += "fi; true\n";
  return s;
}

// Splits at blanks, tabs, newlines and commas; a run of separators makes no empty word, so "a, b"
// gives "a" and "b".
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string w;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == ',') {
      if (!w.empty()) out.push_back(std::move(w));
      // A moved-from string has no specified content, so it is emptied before the next word is
      // gathered.
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) out.push_back(std::move(w));
  return out;
}

ProvisionInstaller installer_of(vz::HarnessKind k) {
  auto spec = hn::descriptor_for(k).install_spec();
  return ProvisionInstaller{spec.installer_url, spec.installer_shell};
}

// Splits at newlines and drops one carriage return from each line's end. Empty lines are kept, but
// a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(std::string_view out) {
  std::vector<std::string> lines;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return lines;
}


// rsync of the subset of this PC's Claude folder to the host's ~/.claude,
// over the host's master, started in the distribution when ssh runs there.
std::expected<void, std::string> claude_subset_rsync(const tp::Ssh& s, const std::filesystem::path& local,
                                                     std::string_view home) {
  const auto distro = tp::transport_ssh_distro();
  auto src = tp::transport_rsync_local_path(distro, local);
  if (!src) return std::unexpected(src.error());
  // The copy belongs to the host's account whoever owns the files here: as
  // root there, -a alone would give ~/.claude and the status line (a script
  // Claude Code runs) this PC's owner, on many hosts its first ordinary
  // account, which could then replace root's settings and hooks. What an
  // earlier copy gave a foreign owner is taken back before this one: the
  // folder itself, and each part of the subset holding a foreign file is
  // sent again whole.
  std::vector<std::string> words{"rsync", "-az", "--no-owner", "--no-group", "-e", tp::transport_rsync_rsh(s.control_path)};
  // rsync takes the first rule that matches, so the exclusion of everything else must come last.
  // The leading slash ties a rule to the top of the copied folder, and `***` covers a directory
  // with all it holds: skills/x/y.md matches the first rule and is sent, settings.json falls
  // through to the last and stays here.
  for (const char* rule : {"+ /skills/***", "+ /plugins/***", "+ /statusline.sh", "- *"})
    words.push_back(std::string("--filter=") + rule);
  // The remote shell runs this text in place of plain `rsync`; it must end in the word rsync,
  // because the client appends the server's arguments there. A ~/.claude that is a symbolic link
  // is not chowned. `-print -quit` stops find at the first foreign file, and `${D:?}` makes the
  // shell stop rather than let rm work from the root if D were empty.
  words.push_back("--rsync-path=D=" + sq(std::string(home) + "/.claude") +
                  "; if [ -d \"$D\" ] && [ ! -L \"$D\" ] && [ ! -O \"$D\" ]; then chown \"$(id -u):$(id -g)\" \"$D\"; fi; "
                  "for e in skills plugins statusline.sh; do "
                  "if [ -n \"$(find \"$D/$e\" ! -user \"$(id -u)\" -print -quit 2>/dev/null)\" ]; then rm -rf \"${D:?}/$e\"; fi; "
                  "done; rsync");
  // The trailing slash makes rsync copy the folder's contents; without it the folder itself would
  // land inside ~/.claude, and the anchored filter rules would no longer match.
  words.push_back(*src + "/");
  words.push_back(s.target + ":" + std::string(home) + "/.claude/");
  platform::Command c;
  // The distribution's command takes the whole word list, rsync included; the direct one already
  // names its program, so its arguments start at the second word.
  if (distro) {
    c = tp::transport_wsl_command(*distro, words);
  } else {
    c = tp::spawn_gate_check("rsync");
    c.args.assign(words.begin() + 1, words.end());
  }
  auto opts = tp::remote_run_options(kRsyncTimeout);
  opts.stdout_cap = 64u << 20;
  opts.stderr_cap = 64u << 10;
  auto run = tp::transport_run_bounded(c, std::nullopt, opts, "rsync");
  if (!run) return std::unexpected(run.error());
  // A non-zero exit is logged and still returns success, so an incomplete copy does not end
  // provisioning; an error from running the command at all does.
  if (run->exit_code != 0) kit::warn("rsync").text(" ~/.claude subset exited non-zero code=" + std::to_string(run->exit_code));
  return {};
}

struct HostProvisionArgs {
  std::string host_id;
  bool copy_claude_config = false;
};
constexpr auto json_record(std::type_identity<HostProvisionArgs>) {
  return json::record<HostProvisionArgs>("host provision", json::field("hostId", &HostProvisionArgs::host_id),
                                         json::field("copyClaudeConfig", &HostProvisionArgs::copy_claude_config));
}
// What provisioning left on the host, as the wizard shows it.
struct HostProvisioned {
  // Absent when the script printed nothing after its key marker.
  std::optional<std::string> deploy_public_key;
  std::optional<std::string> tmux_version;
  std::string remote_settings_path;
  // True when the second probe found claude, node and tmux; a missing muse, codex or mosh does not
  // make it false.
  bool provisioned = false;
  std::optional<std::string> claude_path;
  std::optional<std::string> muse_path;
  std::optional<std::string> codex_path;
  std::string history_retention;
};
constexpr auto json_record(std::type_identity<HostProvisioned>) {
  using json::field;
  return json::record<HostProvisioned>(
      "host provisioned", field("deployPublicKey", &HostProvisioned::deploy_public_key, json::optional),
      field("tmuxVersion", &HostProvisioned::tmux_version, json::optional),
      field("remoteSettingsPath", &HostProvisioned::remote_settings_path),
      field("provisioned", &HostProvisioned::provisioned),
      field("claudePath", &HostProvisioned::claude_path, json::optional),
      field("musePath", &HostProvisioned::muse_path, json::optional),
      field("codexPath", &HostProvisioned::codex_path, json::optional),
      field("historyRetention", &HostProvisioned::history_retention));
}

CommandResult host_provision(const Call& c, HostProvisionArgs a) {
  const std::string& id = a.host_id;
  const bool copy_config = a.copy_claude_config;
  if (auto bad = host_wsl_ready()) return std::unexpected(*bad);
  tp::host_spawn_timeline_log("host_provision", id);
  const auto began = Clock::now();
  // The record is a copy, so no lock is held during the long remote work. The host may change or
  // go meanwhile, which is why the save below looks its id up again.
  auto host = host_record_find(c.state, id);
  if (!host) return std::unexpected(host.error());
  auto target = tp::host_target_resolve(*host);
  if (!target) return std::unexpected(target.error());
  const tp::HostTransport t{target->ssh};

  auto first = tp::host_probe_run(t);
  if (!first) return std::unexpected(first.error());
  if (!first->reachable) return std::unexpected(std::string("host is unreachable over SSH"));
  if (!first->home) return std::unexpected(host_home_unresolved_error());
  // Remote paths are spelled out from the home folder the probe reported: the script quotes the
  // key path, and a shell does not expand ~ inside quotes.
  const std::string home = *first->home;
  const std::string root = home + "/.quorrin";
  // The flavour is part of the file name, so builds of different flavours keep separate keys on
  // one host.
  const std::string key_path = home + "/.ssh/id_quorrin-" + std::string(kit::kFlavour);

  // The label reaches the script only as a quoted word.
  auto inputs = host_provision_inputs(key_path, "quorrin-" + std::string(kit::kFlavour) + "-" + host->label);
  auto out = tp::transport_run_script(t, host_provision_script(inputs), kScriptTimeoutS);
  if (!out) return std::unexpected(out.error());
  // A missing key is no error here; it only ends up as deploy_key_installed = false.
  const auto pubkey = host_provision_pubkey_parse(*out);
  for (const auto& step : host_provision_steps_collect(*out, inputs.forge_host))
    kit::info("host.provision_step").kv("host_id", id).kv("step", step);

  const std::string tmux_conf = tmux::tmux_conf_sync_keybindings(tmux::tmux_conf_default_text());
  if (auto w = tp::transport_write_file(t, root + "/support/tmux.conf", tmux_conf, tp::FileMode::plain); !w)
    return std::unexpected(w.error());
  auto settings_path = hn::claude_hooks_write_host(root, t);
  if (!settings_path) return std::unexpected(settings_path.error());
  const tp::HistoryRetention retention = hn::remote_settings_apply_defaults(id, hn::settings_transport_runner(t));

  if (auto triple = deploy::host_engine_target(first->os, first->arch)) {
    // Without a bundle the push is still called, with no local path and the app's own build
    // number.
    std::optional<std::filesystem::path> bundled;
    uint64_t build = tillerd_io::codec_app_build_number();
    if (const auto& e = c.state.get<EnginesState>().engine_bundle) {
      bundled = deploy::engine_bundled_path(e->resource_dir, e->exe_dir, *triple);
      build = e->build_number;
    }
    // A result that tests true is the failure. It is logged and not returned, so a host whose
    // engine could not be pushed is still provisioned.
    if (deploy::engine_remote_push(bundled, build, t, root, id))
      kit::warn("tillerd.remote_push").kv("host_id", id).kv("outcome", "failed").kv("reason", "pushFailed");
  } else {
    kit::info("tillerd.remote_push").kv("host_id", id).kv("outcome", "unsupportedPlatform");
  }

  // When this PC has no Claude folder the requested copy is skipped without an error.
  if (copy_config)
    if (auto local = hn::host_claude_dir())
      if (auto r = claude_subset_rsync(target->ssh, *local, home); !r) return std::unexpected(r.error());

  // Probed again because the script has changed what is installed; the paths recorded and returned
  // below come from this probe, not the first.
  auto second = tp::host_probe_run(t);
  if (!second) return std::unexpected(second.error());
  if (!second->reachable) return std::unexpected(std::string("host is unreachable over SSH"));
  const bool provisioned = second->claude_path && second->node_path && second->tmux_path;

  // A status script that fails is passed on as nullopt and does not end the command.
  auto status = tp::transport_run_script(t, tp::host_login_status_scripts(), 60);
  const ProbeReadiness signin = probe_readiness(status ? std::optional<std::string>(*status) : std::nullopt);
  const bool codex = signin.codex_authed || second->codex_authed;

  auto saved = document_edit(c.state, [&](vz::Vuvudazid& doc) -> std::expected<void, std::string> {
    // If the host was removed during the run no record matches, and the edit changes nothing.
    for (auto& h : doc.hosts) {
      if (h.id != id) continue;
      h.remote_base_root = root;
      h.os = second->os;
      h.arch = second->arch;
      h.remote_claude_path = second->claude_path;
      h.remote_muse_path = second->muse_path;
      h.remote_codex_path = second->codex_path;
      h.remote_mosh_server_path = second->mosh_path;
      h.provisioned = provisioned;
      h.deploy_key_installed = pubkey.has_value();
      // Sign-in is only overwritten by a definite answer. For claude, not_ready stores false,
      // while unknown keeps an earlier true; for muse and codex a sign-in that was not seen never
      // clears the flag.
      if (signin.claude != Readiness::unknown) h.claude_authed = signin.claude == Readiness::ready;
      if (signin.muse_authed) h.muse_authed = true;
      if (codex) h.codex_authed = true;
      // An earlier answer was about the host before this run, so it goes back to unset.
      h.mosh_reachable.reset();
    }
    return {};
  });
  if (!saved) return std::unexpected(saved.error());

  const char* claude_word = signin.claude == Readiness::ready       ? "true"
                            : signin.claude == Readiness::not_ready ? "false"
                                                                    : "unknown";
  kit::info("host.provision_auth")
      .kv("host_id", id)
      .kv("claude", claude_word)
      .kv("muse", signin.muse_authed)
      .kv("codex", codex);
  kit::info("host.muse_probe").kv("host_id", id).kv("path", tp::host_path_display(second->muse_path, second->home));
  kit::info("host.codex_probe").kv("host_id", id).kv("path", tp::host_path_display(second->codex_path, second->home));
  kit::info("host.provisioned")
      .kv("host_id", id)
      .kv("verified", provisioned)
      .kv("deploy_key", pubkey.has_value())
      .kv("cowfs_before", first->cowfs)
      .kv("cowfs", second->cowfs)
      .kv("dur_ms", time::ms_since(began));
  // Filled by position, so this must follow the field order of HostProvisioned; the three tool
  // paths share a type, and swapping them would still compile.
  return answer_value(HostProvisioned{pubkey, second->tmux_version, *settings_path, provisioned,
                                         second->claude_path, second->muse_path, second->codex_path,
                                         std::string(tp::history_retention_word(retention))});
}

}  // namespace

// host_provision_script picks these by index, 0 to 7, and host_provision_steps_collect compares
// their whole text, so a new or moved label needs the indexes there changed too.
std::vector<std::string> host_provision_step_labels(std::string_view forge_host) {
  return {"installing Claude Code (native installer)",
          "installing Rere Doru",
          "installing Codex",
          "installing Node LTS via nvm",
          "installing tmux",
          "installing mosh",
          "generating account-level push key",
          "settling " + std::string(forge_host) + " host key"};
}

// Builds the script as text and runs nothing. There is `set -u` but no `set -e`, so a failed step
// does not stop the later ones. The claude, muse and codex installers run every time; Node, tmux,
// mosh, the key, the known host and the config block are added only where absent, so the script
// can be run again on the same host.
std::string host_provision_script(const ProvisionInputs& in) {
  const auto labels = host_provision_step_labels(in.forge_host);
  const std::string key = sq(in.key_path);
  const std::string forge = sq(in.forge_host);
  // Every fingerprint ends up between blanks, as in " A B ", so the `case` pattern below, which
  // puts blanks around its candidate, matches whole fingerprints and not parts of one.
  std::string fps = " ";
  for (const auto& f : in.forge_fingerprints) fps += f + " ";
  std::string s = "set -u\numask 022\n";
  s += step_line(labels[0]) + installer_line(in.claude);
  s += step_line(labels[1]) + installer_line(in.muse);
  s += step_line(labels[2]) + installer_line(in.codex);
  // A node installed by nvm is on the PATH only after nvm.sh is sourced, so the check sources it
  // first; otherwise the node of an earlier run could be missed and the step repeated.
  s += "if ! bash -lc 'export NVM_DIR=\"$HOME/.nvm\"; [ -s \"$NVM_DIR/nvm.sh\" ] && . \"$NVM_DIR/nvm.sh\" "
       ">/dev/null 2>&1; command -v node' >/dev/null 2>&1; then\n";
  s += "  " + step_line(labels[3]);
  s += "  export NVM_DIR=\"$HOME/.nvm\"\n";
  s += "  if [ ! -s \"$NVM_DIR/nvm.sh\" ]; then\n    " + installer_line(in.nvm) + "  fi\n";
  // The file is tested again because the installer above may have failed, and then there is
  // nothing to source.
  s += "  if [ -s \"$NVM_DIR/nvm.sh\" ]; then . \"$NVM_DIR/nvm.sh\" && nvm install --lts; fi; true\n";
  s += "fi\n";
  s += package_block("tmux", "tmux", labels[4]);
  s += package_block("mosh-server", "mosh", labels[5]);
  s += "mkdir -p \"$HOME/.ssh\" && chmod 700 \"$HOME/.ssh\"\n";
  // An existing key is kept, so one already registered with the forge goes on working. The empty
  // passphrase argument and the input from /dev/null keep ssh-keygen from waiting for an answer.
  s += "if [ ! -f " + key + " ]; then\n";
  s += "  " + step_line(labels[6]);
  s += "  ssh-keygen -q -t ed25519 -N '' -C " + sq(in.key_comment) + " -f " + key + " </dev/null >/dev/null 2>&1; true\n";
  s += "fi\n";
  // Only keys whose fingerprint is one of the kept ones are trusted.
  s += "KH=\"$HOME/.ssh/known_hosts\"; touch \"$KH\"; chmod 600 \"$KH\"\n";
  // `-F` also finds hashed host names, which a text search would miss. Any entry for the forge
  // skips the scan.
  s += "if ! ssh-keygen -F " + forge + " -f \"$KH\" >/dev/null 2>&1; then\n";
  s += "  " + step_line(labels[7]);
  s += "  ssh-keyscan -t rsa,ecdsa,ed25519 " + forge + " 2>/dev/null | while IFS= read -r line; do\n";
  s += "    case \"$line\" in ''|'#'*) continue ;; esac\n";
  // ssh-keygen -l prints the key size, the fingerprint and then the comment, so the second field
  // is the one to compare.
  s += "    fp=$(printf '%s\\n' \"$line\" | ssh-keygen -lf /dev/stdin 2>/dev/null | awk '{print $2}')\n";
  s += "    case " + sq(fps) + " in *\" $fp \"*) [ -n \"$fp\" ] && printf '%s\\n' \"$line\" >> \"$KH\" ;; "
       "*) echo \"forge host key $fp is not one of the expected\" >&2 ;; esac\n";
  s += "  done; true\n";
  s += "fi\n";
  const std::string managed = "quorrin-managed " + in.forge_host;
  s += "CFG=\"$HOME/.ssh/config\"; touch \"$CFG\"; chmod 600 \"$CFG\"\n";
  // The marker comment shows that the block was written before; a block already there is left as
  // it stands. `-F` takes the marker as fixed text, so the dots in a host name match only dots.
  s += "if ! grep -qF " + sq(managed) + " \"$CFG\" 2>/dev/null; then\n";
  s += "  printf '\\n# %s\\nHost %s\\n  IdentityFile %s\\n  IdentitiesOnly yes\\n  StrictHostKeyChecking accept-new\\n' " +
       sq(managed) + " " + forge + " " + key + " >> \"$CFG\"\n";
  s += "fi\n";
  // Printed even when the .pub file cannot be read: the marker then stands alone, which
  // host_provision_pubkey_parse takes as no key.
  s += "echo \"" + std::string(kPubkeyMarker) + "$(cat " + key + ".pub 2>/dev/null)\"; true\n";
  return s;
}

// The steps that ran, in the order printed: "[vuvudazid-provision] installing tmux" gives
// "installing tmux". Other output and unknown labels are dropped. `forge_host` must be the one the
// script was built with, as it is part of the last label.
std::vector<std::string> host_provision_steps_collect(std::string_view out, std::string_view forge_host) {
  const auto labels = host_provision_step_labels(forge_host);
  std::vector<std::string> steps;
  for (const auto& raw : lines_of(out)) {
    std::string_view line = text::trim_unicode_space(raw);
    if (!line.starts_with(kStepPrefix)) continue;
    line.remove_prefix(kStepPrefix.size());
    for (const auto& l : labels)
      if (line == l) steps.push_back(l);
  }
  return steps;
}

// The marker must open the line. A marker with nothing but white space after it is passed over,
// and the first one with text gives the key.
std::optional<std::string> host_provision_pubkey_parse(std::string_view out) {
  for (const auto& line : lines_of(out)) {
    if (!line.starts_with(kPubkeyMarker)) continue;
    std::string_view rest = text::trim_unicode_space(std::string_view(line).substr(kPubkeyMarker.size()));
    // Copied out, since `rest` only views a line that ends with the loop.
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

// Gathers what the script needs from the settings, the harness descriptors and the built-in
// values. An empty setting counts as unset, and fingerprints given by setting replace the built-in
// list instead of adding to it.
ProvisionInputs host_provision_inputs(std::string key_path, std::string key_comment) {
  ProvisionInputs in;
  in.key_path = std::move(key_path);
  in.key_comment = std::move(key_comment);
  in.forge_host = tp::host_probe_forge_host();
  auto fps = kit::kit_env_var("FORGE_SSH_FINGERPRINTS");
  in.forge_fingerprints = words_of(fps && !fps->empty() ? *fps : kForgeFingerprints);
  in.claude = installer_of(vz::HarnessKind::claude);
  in.muse = installer_of(vz::HarnessKind::muse);
  in.codex = installer_of(vz::HarnessKind::codex);
  auto nvm_host = kit::kit_env_var("NVM_INSTALLER_HOST");
  in.nvm.url = "https://" + (nvm_host && !nvm_host->empty() ? *nvm_host : std::string(kNvmInstallerHost)) +
               std::string(kNvmInstallerPath);
  in.nvm.shell = "bash";
  return in;
}

void host_provision_commands_install(Dispatcher& d) {
  // Up to 30 minutes on the host: on the blocking pool.
  d.declare("host_provision", RunOn::Async, host_provision, Dispatcher::Body::Blocking).returns<HostProvisioned>();
}

}  // namespace quorrin::agents
