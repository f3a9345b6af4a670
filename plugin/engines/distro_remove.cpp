/*
 * Removes the app's WSL distribution on request, and at an uninstall also ends the keeper task and
 * the engine. distro_remove_run settles confirmation, presence and ownership before it takes
 * anything away; then come the keeper task, the rehome hook, the unregistering and last the files
 * on the Windows side. What it does to the PC comes in as callables, which teardown_ops_this_pc
 * fills for the uninstall. engine_uninstall calls those in the order keeper, engine, distribution,
 * goes on past a failed step and leaves a code for each, which uninstall_cleanup_log puts into
 * words.
 */
#include "plugin/engines/distro_remove.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/text/ascii.h"
#include "base/text/digits.h"
#include "base/text/utf8.h"
#include "kit/env.h"
#include "kit/subprocess.h"
#include "kit/dirs.h"
#include "kit/log.h"
#include "plugin/engines/distro_create.h"
#include "plugin/engines/engine_keeper.h"
#include "plugin/engines/engine_remote.h"
#include "plugin/transport/distro_home.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/transport.h"
#include "platform/wsl_distro.h"
#include "base/text/lines.h"

namespace quorrin::agents {

namespace stdfs = std::filesystem;
using store_backend::DistroPresence;

namespace {

// Each command inside the distribution may take this long.
constexpr uint64_t kTeardownScriptSecs = 600;

// Both streams are searched, in lower case. No output to look at gives false, so a missing run is
// never proof that WSL is not installed.
bool wsl_says_not_installed(const std::optional<WslOutput>& run) {
  if (!run) return false;
  std::string t = text::ascii_lower(run->out + "\n" + run->err);
  return t.find("no installed distributions") != std::string::npos ||
         t.find("default_distro_not_found") != std::string::npos ||
         t.find("subsystem for linux is not installed") != std::string::npos;
}

// The first line of a failure text that is not blank, trimmed; "-".
std::string teardown_first_line(std::string_view text) { return store_backend::first_error_line(text); }

// A clock set before 1970 gives 0; the cast alone would turn the negative count into a huge one.
uint64_t removal_wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

stdfs::path DistroContext::install_dir() const { return install_root / "quorrin" / "wsl" / distro; }
stdfs::path DistroContext::creating_path() const { return transport::distro_path(install_root, distro); }

DistroContext distro_context_new() {
  DistroContext c;
  c.distro = transport::distro_name();
  // An empty variable counts as unset. With the error code, a missing temporary folder leaves the
  // path empty instead of throwing, and distro_free_mib then asks about drive C.
  if (const char* l = std::getenv("LOCALAPPDATA"); l && *l) {
    c.install_root = l;
  } else {
    std::error_code ec;
    c.install_root = stdfs::temp_directory_path(ec);
  }
  c.free_mib = distro_free_mib(c.install_root);
  // A name that is not valid UTF-8 is left out, and windows_user keeps its default.
  if (const char* u = std::getenv("USERNAME"); u && text::utf8_valid(u)) c.windows_user = u;
  // The override only sets a flag here; the distribution's name above stays the app's own.
  if (auto v = kit::kit_env_var("DEV_DISTRO"); v && !v->empty()) c.override_ignored = true;
  c.now_ms = removal_wall_ms();
  return c;
}

// The drive is the first character of the path: "D:\Data" asks for D, an empty path for C.
// PowerShell's 1MB is 1048576 bytes, so 5368709120 free bytes give 5120. A query that does not
// run, or prints no number, gives 0, so unknown space reads as no space.
uint64_t distro_free_mib(const stdfs::path& install_root) {
  std::string root = text::utf8_lossy(install_root.string());
  std::string letter = root.empty() ? std::string("C") : root.substr(0, 1);
  platform::Command cmd = transport::spawn_gate_check("powershell.exe");
  cmd.args = {"-NoProfile", "-NonInteractive", "-Command", "[long]((Get-PSDrive -Name " + letter + ").Free / 1MB)"};
  // The query has no limit of its own; a day stands for none.
  auto run = kit::subprocess_run(cmd, std::nullopt,
                                 kit::SubprocessOptions{.timeout = std::chrono::hours(24), .grace = std::chrono::seconds(2),
                                                        .stdout_cap = 1 << 16, .stderr_cap = 1 << 16,
                                                        .stderr_keep_tail = true, .stop_on_stdout_overflow = false});
  if (!run) return 0;
  std::string out = distro_wsl_output(run->out.bytes);
  return text::decimal_value(text::trim_ascii(out)).value_or(0);
}

// The count is read under the gate's mutex and may be out of date as soon as the lock is released.
uint64_t distro_removals_in_flight(keeper::RemovalGate& gate) {
  std::lock_guard g(gate.mu);
  return gate.count;
}

// Says absent only on evidence: a list that worked without the name, or WSL's own word that
// nothing is installed. Every doubt is unknown, because distro_remove_run skips the unregistering
// for absent and still deletes the install folder. Names are compared exactly, including case.
DistroPresence distro_presence_check(const WslCommandFactory& wsl, std::string_view name) {
  auto status = wsl({"--status"});
  if (!status) return DistroPresence::unknown;
  if (distro_wsl_needs_reboot(*status) == WslReadiness::needsReboot) return DistroPresence::unknown;
  auto list = wsl({"-l", "-q"});
  if (!list) return DistroPresence::unknown;
  // The list can fail merely because nothing is installed, and either command may be the one that
  // says so, hence the look at the status text too.
  if (list->exit_code != 0)
    return wsl_says_not_installed(*status) || wsl_says_not_installed(*list) ? DistroPresence::absent
                                                                            : DistroPresence::unknown;
  auto names = distro_list_parse(list->out);
  return std::find(names.begin(), names.end(), name) != names.end() ? DistroPresence::present : DistroPresence::absent;
}

// Both callables hold the shared pointer, so the records live as long as the operations do.
KeeperTaskOps keeper_task_ops_this_pc(std::shared_ptr<keeper::KeeperRecords> records) {
  return KeeperTaskOps{[records] { return keeper::keeper_task_exists(records); },
                       [records]() -> std::optional<std::string> {
                         auto r = keeper::keeper_task_remove(keeper::engine_keeper_settings(records));
                         // The result is turned round: text means failure, and no value means the
                         // task was removed.
                         if (!r) return r.error();
                         return std::nullopt;
                       }};
}

// Returns the status "absent", or a code word or the hook's text as the error. A distribution that
// is already absent is no error: the keeper task, the hook and the leftover files are still dealt
// with.
std::expected<transport::DistroStatus, std::string> distro_remove_run(const DistroRemoveDeps& deps,
                                                                     const DistroContext& ctx, std::string_view confirm,
                                                                     const RehomeHook& hook) {
  if (confirm != ctx.distro) return std::unexpected(std::string("confirmMismatch"));
  // The gate is dereferenced untested, so deps.removals must be set; marker_read, the keeper's
  // callables, undo and the hook may be empty.
  keeper::RemovalCount counted(*deps.removals);
  const DistroPresence presence = distro_presence_check(deps.wsl, ctx.distro);
  if (presence == DistroPresence::unknown) return std::unexpected(std::string("wslUnavailable"));
  const bool present = presence == DistroPresence::present;
  if (present) {
    // Only the app's own distribution is taken away: one with its marker,
    // or one whose creation was interrupted.
    std::optional<std::string> marker_text = deps.marker_read ? deps.marker_read(ctx.distro) : std::nullopt;
    // A marker that cannot be read or does not parse counts as none, and the creation record then
    // decides.
    bool ours = marker_text && distro_marker_parse(*marker_text);
    if (!ours) {
      std::error_code ec;
      // The entry itself is looked at, without following a link. An error counts as no record, so
      // a doubtful distribution is refused.
      auto st = stdfs::symlink_status(ctx.creating_path(), ec);
      if (ec || st.type() == stdfs::file_type::not_found) return std::unexpected(std::string("foreignDistro"));
    }
  }
  // A task that cannot be removed is logged and does not stop the removal.
  if (deps.keeper.exists && deps.keeper.exists()) {
    if (auto err = deps.keeper.remove ? deps.keeper.remove() : std::nullopt)
      log::write_line("[vuvudazid] WARN keeper.task op=remove outcome=error err=" +
                      keeper::keeper_remove_error_debug(*err));
  }
  // This must come before the unregistering: the hook's reader takes the store from inside the
  // distribution, and afterwards there is nothing left to read.
  RehomeHookResult rehomed = hook ? hook(ctx.distro) : RehomeHookResult(std::nullopt);
  // The removal stops with the hook's own text (the rehome's, or the
  // document path's that could not be resolved).
  if (!rehomed) return std::unexpected(rehomed.error());
  if (present) {
    auto run = deps.wsl({"--unregister", ctx.distro});
    if (!run || run->exit_code != 0) {
      // An empty value from the hook means there is nothing to undo. Otherwise the code word tells
      // the caller where things stand: "unregisterFailed" when the undo worked,
      // "unregisterFailedCatalogHome" when it failed or none is set.
      if (!*rehomed) return std::unexpected(std::string("unregisterFailed"));
      // The distribution and its store stay: the vuvudazid points there again.
      if (deps.undo && deps.undo(**rehomed)) return std::unexpected(std::string("unregisterFailed"));
      return std::unexpected(std::string("unregisterFailedCatalogHome"));
    }
  }
  // The distribution's home and ssh sockets went with it.
  transport::host_wsl_forget();
  // Errors from here on are dropped: the distribution is already gone, and a leftover file does
  // not turn that into a failure.
  std::error_code ec;
  stdfs::remove_all(ctx.install_dir(), ec);
  stdfs::remove(ctx.creating_path(), ec);
  kit::info("distro.removed").kv("distro", ctx.distro);
  transport::DistroStatus s;
  s.state = "absent";
  s.distro = ctx.distro;
  return s;
}

// The reader keeps its own copy of the flavor, so it may outlive the caller's. It asks the
// distribution for its home at each call, since the engine's folder depends on it.
store_backend::StoreFileReader store_file_reader_in_distro(const deploy::Flavor& f) {
  return [f](const std::string& distro) -> std::expected<std::string, std::string> {
    const transport::HostTransport t = transport::Wsl{distro};
    auto home = transport::distro_home_read(t);
    if (!home) return std::unexpected(home.error());
    const std::string file = deploy::engine_dir_in_distro(home->home, home->xdg, f) + "/store/store.json";
    // A missing file is no failure here: its empty output does not parse.
    return transport::transport_run_script_bytes(t, "cat " + transport::transport_shell_quote(file), kTeardownScriptSecs);
  };
}

// A path that could not be resolved is kept as an error and reported only when the hook runs,
// which in distro_remove_run is still before the unregistering.
RehomeHook rehome_hook_for(std::expected<stdfs::path, std::string> vuvudazid_path, store_backend::StoreFileReader reader) {
  return [path = std::move(vuvudazid_path), reader = std::move(reader)](const std::string& distro) -> RehomeHookResult {
    if (!path) return std::unexpected(path.error());
    return store_backend::store_rehome(*path, distro, reader, removal_wall_ms());
  };
}

// ---- The uninstall teardown

UninstallTarget uninstall_cleanup_paths(const std::optional<stdfs::path>& app_data_dir) {
  UninstallTarget t;
  // Always the app's own name: a development override never makes the
  // uninstall act on another distribution.
  t.distro = transport::distro_name();
  // Without an app data folder, or when its "agents" folder cannot be had, vuvudazid_path stays
  // empty, and the removal's hook then fails with "vuvudazidUnresolved".
  if (app_data_dir) {
    if (auto dir = kit::kit_app_private_dir_from(*app_data_dir, "agents")) t.vuvudazid_path = *dir / "agents.json";
  }
  return t;
}

namespace {
// Text that an extended regular expression matches only literally.
std::string ere_literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    // For example "/home/a.b/c+d" becomes "/home/a\.b/c\+d".
    if (std::string_view("\\.[]()*+?{}|^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

// Gives true when something was found to stop, false when nothing was running or the target names
// no distribution, and an error when the home cannot be read or the script fails.
std::expected<bool, std::string> engine_stop_wsl(const UninstallTarget& target, const deploy::EnsureSettings& s) {
  if (!target.distro) return false;
  const transport::HostTransport t = transport::Wsl{*target.distro};
  auto home = transport::distro_home_read(t);
  if (!home) return std::unexpected(home.error());
  // The flavor selects the folder the patterns are built from, so the settings must be those the
  // engine was deployed with; with others nothing matches.
  const deploy::Flavor f = deploy::flavor_of(s.channel_word, s.port_base);
  const std::string dir = deploy::engine_dir_in_distro(home->home, home->xdg, f);
  // pkill reads its pattern as an extended regular expression: the folder
  // goes in with its special characters escaped, so that a folder with a
  // dot, plus, star or bracket matches itself and no sibling. The
  // bracketed letters keep the patterns from matching this script's own
  // command line and pkill's, which hold the pattern text.
  const std::string script = "d=" + transport::transport_shell_quote(ere_literal(dir)) +
                             "\n"
                             "stopped=0\n"
                             "pkill -f -- \"$d/keeper-hol[d]\\.sh\" && stopped=1\n"
                             "pkill -f -- \"$d/bi[n]/\" && stopped=1\n"
                             "i=0\n"
                             "while pgrep -f -- \"$d/bi[n]/\" >/dev/null && [ $i -lt 10 ]; do sleep 0.5; i=$((i+1)); done\n"
                             "pkill -9 -f -- \"$d/bi[n]/\" 2>/dev/null\n"
                             "echo \"stopped=$stopped\"\n";
  // The script waits at most 10 times 0.5 s, so 5 s, for the engine to end before it sends the
  // kill signal. Its closing echo also makes it exit with 0 when the last pkill finds nothing.
  auto out = transport::transport_run_script(t, script, kTeardownScriptSecs);
  if (!out) return std::unexpected(out.error());
  bool stopped = false;
  // Only a whole line counts, so other output around it does no harm.
  for (auto line : text::lines(*out))
    if (text::trim_ascii(line) == "stopped=1") stopped = true;
  // The engine launch keeps each engine in a session of the app's own tmux
  // server in the distribution; one left behind is ended too.
  for (uint16_t port : s.ports) {
    const std::string session = deploy::engine_session_name(port);
    // A query that fails is treated like a session that is not there.
    if (auto has = tmux::tmux_has_session(t, session); has && *has) {
      (void)tmux::tmux_kill_session(t, session);
      stopped = true;
    }
  }
  return stopped;
}

TeardownOps teardown_ops_this_pc(const deploy::EnsureSettings& s) {
  TeardownOps ops;
  // The uninstall runs in a process of its own, with no app state: the
  // keeper's records and the removal gate are its own.
  auto removals = std::make_shared<keeper::RemovalGate>();
  KeeperTaskOps keeper = keeper_task_ops_this_pc(std::make_shared<keeper::KeeperRecords>(removals));
  ops.keeper_query = [keeper](const UninstallTarget&) { return keeper.exists(); };
  ops.keeper_remove = [keeper](const UninstallTarget&) { return keeper.remove(); };
  // Unlike distro_presence_check this has two answers: a list that fails counts as not present,
  // and engine_uninstall then runs neither the engine stop nor the removal.
  ops.distro_present = [](const UninstallTarget& t) {
    if (!t.distro) return false;
    auto list = distro_wsl_command({"-l", "-q"});
    if (!list || list->exit_code != 0) return false;
    auto names = distro_list_parse(list->out);
    return std::find(names.begin(), names.end(), *t.distro) != names.end();
  };
  ops.engine_stop = [s](const UninstallTarget& t) { return engine_stop_wsl(t, s); };
  ops.distro_remove = [s, removals](const UninstallTarget& t) -> std::optional<std::string> {
    DistroContext ctx = distro_context_new();
    DistroRemoveDeps deps;
    deps.removals = removals;
    deps.marker_read = [](const std::string& name) { return platform::wsl_distro_root_file(name, kDistroMarkerPath); };
    // The path begins as an error, so a target without one stops the removal at the hook, with the
    // distribution still registered.
    std::expected<stdfs::path, std::string> path = std::unexpected(std::string("vuvudazidUnresolved"));
    if (t.vuvudazid_path) path = *t.vuvudazid_path;
    auto hook = rehome_hook_for(std::move(path),
                                store_file_reader_in_distro(deploy::flavor_of(s.channel_word, s.port_base)));
    // The target's own name serves as the confirmation; it is refused only if it differs from the
    // name in the fresh context.
    auto r = distro_remove_run(deps, ctx, t.distro.value_or(ctx.distro), hook);
    if (!r) return r.error();
    return std::nullopt;
  };
  return ops;
}

// Codes in the result: keeper 0 removed, 1 absent; engine 0 stopped, 1 not running; distro 0 kept,
// 1 removed; 2 is a failure in all three. The operations are called untested, so each must be set.
UninstallTeardownResult engine_uninstall(const UninstallTarget& target, const TeardownOps& ops, bool remove_distro) {
  UninstallTeardownResult r;
  auto step_failed = [](std::string_view step, std::string_view text) {
    kit::warn("uninstall.cleanup_error").kv("step", step).kv("err", teardown_first_line(text));
  };
  if (ops.keeper_query(target)) {
    if (auto err = ops.keeper_remove(target)) {
      r.keeper = 2;
      step_failed("keeper", *err);
    } else {
      r.keeper = 0;
    }
  } else {
    r.keeper = 1;
  }
  if (ops.distro_present(target)) {
    auto stopped = ops.engine_stop(target);
    // A failed stop is recorded but does not hold back the removal below.
    if (!stopped) {
      r.engine = 2;
      step_failed("engine", stopped.error());
    } else {
      r.engine = *stopped ? 0 : 1;
    }
    if (remove_distro) {
      if (auto err = ops.distro_remove(target)) {
        r.distro = 2;
        step_failed("distro", *err);
      } else {
        r.distro = 1;
      }
    } else {
      r.distro = 0;
    }
  } else {
    // With no distribution there is no engine to stop, and a removal that was asked for counts as
    // done.
    r.engine = 1;
    r.distro = remove_distro ? 1 : 0;
  }
  kit::info("uninstall.engine").kv("outcome", r.engine == 0 ? "stopped" : r.engine == 1 ? "notRunning" : "failed");
  return r;
}

// With keeper 1, distro 0 and no failure the line ends in "INFO uninstall.cleanup keeper=absent
// distro=kept". The engine's outcome has no field here, as engine_uninstall logs it itself.
std::string uninstall_cleanup_log(const UninstallTeardownResult& r) {
  auto word = [](uint8_t v, std::string_view a, std::string_view b) {
    return std::string(v == 0 ? a : v == 1 ? b : std::string_view("failed"));
  };
  std::string line = "[vuvudazid] " + std::string(r.failed() ? "WARN" : "INFO") +
                     " uninstall.cleanup keeper=" + word(r.keeper, "removed", "absent") +
                     " distro=" + word(r.distro, "kept", "removed");
  return line;
}

}  // namespace quorrin::agents
