/*
 * Makes and keeps up the app's own WSL distribution by running wsl command lines through a factory
 * that is passed in. The declared command checks the machine, claims a step slot shared by all
 * calls, and hands the long work to a detached thread that reports through a progress sink. That
 * thread takes a cross-process lock file, reads the distribution's state, then installs,
 * provisions, upgrades or leaves it alone. A creation record written before the install and
 * removed after the marker lets a later run recognise its own unfinished work. The startup check
 * reuses the same lock and provisioning without reporting progress.
 */
#include "plugin/engines/distro_create.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/text/ascii.h"
#include "base/text/lines.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/agents/outside_texts.h"
#include "plugin/agents/payloads.h"
#include "plugin/engines/engine_keeper.h"
#include "plugin/engines/engines_state.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/typed_args.h"
#include "platform/wsl_distro.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/location.h"
#include "platform/wsl_distro.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using transport::DistroFailure;
using transport::DistroStatus;
using namespace std::chrono_literals;

namespace {


// The accounts an Ubuntu image (and Debian's base) ships, and the words a
// login name must never be: provisioning gives its user password-less sudo
// and makes it the default, so none of these may be that user.
constexpr std::array<std::string_view, 40> kReservedUsers = {
    "root",     "daemon",   "bin",      "sys",       "sync",     "games",   "man",       "lp",
    "mail",     "news",     "uucp",     "proxy",     "www-data", "backup",  "list",      "irc",
    "gnats",    "nobody",   "_apt",     "messagebus", "syslog",  "sshd",    "uuidd",     "tcpdump",
    "tss",      "landscape", "pollinate", "polkitd",  "dnsmasq", "usbmux",  "adm",       "sudo",
    "admin",    "staff",    "users",    "nogroup",   "operator", "halt",    "shutdown",  "ubuntu"};

// An empty value means no creation is running. The distro_create command tests and claims this
// slot under the same mutex, so a write that skipped the lock could let two creations start.
void step_set(DistroCreation& c, std::optional<std::string> w) {
  std::lock_guard g(c.step_mu);
  c.step = std::move(w);
}

// Only the caller that flips the flag from false to true logs, so the line appears once per
// DistroCreation although both the startup check and a creation can meet a newer distribution.
void log_newer(DistroCreation& c, int64_t revision) {
  bool expected = false;
  if (!c.newer_logged.compare_exchange_strong(expected, true)) return;
  kit::info("distro.newer").kv("revision", std::to_string(revision)).kv("app_revision", std::to_string(kProvisionRevision));
}

// symlink_status does not follow links, so a link whose target is gone still counts as a record.
// Any error reads as no record.
bool record_present(const stdfs::path& p) {
  std::error_code ec;
  auto st = stdfs::symlink_status(p, ec);
  return !ec && st.type() != stdfs::file_type::not_found;
}

// A marker file that cannot be read gives the same empty result as having none, so callers cannot
// tell the two apart.
std::optional<DistroMarker> marker_read(std::string_view name) {
  auto text = platform::wsl_distro_root_file(name, kDistroMarkerPath);
  if (!text) return std::nullopt;
  return distro_marker_parse(*text);
}

// The creation record goes along because, for a distribution without a valid marker, it separates
// a creation of the app's that stopped from one made by somebody else.
DistroStatus state_read(const DistroContext& ctx, const WslCommandFactory& wsl) {
  return distro_state_read(wsl, ctx.creating_path());
}

// Without a host script the result is still a runnable line that only prints a note, so
// distro_provision_script can splice it in without a special case. The user name enters the key
// path unquoted by this function, which relies on the narrow alphabet of distro_linux_user_name.
std::string host_script_for(const HostProvisionScript& host_script, const std::string& user) {
  const std::string key = "/home/" + user + "/.ssh/id_quorrin-nightly";
  const std::string comment = "quorrin-nightly-distro";
  if (host_script) return host_script(key, comment);
  return "echo '[vuvudazid-provision] host provisioning steps: none in this build'\n";
}

}  // namespace

// ---- The Linux user

std::string distro_linux_user_name(std::string_view windows_user) {
  // Maps the name byte by byte. A character outside the alphabet becomes one underscore however
  // many UTF-8 bytes it has, and neighbouring underscores collapse: "José Smith" gives "jos" plus
  // one underscore for the é, the space adds no second one, and the result is "jos_smith".
  std::string out;
  for (unsigned char c : windows_user) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += static_cast<char>(c);
    else if ((c & 0xC0) == 0x80) continue;  // the rest of a character already mapped
    else if (out.empty() || out.back() != '_') out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  // A login name must start with a letter or an underscore, so everything before the first of
  // these goes: "123-bob" becomes "bob", and "42" becomes empty and ends as "user" below.
  size_t lead = 0;
  while (lead < out.size() && out[lead] != '_' && !(out[lead] >= 'a' && out[lead] <= 'z')) ++lead;
  out.erase(0, lead);
  // Linux login names hold at most 32 characters. The cut can leave an underscore at the end,
  // which is why the trim runs a second time.
  if (out.size() > 32) out.resize(32);
  while (!out.empty() && out.back() == '_') out.pop_back();
  // This is the guarantee the shell scripts below lean on: they place the name between single
  // quotes without escaping it, so nothing but a-z, 0-9, underscore and hyphen may get through.
  bool ok = !out.empty() && (out[0] == '_' || (out[0] >= 'a' && out[0] <= 'z'));
  for (char c : out) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  if (!ok) return "user";
  // The comparison comes after the mapping, so "Root" is caught as "root". The replacement "user"
  // is not itself in the reserved list.
  if (std::find(kReservedUsers.begin(), kReservedUsers.end(), out) != kReservedUsers.end() ||
      out.starts_with("systemd-"))
    return "user";
  return out;
}

// ---- Guards

std::expected<std::string, DistroFailure> distro_create_precheck(const DistroContext& ctx,
                                                                 const WslCommandFactory& wsl) {
  // Stays empty when wsl could not be run at all. That is passed on as it is, since the readiness
  // decision has to tell a missing WSL from one that answered.
  std::optional<WslOutput> status;
  if (auto r = wsl({"--status"})) status = std::move(*r);
  switch (distro_wsl_needs_reboot(status)) {
    case WslReadiness::missing: return std::unexpected(transport::distro_failure_new("wslMissing"));
    case WslReadiness::needsReboot: return std::unexpected(transport::distro_failure_new("wslNeedsReboot"));
    case WslReadiness::fine: break;
  }
  // A listing that fails or exits non-zero leaves the names empty, so the distribution counts as
  // not registered and the check goes on to the disk space.
  std::vector<std::string> names;
  if (auto r = wsl({"-l", "-q"}); r && r->exit_code == 0) names = distro_list_parse(r->out);
  if (std::find(names.begin(), names.end(), ctx.distro) != names.end()) {
    // A distribution that already has the name is accepted only with a marker or a creation record
    // as proof that the app made it. Accepting it here also skips the disk check, which matters
    // only before a new install.
    if (marker_read(ctx.distro) || record_present(ctx.creating_path())) return ctx.distro;
    return std::unexpected(transport::distro_failure_new("foreignDistro"));
  }
  // The failure carries both the space needed and the space found, so the caller can show the two
  // numbers.
  if (ctx.free_mib < kDistroNeededMb)
    return std::unexpected(DistroFailure{kDistroNeededMb, ctx.free_mib, "insufficientDisk"});
  return ctx.distro;
}

// Lets one creation or upgrade run at a time across processes sharing the install root. The caller
// owns the returned lock and must keep it alive for the whole of the work. The wait is bounded by
// attempts times interval, after which the answer is distroBusy.
std::expected<quorrin::fs::LockFile, DistroFailure> distro_create_lock(const stdfs::path& install_root,
                                                                      const DistroLockTimings& t) {
  const stdfs::path dir = install_root / "quorrin" / "wsl";
  std::error_code ec;
  // The error is not looked at here: if the folder could not be made, opening the lock file in it
  // fails and is logged below.
  stdfs::create_directories(dir, ec);
  const stdfs::path path = dir / ".distro-create.lock";
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t attempt = 0; attempt < t.attempts; ++attempt) {
    auto l = quorrin::fs::LockFile::try_acquire(path, 0600);
    if (l) {
      uint64_t waited = time::ms_since(start);
      if (waited > 1000) kit::info("distro.create_lock").kv("waited_ms", std::to_string(waited));
      return std::move(*l);
    }
    // Only "held by someone else" is worth waiting for. Any other error ends the wait at once, and
    // the log keeps apart a file that would not open and a lock that was refused, while the caller
    // gets distroBusy for both.
    if (l.error() != std::errc::resource_unavailable_try_again) {
      const bool open = l.error() != std::errc::no_lock_available;
      kit::warn("distro.create_lock")
          .kv("outcome", open ? "openFailed" : "lockFailed")
          .kv("kind", std::string(quorrin::fs::io_kind_name(quorrin::fs::io_kind_of(l.error()))));
      return std::unexpected(transport::distro_failure_new("distroBusy"));
    }
    std::this_thread::sleep_for(t.interval);
  }
  return std::unexpected(transport::distro_failure_new("distroBusy"));
}

// ---- Running in the distribution

// The last line a failed run wrote on stderr, printable and short, so the
// log says why it failed without carrying a whole script's output.
std::string distro_error_tail(std::string_view err) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.remove_suffix(1);
  // The trailing line ends are already gone, so the last newline left stands before the last real
  // line: "a\nfatal: x\r\n" gives "fatal: x".
  if (auto nl = err.find_last_of('\n'); nl != std::string_view::npos) err.remove_prefix(nl + 1);
  std::string out;
  // The limit counts bytes, and each control character becomes a question mark so that the log
  // entry stays on one line.
  for (char c : err.substr(0, 160)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

// False covers both a wsl that could not be started and a command that exited non-zero. Callers
// that need the output or the reason call the factory themselves.
bool distro_wsl_ok(const WslCommandFactory& wsl, const std::vector<std::string>& words) {
  auto r = wsl(words);
  return r && r->exit_code == 0;
}

// Base64 carries the script through the Windows command line without its quotes, dollars or line
// breaks being touched. The $$ in the file name keeps parallel runs apart, and the empty stdin
// keeps a tool from waiting for input. The exit code is saved before rm, which would overwrite it,
// and handed back so that distro_wsl_ok judges the script and not the clean-up.
std::string distro_script_command_line(std::string_view script, std::string_view interpreter) {
  return "echo " + base64_standard(script) + " | base64 -d > /tmp/.qr-script-$$.sh; setsid " + std::string(interpreter) +
         " /tmp/.qr-script-$$.sh </dev/null; rc=$?; rm -f /tmp/.qr-script-$$.sh; exit $rc";
}

// Runs a script starting in the user's home folder. Without a user, wsl runs it as the
// distribution's default one. The whole command line travels as the single word after -c.
bool distro_script_run(const WslCommandFactory& wsl, std::string_view name, std::optional<std::string_view> user,
                       std::string_view interpreter, std::string_view script) {
  std::vector<std::string> words = {"-d", std::string(name)};
  if (user) {
    words.emplace_back("-u");
    words.emplace_back(*user);
  }
  for (std::string w : {"--cd", "~", "-e", "sh", "-c"}) words.push_back(std::move(w));
  words.push_back(distro_script_command_line(script, interpreter));
  return distro_wsl_ok(wsl, words);
}

// ---- Progress

void distro_progress_emit(DistroProgressSink& sink, std::string_view step, uint8_t pct) {
  // The slot is moved before the throttle is asked, so a dropped event still leaves the right step
  // for the next distro_create call to report. "ready" changes nothing here; the creating thread
  // clears the slot when it ends.
  if (sink.moves_step) {
    if (step == "install" || step == "user") step_set(*sink.moves_step, std::string("creating"));
    else if (step == "provision" || step == "marker") step_set(*sink.moves_step, std::string("provisioning"));
  }
  if (!engine_link::progress_throttle_pass(sink.throttle, step)) return;
  if (sink.emit) sink.emit(step, pct);
}

// Returns a copy taken under the lock, since the creating thread may change the step right
// afterwards.
std::optional<std::string> distro_creation_step(DistroCreation& c) {
  std::lock_guard g(c.step_mu);
  return c.step;
}

// ---- Provisioning

std::string distro_user_setup_script(std::string_view user) {
  // The name is put between single quotes as it stands, so it must not contain one. The script can
  // be run again over a half-finished set-up: the account is kept if it exists, the configuration
  // files are rewritten whole, and set -e turns a sudoers file that visudo rejects into a failed
  // step.
  const std::string u(user);
  // An account that exists already is adopted only when it is a person's
  // (uid 1000 and up): a system account must never become the
  // password-less default user.
  return "set -e\n"
         "if uid=$(id -u '" + u + "' 2>/dev/null); then\n"
         "  [ \"$uid\" -ge 1000 ] || { echo 'refusing to adopt the system account " + u + "' >&2; exit 1; }\n"
         "else\n"
         "  useradd -m -s /bin/bash -G sudo '" + u + "'\n"
         "fi\n"
         "printf '%s ALL=(ALL) NOPASSWD:ALL\\n' '" + u + "' > /etc/sudoers.d/90-quorrin\n"
         "chmod 0440 /etc/sudoers.d/90-quorrin\n"
         "visudo -cf /etc/sudoers.d/90-quorrin >/dev/null\n"
         "printf '[boot]\\nsystemd=true\\n[interop]\\nappendWindowsPath=false\\n[user]\\ndefault=" + u + "\\n' > /etc/wsl.conf\n"
         "mkdir -p /etc/quorrin\n";
}

// The parts around the host script end in "true", so a failed package install or link does not
// fail the run by itself. The host script runs in the same shell, so an exit in it ends the whole
// script with its code. Whether claude can really be used is decided by the separate check
// afterwards.
std::string distro_provision_script(std::string_view host_script) {
  std::string s =
      "if ! command -v git >/dev/null 2>&1 || ! command -v rsync >/dev/null 2>&1; then\n"
      "  echo '[vuvudazid-provision] installing git and rsync'\n"
      "  sudo apt-get update -y && sudo apt-get install -y git rsync; true\n"
      "fi\n";
  s += host_script;
  // Without a closing newline the echo that follows would be glued to the host script's last line.
  if (!s.ends_with('\n')) s += '\n';
  // nvm has to be sourced before the loop, or a node installed by it would not be found. A copy in
  // ~/.local/bin wins over what the PATH offers. Only absolute paths are linked, and one already
  // under /usr/local/bin is skipped because it would be linked to itself.
  s += "echo '[vuvudazid-provision] linking tools onto the plain sh PATH'\n"
       "printf 'dash dash/sh boolean false\\n' | sudo debconf-set-selections >/dev/null 2>&1; true\n"
       "sudo ln -sf /bin/bash /bin/sh\n"
       "export NVM_DIR=\"$HOME/.nvm\"\n"
       "[ -s \"$NVM_DIR/nvm.sh\" ] && . \"$NVM_DIR/nvm.sh\" >/dev/null 2>&1; true\n"
       "for t in node claude muse codex; do\n"
       "  p=\"$(command -v \"$t\" 2>/dev/null || true)\"\n"
       "  [ -x \"$HOME/.local/bin/$t\" ] && p=\"$HOME/.local/bin/$t\"\n"
       "  case \"$p\" in /usr/local/bin/*|'') ;; /*) sudo ln -sf \"$p\" \"/usr/local/bin/$t\" ;; esac\n"
       "done; true\n";
  return s;
}

// The PATH is fixed and holds no home folder, so claude passes only if it is reachable from the
// system folders, as for a plain sh that loads no profile. The timeout turns a hanging claude into
// the same exit code 3 as a missing one.
std::string distro_claude_check_script() {
  return "echo '[vuvudazid-claude-check]'\n"
         "export PATH='/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'\n"
         "command -v claude >/dev/null 2>&1 || exit 3\n"
         "timeout 60 claude --version >/dev/null 2>&1 || exit 3\n";
}

// The creation time comes from the caller, so an upgrade can write a new revision and keep the
// original time.
std::string distro_marker_text(uint64_t created_at_ms) {
  return "{\"schemaVersion\":1,\"provisionRevision\":" + std::to_string(kProvisionRevision) +
         ",\"generation\":\"2\",\"createdAtMs\":" + std::to_string(created_at_ms) + ",\"image\":\"" +
         std::string(kDistroImage) + "\"}";
}

// The marker is quoted with single quotes and must contain none; the JSON built by
// distro_marker_text uses double quotes only. It is written without a trailing newline.
std::string distro_marker_script(std::string_view marker) {
  return "set -e\n"
         "mkdir -p /etc/quorrin\n"
         "printf '%s' '" + std::string(marker) + "' > /etc/quorrin/distro.json\n"
         "chmod 0644 /etc/quorrin/distro.json\n"
         // Made after the kept engine runs as the user: no transcript of
         // its was ever left in /root.
         ": > " + std::string(kRootTranscriptsMoved) + "\n";
}

// Runs the steps in order and stops at the first that fails, returning a broken state with that
// step as the reason. The caller must hold the creation lock. The creation record is removed only
// after the marker is written, so a stop at any earlier point still leaves proof that the
// distribution is the app's.
DistroStatus distro_provision(const DistroCreateDeps& deps, const DistroContext& ctx, const WslCommandFactory& wsl,
                              const ProvisionRequest& req, DistroProgressSink& sink) {
  auto failed = [&](std::string_view reason) {
    return transport::distro_mark_broken(ctx.install_root, req.name, reason);
  };
  // A new or broken distribution needs this first: the later scripts run as this user and call
  // sudo, which works unattended only with the sudoers entry made here. An upgrade skips it, so
  // its progress starts at 60 instead of 40.
  if (req.setup_user) {
    distro_progress_emit(sink, "user", 40);
    if (!distro_script_run(wsl, req.name, "root", "sh", distro_user_setup_script(req.user))) return failed("userSetup");
    if (!distro_wsl_ok(wsl, {"--manage", req.name, "--set-default-user", req.user})) return failed("userSetup");
  }
  distro_progress_emit(sink, "provision", 60);
  const auto start = std::chrono::steady_clock::now();
  auto warn = [&](std::string_view reason) {
    kit::warn("distro.provision")
        .kv("revision", std::to_string(kProvisionRevision))
        .kv("outcome", "failed")
        .kv("reason", reason)
        .kv("dur_ms", std::to_string(time::ms_since(start)));
  };
  // Runs as the user, not root, so that what is installed under the home folder belongs to that
  // user, and in bash because nvm is sourced.
  if (!distro_script_run(wsl, req.name, req.user, "bash", distro_provision_script(host_script_for(deps.host_script, req.user)))) {
    warn("provision");
    return failed("provision");
  }
  if (!distro_script_run(wsl, req.name, req.user, "sh", distro_claude_check_script())) {
    warn("claudeInstall");
    return failed("claudeInstall");
  }
  kit::info("distro.provision")
      .kv("revision", std::to_string(kProvisionRevision))
      .kv("outcome", "ok")
      .kv("dur_ms", std::to_string(time::ms_since(start)));
  distro_progress_emit(sink, "marker", 90);
  // The marker comes after all checks because its presence is what makes the distribution read as
  // ready. The terminate that follows makes the next start read the /etc/wsl.conf written by the
  // user set-up, with systemd and the default user.
  if (!distro_script_run(wsl, req.name, "root", "sh", distro_marker_script(distro_marker_text(req.created_at_ms))))
    return failed("marker");
  (void)wsl({"--terminate", req.name});
  std::error_code ec;
  stdfs::remove(ctx.creating_path(), ec);
  distro_progress_emit(sink, "ready", 100);
  // The state is read back instead of assumed, so "ready" is returned only if the new marker can
  // be read and parsed.
  return state_read(ctx, wsl);
}

// ---- Creation

std::expected<DistroStatus, DistroFailure> distro_create_run(const DistroCreateDeps& deps, const DistroContext& ctx,
                                                            const WslCommandFactory& wsl, DistroProgressSink& sink) {
  const auto start = std::chrono::steady_clock::now();
  auto outcome = [&](std::string_view word) {
    kit::info("distro.create").kv("outcome", word).kv("dur_ms", std::to_string(time::ms_since(start)));
  };
  // The command has checked this already, but time has passed since and this runs on another
  // thread, so it is checked again before anything is changed.
  if (auto pre = distro_create_precheck(ctx, wsl); !pre) {
    outcome(pre.error().code);
    return std::unexpected(pre.error());
  }
  // Held until this function returns, and so over the install and the provisioning.
  auto lock = distro_create_lock(ctx.install_root);
  if (!lock) {
    outcome("distroBusy");
    return std::unexpected(lock.error());
  }
  const std::string user = distro_linux_user_name(ctx.windows_user);
  // Must be read after the lock is taken: another process may have finished the creation during
  // the wait, and then the ready branch below returns its result untouched.
  DistroStatus st = state_read(ctx, wsl);
  ProvisionRequest req{ctx.distro, user, ctx.now_ms, true};
  DistroStatus result;
  if (st.state == "ready") {
    // A ready distribution that reports no revision counts as revision 0, older than any positive
    // one.
    const int64_t old = st.revision.value_or(0);
    if (old == kProvisionRevision) {
      result = st;
    } else if (old > kProvisionRevision) {
      log_newer(*deps.creation, old);
      result = st;
    } else {
      auto m = marker_read(ctx.distro);
      // Keeps the original creation time. A marker that is gone by now or holds a negative time
      // falls back to the current one, as the field is unsigned.
      req.created_at_ms = m && m->created_at_ms >= 0 ? static_cast<uint64_t>(m->created_at_ms) : ctx.now_ms;
      req.setup_user = false;
      result = distro_provision(deps, ctx, wsl, req, sink);
      if (result.state == "ready")
        kit::info("distro.upgraded").kv("from", std::to_string(old)).kv("to", std::to_string(kProvisionRevision));
    }
  } else if (st.state == "broken" && st.reason == "foreignDistro") {
    outcome("foreignDistro");
    return std::unexpected(transport::distro_failure_new("foreignDistro"));
  } else if (st.state == "broken") {
    // A creation of the app's own that stopped part way is provisioned again from the user set-up
    // on, without a new install.
    result = distro_provision(deps, ctx, wsl, req, sink);
  } else {
    distro_progress_emit(sink, "install", 10);
    std::error_code ec;
    const stdfs::path dir = ctx.install_dir();
    stdfs::create_directories(dir.parent_path(), ec);
    {
      // Written before the install, so that a process killed in the middle leaves a record, and
      // the half-made distribution is not taken for a foreign one. The inner scope closes the
      // file, and so flushes it, before wsl is started.
      std::ofstream rec(ctx.creating_path(), std::ios::binary | std::ios::trunc);
      rec << "1\n";
    }
    stdfs::create_directories(dir, ec);
    // A distribution made again has a new home and none of the old one's
    // ssh sockets: what this process remembers of the old one goes.
    transport::host_wsl_forget();
    // --no-launch keeps the first start from asking for a user name and password; the user set-up
    // script makes the account as root instead.
    if (distro_wsl_ok(wsl, {"--install", std::string(kDistroImage), "--name", ctx.distro, "--location", dir.string(),
                            "--web-download", "--no-launch"})) {
      result = distro_provision(deps, ctx, wsl, req, sink);
    } else {
      // The creation record stays in place here, so a distribution that was registered despite the
      // failure is still recognised next time.
      result = DistroStatus{"broken", ctx.distro, std::nullopt, std::nullopt, std::nullopt, std::string("install")};
    }
  }
  // The logged word is "ok", else the reason of the failed step, else the bare state.
  outcome(result.state == "ready" ? std::string("ok") : result.reason ? *result.reason : result.state);
  // What was read of it while it was made (its default user was root until
  // the set-up) is read again.
  transport::host_wsl_forget();
  // Every creation ends with the stale-task sweep: a keeper task naming a
  // distribution that is gone is taken away.
  keeper::keeper_sweep_spawn(deps.keeper);
  return result;
}

std::string distro_root_transcripts_script(std::string_view user) {
  const std::string u(user);
  // Each folder is merged into the user's (a transcript already there is the
  // user's and kept), given the owner of the user's home, and the root's
  // copy renamed aside, never deleted: a later start finds nothing to move.
  return "u='" + u + "'\n"
         "h=$(getent passwd \"$u\" | cut -d: -f6)\n"
         "[ -n \"$h\" ] && [ \"$h\" != /root ] && [ -d \"$h\" ] || exit 0\n"
         "stamp=$(date +%s)\n"
         "for d in .claude/projects .codex/sessions .local/share/muse/sessions; do\n"
         "  s=\"/root/$d\"\n"
         "  [ -d \"$s\" ] && [ ! -L \"$s\" ] || continue\n"
         "  mkdir -p \"$h/$d\" || exit 1\n"
         "  (cd \"$s\" && tar cf - .) | (cd \"$h/$d\" && tar xf - --skip-old-files) || exit 1\n"
         "  top=\"$h/${d%%/*}\"\n"
         "  chown -R --reference=\"$h\" \"$top\" || exit 1\n"
         "  mv \"$s\" \"$s.moved-$stamp\" || exit 1\n"
         "  printf '%s\\n' \"$d\"\n"
         "done\n"
         "mkdir -p /etc/quorrin && : > " + std::string(kRootTranscriptsMoved) + "\n";
}

bool distro_root_transcripts_due(const std::string& name) {
  // Only a distribution the app made or took over can have had its kept
  // engine run as root, and once its /root was looked through (or it was
  // made after that was mended) its marker says so, read here without a run
  // in the distribution.
  return platform::wsl_distro_root_file(name, "/etc/quorrin/distro.json").has_value() &&
         !platform::wsl_distro_root_file(name, kRootTranscriptsMoved).has_value();
}

// A failure is only logged and the startup check carries on, as the script can be tried again at a
// later start.
void distro_root_transcripts_move(const WslCommandFactory& wsl, const std::string& name, const std::string& user) {
  auto r = wsl({"-d", name, "-u", "root", "--cd", "~", "-e", "sh", "-c", distro_script_command_line(distro_root_transcripts_script(user), "sh")});
  if (!r) {
    kit::warn("distro.transcripts_move").kv("outcome", "failed").kv("error", distro_error_tail(r.error()));
    return;
  }
  if (r->exit_code != 0) {
    kit::warn("distro.transcripts_move").kv("outcome", "failed").kv("exit", std::to_string(r->exit_code))
        .kv("stderr", distro_error_tail(r->err));
    return;
  }
  for (std::string_view line : text::Lines(r->out))
    if (!line.empty()) kit::info("distro.transcripts_moved").kv("from", "/root").kv("user", user).kv("folder", line);
}

// Does nothing to a distribution that is absent or broken; making or repairing one is left to
// distro_create. The lock wait and an upgrade run on the calling thread.
void distro_startup_check(const DistroCreateDeps& deps, const WslCommandFactory& wsl) {
  DistroContext ctx = distro_context_new();
  if (ctx.override_ignored) kit::warn("distro.override_ignored");
  DistroStatus st = state_read(ctx, wsl);
  // An earlier start ran the kept engine as the distribution's root: its
  // harnesses' transcripts go where the user's own CLI and the engine that
  // now runs as the user look for them.
  if (st.state == "ready" && distro_root_transcripts_due(ctx.distro))
    distro_root_transcripts_move(wsl, ctx.distro, distro_linux_user_name(ctx.windows_user));
  if (st.state == "ready") {
    const int64_t old = st.revision.value_or(0);
    if (old > kProvisionRevision) {
      log_newer(*deps.creation, old);
    } else if (old < kProvisionRevision) {
      // Without the lock the upgrade is left for another start. With it the state is read again,
      // since the process that held the lock may have done the same upgrade.
      if (auto lock = distro_create_lock(ctx.install_root)) {
        DistroStatus again = state_read(ctx, wsl);
        if (again.state == "ready" && again.revision.value_or(0) <= 1) {
          auto m = marker_read(ctx.distro);
          ProvisionRequest req{ctx.distro, distro_linux_user_name(ctx.windows_user),
                               m && m->created_at_ms >= 0 ? static_cast<uint64_t>(m->created_at_ms) : ctx.now_ms,
                               false};
          // With no emit function and no step slot, an upgrade at startup sends no progress events
          // and does not make distro_create report a running creation.
          DistroProgressSink silent;
          DistroStatus r = distro_provision(deps, ctx, wsl, req, silent);
          if (r.state == "ready")
            kit::info("distro.upgraded").kv("from", std::to_string(old)).kv("to", std::to_string(kProvisionRevision));
        }
      }
    }
  }
  // Runs on every path, even when there is no distribution, so that stale keeper tasks are still
  // cleared away.
  keeper::keeper_sweep_spawn(deps.keeper);
}

// The command answers at once with the current step; the outcome of the creation arrives later
// through the progress events and the status.
void distro_create_install(Dispatcher& d, HostProvisionScript host_script) {
  d.declare(
      "distro_create", RunOn::AsyncBlocking, {},
      [host_script = std::move(host_script)](const Call& call) -> CommandResult {
        EnginesState& es = call.state.get<EnginesState>();
        DistroCreateDeps deps{es.distro, es.keeper, host_script};
        DistroCreation& creation = *deps.creation;
        DistroContext ctx = distro_context_new();
        // Checked before the thread starts so that a refusal goes back to the caller as an error.
        // Inside the detached thread it could only be logged.
        auto pre = distro_create_precheck(ctx, distro_wsl_command);
        if (!pre) return std::unexpected(transport::distro_failure_text(pre.error()));
        DistroStatus answer;
        answer.distro = *pre;
        {
          // One lock covers the test, the claim and the thread start, so of two calls at once the
          // second finds the slot taken and is told the running step, "creating" or
          // "provisioning".
          std::lock_guard g(creation.step_mu);
          if (creation.step) {
            answer.state = *creation.step;
          } else {
            creation.step = std::string("creating");
            answer.state = "creating";
            std::shared_ptr<vuvudazid::AppEvents> events = call.state.events;
            try {
              // The captures are copies because the detached thread outlives this call and its
              // locals.
              std::thread([events, deps] {
                DistroContext c = distro_context_new();
                DistroProgressSink sink;
                sink.moves_step = deps.creation;
                sink.emit = [events](std::string_view step, uint8_t pct) {
                  if (!events) return;
                  bj::object o;
                  o["step"] = step;
                  o["pct"] = pct;
                  (void)events->emit("distro://progress", bj::serialize(o));
                };
                // An exception leaving a thread function would end the whole process, so it is
                // turned into a log line here.
                try {
                  (void)distro_create_run(deps, c, distro_wsl_command, sink);
                } catch (const std::exception& e) {
                  kit::warn("distro.create").kv("outcome", "error").kv("err", e.what());
                }
                // Reached after success, failure and a caught exception alike. If the slot stayed
                // set, later calls would keep reporting a creation that has ended.
                step_set(*deps.creation, std::nullopt);
              }).detach();
            } catch (const std::system_error&) {
              // No thread, no creation: the slot must not claim one runs.
              creation.step.reset();
              return std::unexpected(std::string("threadSpawnFailed"));
            }
          }
        }
        auto e = distro_status_to_json(answer);
        if (!e) return std::unexpected(e.error());
        return bj::parse(*e);
      },
      Dispatcher::Body::Blocking).returns<DistroStatus>();
}

}  // namespace quorrin::agents
