/*
 * Serves the commands that sign a harness in on an SSH host, splitting one interactive login over
 * several calls. Begin starts the login in a pseudo-terminal and returns its URL; submit later
 * types the person's code into that same process and then asks the host whether it worked. Between
 * the two the session is parked in the shared `host_logins` map under the host id, guarded by the
 * map's mutex and refused once its poisoned flag is set. Submit and cancel move the session out of
 * the map, so one caller owns it from then on. A yes from the host is written to its record
 * through `document_edit`.
 */
#include "plugin/signin/host_signin.h"

#include <boost/json.hpp>

#include <cstdlib>
#include <optional>
#include <thread>

#include "base/text/space.h"
#include "kit/log.h"
#include "plugin/harness/login_session.h"
#include "plugin/harness/output_readers.h"
#include "plugin/hosts/host_commands.h"
#include "plugin/signin/signin_state.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/agent_place/terminal_sessions.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_probe.h"
#include "plugin/transport/terminal.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents {

namespace bj = boost::json;
namespace vz = quorrin::vuvudazid;
namespace tp = quorrin::transport;
namespace hn = quorrin::harness;

namespace {

constexpr std::string_view kNoUrl = "no sign-in URL from the host's Claude";
constexpr std::string_view kRegistryPoisoned = "login sessions lock poisoned";
constexpr std::string_view kNoLogin = "no login in progress for this host";
constexpr std::string_view kKindRefused = "signing in on a host by code is only for Claude Code and Rere Doru";

// An unset or empty variable gives the fallback. A set one goes through atoll: "250" gives 250 ms,
// and text that does not start with a number gives 0 ms, not the fallback.
std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  if (const char* v = std::getenv(name); v && *v) return std::chrono::milliseconds(std::atoll(v));
  return fallback;
}

// The kind a sign-in is for; a kind without a sign-in by code here (Codex,
// an unknown word) is refused rather than given Claude Code's sign-in.
std::expected<vz::HarnessKind, std::string> signin_kind(const std::string& kind) {
  auto k = vz::harness_kind_parse(kind);
  // The accepted kinds are listed one by one, so a kind added to the enum later is refused until
  // it is named here.
  if (k == vz::HarnessKind::claude || k == vz::HarnessKind::muse) return k;
  return std::unexpected(std::string(kKindRefused));
}

// The host's ssh transport, resolved as every host command does it.
std::expected<tp::HostTransport, std::string> signin_transport(AppState& st, const std::string& host_id) {
  auto host = host_record_find(st, host_id);
  if (!host) return std::unexpected(host.error());
  auto target = tp::host_target_resolve(*host);
  if (!target) return std::unexpected(target.error());
  return tp::HostTransport{target->ssh};
}

// The kind a begin or a verify is for, then the host's transport.
struct SigninTarget {
  std::string id;
  vz::HarnessKind kind;
  tp::HostTransport t;
};
struct HostSigninArgs {
  std::string host_id;
  std::string kind;
};
// The tag argument carries only a type, so each argument struct picks its own overload. The quoted
// names are the JSON keys the caller must send; renaming a C++ member does not change them.
constexpr auto json_record(std::type_identity<HostSigninArgs>) {
  return json::record<HostSigninArgs>(
      "host sign-in", json::field("hostId", &HostSigninArgs::host_id),
      arg_field(json::field("kind", &HostSigninArgs::kind), ArgKind::Harness));
}
struct HostCodeArgs {
  std::string host_id;
  std::string code;
};
constexpr auto json_record(std::type_identity<HostCodeArgs>) {
  return json::record<HostCodeArgs>("host sign-in code", json::field("hostId", &HostCodeArgs::host_id),
                                    json::field("code", &HostCodeArgs::code));
}

// The kind is judged before the host is looked up, so a request wrong in both answers with the
// kind refusal.
std::expected<SigninTarget, std::string> signin_target(const Call& c, const HostSigninArgs& a) {
  std::string id = a.host_id;
  auto kind = signin_kind(a.kind);
  if (!kind) return std::unexpected(kind.error());
  auto t = signin_transport(c.state, id);
  if (!t) return std::unexpected(t.error());
  return SigninTarget{std::move(id), *kind, std::move(*t)};
}

// Records a check that found Claude signed in on the host (nothing when the
// host is gone), saved when it changed. A check that says no never clears
// the flag: a status run that failed once would send the wizard back to
// sign-in.
std::expected<void, std::string> claude_authed_record(AppState& st, const std::string& host_id) {
  return document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
    // Set to false up front, so an id that matches no host, or a host already flagged, still
    // returns success without asking for a save.
    persist = false;
    for (auto& h : doc.hosts)
      if (h.id == host_id && !h.claude_authed) {
        h.claude_authed = true;
        persist = true;
      }
    return {};
  });
}

// Moves the session out under the lock, so of two calls racing for one host id only the first gets
// it. An empty result is ambiguous by itself: callers must look at `poisoned` first to tell an
// unusable registry from a host with no login. The lock is gone on return, so the caller's long
// waits do not hold up other hosts.
std::optional<HostLoginSession> signin_take(HostLogins& logins, const std::string& host_id, bool& poisoned) {
  std::lock_guard lk(logins.mu);
  poisoned = logins.poisoned.load();
  if (poisoned) return std::nullopt;
  auto it = logins.sessions.find(host_id);
  if (it == logins.sessions.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map's element and invalidates the iterator.
  HostLoginSession s = std::move(it->second);
  logins.sessions.erase(it);
  return s;
}

// Blocks until the login prints its URL or `url_wait` passes. The handles travel from the scratch
// map to `fresh` and then to the shared map, so at each step exactly one place is responsible for
// ending the process.
CommandResult host_login_begin(const Call& c, HostSigninArgs a) {
  auto target = signin_target(c, a);
  if (!target) return std::unexpected(target.error());
  const std::string& id = target->id;
  const bool muse = target->kind == vz::HarnessKind::muse;
  tp::PtyCommand cmd =
      tp::transport_interactive_command(target->t, {"bash", "-lc", tp::host_harness_shell_line(muse ? "muse login" : "claude auth login --claudeai")});
  platform::PtySpawn spawn{std::move(cmd.program), std::move(cmd.args), std::move(cmd.env_set),
                           std::move(cmd.env_remove), std::nullopt};
  // A pseudo-terminal sets no TERM by itself, so the child is told its terminal type here.
  spawn.env_set.emplace_back("TERM", "xterm-256color");
  // The shared start runs into a registry of its own for this one call, so
  // a failed begin leaves the host's registered session as it was and a
  // replaced one is released here, process waited for.
  hn::LoginSessionMap scratch;
  auto start = hn::login_pty_session_run(scratch, id, spawn, host_login_timings().url_wait,
                                         muse ? hn::LoginProvider::muse : hn::LoginProvider::claude);
  if (!start) {
    const std::string& e = start.error();
    // Failures to open or start the login are recognised by prefix and passed on word for word;
    // the rest, such as no URL in time, become `kNoUrl`. The match is on text, so rewording those
    // messages where they are made would turn them into `kNoUrl` too.
    if (e.starts_with("open login pty: ") || e.starts_with("start login: ") || e.starts_with("clone login reader: "))
      return std::unexpected(e);
    return std::unexpected(std::string(kNoUrl));
  }
  // Nothing reads the terminal between the URL and the code.
  start->output.reset();
  HostLoginSession fresh;
  {
    std::lock_guard lk(scratch.mu);
    auto& s = scratch.sessions.at(id);
    // The values fill `HostLoginSession` in its declaration order, the started session's killer
    // becoming `child`. Once they are moved out, clearing the scratch map drops only an emptied
    // entry and does not touch the process.
    fresh = HostLoginSession{std::move(s.master), std::move(s.writer), std::move(s.killer), target->kind};
    scratch.sessions.clear();
  }
  auto& logins = c.state.get<SigninState>().host_logins;
  {
    std::lock_guard lk(logins.mu);
    if (logins.poisoned.load()) {
      // The new process is in no map at this point, so it is killed and waited for here; a plain
      // return would leave a login running that no command could reach.
      fresh.child->kill();
      (void)fresh.child->wait();
      return std::unexpected(std::string(kRegistryPoisoned));
    }
    // One session per host id. The old entry must be erased first, because `emplace` keeps an
    // existing entry and would discard the new session instead.
    if (auto it = logins.sessions.find(id); it != logins.sessions.end()) {
      HostLoginSession old = std::move(it->second);
      logins.sessions.erase(it);
      host_login_session_release(std::move(old));
    }
    logins.sessions.emplace(id, std::move(fresh));
  }
  kit::info(muse ? "host.muse_login.begin" : "host.login_begin").kv("host_id", id);
  return bj::value(start->url);
}

// Cancelling a host with no login is a success, so a repeated cancel answers the same. The release
// happens after `signin_take` has dropped the lock, since it waits for the process to end.
CommandResult host_login_cancel(const Call& c, HostArgs a) {
  const std::string& id = a.host_id;
  bool poisoned = false;
  auto s = signin_take(c.state.get<SigninState>().host_logins, id, poisoned);
  if (poisoned) return std::unexpected(std::string(kRegistryPoisoned));
  if (s) host_login_session_release(std::move(*s));
  return nullptr;
}

// Up to `checks` runs of the script, paused between them: whether one said
// yes; a run that fails ends the checks with its error.
std::expected<bool, std::string> signin_checks(const tp::HostTransport& t, const std::string& script,
                                               bool (*positive)(std::string_view)) {
  const auto& tm = host_login_timings();
  // The pause comes before each run but the first, so a last no returns at once. With the
  // defaults, six checks have five pauses of 800 ms, 4 s in all, on top of the time the scripts
  // take.
  for (int i = 0; i < tm.checks; ++i) {
    if (i > 0) std::this_thread::sleep_for(tm.check_pause);
    auto out = tp::transport_run_script(t, script, tm.check_timeout_s);
    if (!out) return std::unexpected(out.error());
    if (positive(*out)) return true;
  }
  return false;
}

// Uses the session up: once it is taken, a second submit gets `kNoLogin` until another begin,
// whatever this one's outcome. The answer comes from the checks run on the host, not from how the
// login program exited.
CommandResult host_login_submit(const Call& c, HostCodeArgs a) {
  const std::string& id = a.host_id;
  const std::string code(text::trim_unicode_space(a.code));
  // Refused before the session is taken: the person may paste again.
  if (!hn::login_code_typable(code)) return std::unexpected(std::string(hn::kLoginCodeRefused));
  bool poisoned = false;
  auto s = signin_take(c.state.get<SigninState>().host_logins, id, poisoned);
  if (poisoned) return std::unexpected(std::string(kRegistryPoisoned));
  if (!s) return std::unexpected(std::string(kNoLogin));
  // Typed at once, with a carriage return as the Enter key sends; a
  // program already gone takes nothing, and the checks decide.
  (void)s->writer->write_all(code + "\r");
  // The program's further output has to be read during the wait, because a full terminal buffer
  // blocks its writes and it might not exit. The drain reads a cloned descriptor, so the master
  // can be closed below while it still runs. The descriptor is closed here only when no thread
  // could take it over.
  if (auto fd = s->master->clone_reader()) {
    try {
      std::thread(platform::pty_output_drain, *fd).detach();
    } catch (const std::system_error&) {
      ::close(*fd);
    }
  }
  // Shared with the detached watcher, which can outlive this call when the wait times out.
  auto exit = std::make_shared<hn::ExitSignal>();
  bool watched = true;
  try {
    std::thread(hn::login_exit_notify, s->child, exit).detach();
  } catch (const std::system_error&) {
    watched = false;
  }
  {
    std::unique_lock lk(exit->mu);
    // The predicate also covers an exit signalled before the wait began. Without a watcher nothing
    // would signal, so the wait is skipped and the program is killed at once. Neither case fails
    // the call: the checks below still decide.
    if (!watched || !exit->cv.wait_for(lk, host_login_timings().submit_wait, [&] { return exit->exited; })) {
      s->child->kill();
      kit::warn("host.login_submit").text(" login process wait timed out host_id=" + id);
    }
  }
  const vz::HarnessKind kind = s->kind;
  s->writer.reset();
  s->master.reset();
  // The session does not keep its transport, so it is resolved again. If that fails now, the error
  // is returned after the login has already been used up.
  auto t = signin_transport(c.state, id);
  if (!t) return std::unexpected(t.error());
  bool authed = false;
  if (kind == vz::HarnessKind::muse) {
    auto r = signin_checks(*t, tp::host_muse_authed_script(), tp::host_marker_muse_authed);
    if (!r) return std::unexpected(r.error());
    authed = *r;
    if (authed) host_muse_login_verify(c.state, id);
  } else {
    auto r = signin_checks(*t, tp::host_claude_ready_script(), tp::host_marker_claude_ready);
    if (!r) return std::unexpected(r.error());
    authed = *r;
    // A failed save turns Claude's yes into an error, whereas the Muse branch only logs a failed
    // save and still answers true.
    if (authed)
      if (auto saved = claude_authed_record(c.state, id); !saved) return std::unexpected(saved.error());
  }
  kit::info("host.login_submit").kv("host_id", id).kv("authed", authed);
  return authed;
}

// One run of the script with no retries, so a credential that appears a moment later needs another
// call.
CommandResult host_login_verify(const Call& c, HostSigninArgs a) {
  auto target = signin_target(c, a);
  if (!target) return std::unexpected(target.error());
  const std::string& id = target->id;
  const bool muse = target->kind == vz::HarnessKind::muse;
  auto out = tp::transport_run_script(target->t, muse ? tp::host_muse_authed_script() : tp::host_claude_authed_script(),
                                      host_login_timings().check_timeout_s);
  if (!out) return std::unexpected(out.error());
  if (muse) {
    const bool authed = tp::host_marker_muse_authed(*out);
    if (authed) {
      auto& logins = c.state.get<SigninState>().host_logins;
      std::lock_guard lk(logins.mu);
      if (!logins.poisoned.load())
        if (auto it = logins.sessions.find(id); it != logins.sessions.end()) {
          // With the credentials present, a login still waiting for a code is no longer needed and
          // is ended.
          HostLoginSession s = std::move(it->second);
          logins.sessions.erase(it);
          host_login_session_release(std::move(s));
        }
    }
    if (authed) host_muse_login_verify(c.state, id);
    return authed;
  }
  const bool authed = tp::host_marker_claude_authed(*out);
  if (authed) {
    {
      // A yes also drops the terminal session stored for this host; id "h1" has the key
      // "host-login:h1". The block releases that lock before the document is edited. A poisoned
      // table fails the call before the yes is recorded.
      auto g = c.state.get<TerminalSessions>().sessions.lock();
      if (g.poisoned()) return std::unexpected(sessions_poisoned_error());
      g->erase("host-login:" + id);
    }
    if (auto saved = claude_authed_record(c.state, id); !saved) return std::unexpected(saved.error());
  }
  kit::info("host.login_verified").kv("host_id", id).kv("authed", authed);
  return authed;
}

// Also a single run, but unlike verify it leaves waiting logins and terminal sessions alone.
CommandResult host_claude_ready(const Call& c, HostArgs a) {
  const std::string& id = a.host_id;
  auto t = signin_transport(c.state, id);
  if (!t) return std::unexpected(t.error());
  auto out = tp::transport_run_script(*t, tp::host_claude_ready_script(), host_login_timings().check_timeout_s);
  if (!out) return std::unexpected(out.error());
  const bool ready = tp::host_marker_claude_ready(*out);
  if (ready)
    if (auto saved = claude_authed_record(c.state, id); !saved) return std::unexpected(saved.error());
  kit::info("host.claude_ready").kv("host_id", id).kv("ready", ready);
  return ready;
}

}  // namespace

const HostLoginTimings& host_login_timings() {
  // Built on the first call and kept, so changing the variables later has no effect. Only the two
  // waits can be overridden.
  static const HostLoginTimings t = [] {
    HostLoginTimings v;
    v.url_wait = env_ms("QUORRIN_TEST_LOGIN_URL_WAIT_MS", v.url_wait);
    v.submit_wait = env_ms("QUORRIN_TEST_HOST_LOGIN_SUBMIT_WAIT_MS", v.submit_wait);
    return v;
  }();
  return t;
}

// Takes the session by value, so the caller's handles end here. The kill comes before the wait,
// which would otherwise last as long as the login does. A session without a child skips both.
void host_login_session_release(HostLoginSession s) {
  if (s.child) {
    s.child->kill();
    (void)s.child->wait();
  }
  s.master.reset();
  s.writer.reset();
  s.child.reset();
}

// The run is limited to 60 s. No and unreachable look the same to the caller, which suits callers
// that simply try again.
bool host_muse_authed_check(const tp::HostTransport& t) {
  auto out = tp::transport_run_script(t, tp::host_muse_authed_script(), 60);
  return out && tp::host_marker_muse_authed(*out);
}

bool host_codex_authed_check(const tp::HostTransport& t) {
  auto out = tp::transport_run_script(t, tp::host_codex_authed_script(), 60);
  return out && tp::host_marker_codex_authed(*out);
}

void host_muse_login_verify(AppState& st, const std::string& host_id) {
  // This form of the edit has no persist flag, so a host that is already flagged is not told apart
  // from a new yes.
  auto r = document_edit(st, [&](vz::Vuvudazid& doc) -> std::expected<void, std::string> {
    for (auto& h : doc.hosts)
      if (h.id == host_id) h.muse_authed = true;
    return {};
  });
  if (!r) kit::warn("host.muse_login.verified").kv("host_id", host_id).kv("persisted", false).kv("err", r.error());
  else kit::info("host.muse_login.verified").kv("host_id", host_id);
}

// The bodies are all marked Blocking because each can wait on a process or on the host. The
// declared return types must match what the bodies answer: a URL, nothing, or a yes or no.
void host_signin_commands_install(Dispatcher& d) {
  using Body = Dispatcher::Body;
  d.declare("host_login_begin", RunOn::Async, host_login_begin, Body::Blocking).returns<std::string>();
  d.declare("host_login_cancel", RunOn::Async, host_login_cancel, Body::Blocking).returns<void>();
  d.declare("host_login_submit", RunOn::Async, host_login_submit, Body::Blocking).returns<bool>();
  d.declare("host_login_verify", RunOn::Async, host_login_verify, Body::Blocking).returns<bool>();
  d.declare("host_claude_ready", RunOn::Async, host_claude_ready, Body::Blocking).returns<bool>();
}

}  // namespace quorrin::agents
