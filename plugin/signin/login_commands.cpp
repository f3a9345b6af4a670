/*
 * Signs agents in to Claude Code, Rere Doru and Codex, on this PC or on an SSH host, by running
 * each program's own login in a pseudo-terminal. A begin command works out where the agent runs,
 * starts the login and returns its URL, while a detached thread waits for the program to end,
 * checks for credentials and emits the outcome as an event. Sessions are kept in one map per
 * provider in `SigninState`, under the agent id or a fixed key. Each start has a generation, by
 * which a thread notices that its login has been replaced. Submit and cancel reach the running
 * login through the same maps.
 */
#include "plugin/signin/login_commands.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>
#include <functional>
#include <thread>

#include "base/json/write.h"
#include "kit/log.h"
#include "platform/environment.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/claude_auth_status.h"
#include "plugin/chat/claude_settings.h"
#include "plugin/chat/muse_config.h"
#include "plugin/chat/quota_fetch.h"
#include "plugin/chat/session_release.h"
#include "plugin/harness/descriptor.h"
#include "plugin/harness/login_expiry.h"
#include "plugin/harness/login_session.h"
#include "plugin/harness/output_readers.h"
#include "plugin/kernel/events.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/signin/host_signin.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_probe.h"
#include "plugin/transport/terminal.h"
#include "plugin/chat/chat_state.h"
#include "plugin/signin/signin_state.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engines_state.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents::chat {

namespace bj = boost::json;
namespace hn = harness;
namespace stdfs = std::filesystem;
using hn::LoginProvider;

namespace {

// This key and the prefix below share the Claude session map with agent ids. `claude_login_settle`
// uses them to tell sign-ins that belong to no agent, and so have no chat session to release.
constexpr std::string_view kThisPcClaude = "thispc:claude";
constexpr std::string_view kProviderPrefix = "provider:";

std::chrono::milliseconds login_env_ms(const char* name, std::chrono::milliseconds fallback) {
  // An empty variable counts as unset. "300" gives 300 ms; text without a leading number gives 0
  // ms, not the fallback.
  if (const char* v = std::getenv(name); v && *v) return std::chrono::milliseconds(std::atoll(v));
  return fallback;
}


// ---- where a sign-in runs ----

struct AgentFound {
  // Both members are copies, because the document may change as soon as its lock is released. An
  // empty `host` means the agent runs on this PC.
  vz::Agent agent;
  std::optional<vz::Host> host;
};

// The agent of that project (and its host), read under the document's lock.
std::expected<AgentFound, std::string> login_find_agent_host(AppState& st, std::string_view project_id,
                                                             std::string_view agent_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
  const vz::Project* project = nullptr;
  for (const auto& p : cell.doc.projects)
    if (p.id == project_id) {
      project = &p;
      break;
    }
  // A missing project and a missing agent answer with the same text, so callers cannot tell which
  // id was wrong.
  if (!project) return std::unexpected(std::string("agent not found"));
  const vz::Agent* agent = nullptr;
  for (const auto& a : project->agents)
    if (a.id == agent_id) {
      agent = &a;
      break;
    }
  if (!agent) return std::unexpected(std::string("agent not found"));
  AgentFound found{*agent, std::nullopt};
  // A host id without a matching host is an error. Returning an empty host instead would make the
  // callers treat the agent as local and sign in on the wrong machine.
  if (agent->host_id) {
    for (const auto& h : cell.doc.hosts)
      if (h.id == *agent->host_id) {
        found.host = h;
        break;
      }
    if (!found.host) return std::unexpected(std::string("host not found for remote agent"));
  }
  return found;
}

std::expected<transport::HostTransport, std::string> login_ssh_transport(const vz::Host& h) {
  auto path = transport::transport_ssh_control_dir(h.alias);
  if (!path) return std::unexpected(path.error());
  return transport::HostTransport{transport::Ssh{h.alias, *path}};
}

// A Rere Doru or Codex sign-in that did not start, whatever stopped it (the
// terminal, the program, no URL in time): one line, the same reason word.
void login_start_failed_log(LoginProvider p, std::string_view agent) {
  kit::warn(std::string(hn::login_provider_word(p)) + "_login.failed").kv("agent", agent).kv("reason", "noUrl");
}

// Where a Muse or Codex sign-in runs. This build never signs in natively.
struct PlaceRemote {
  std::string host_id;
  transport::HostTransport t;
};
struct PlaceThisPc {
  transport::HostTransport t;
};
using LoginPlace = std::variant<PlaceRemote, PlaceThisPc>;

// The word used in the logs for where a sign-in runs.
std::string_view place_word(const LoginPlace& p) { return std::holds_alternative<PlaceRemote>(p) ? "remote" : "thisPc"; }
const transport::HostTransport& place_transport(const LoginPlace& p) {
  // The visitor spells out its reference return type; without it the lambda would return a copy
  // and this function a reference to a dead temporary. The result is valid only as long as `p` is.
  return std::visit([](const auto& v) -> const transport::HostTransport& { return v.t; }, p);
}

struct PlaceResolved {
  LoginPlace place;
  // Set only for a Codex agent marked bare; the Muse begin does not look at it.
  bool bare_codex = false;
};

// This PC's side (logged), the agent, and its place, in that order.
std::expected<PlaceResolved, std::string> login_place_resolve(AppState& st, std::string_view project_id,
                                                              std::string_view agent_id) {
  const LocalSide side = chat_local_side();
  kit::info("claude_cli.local_side").kv("side", local_side_word(side));
  auto found = login_find_agent_host(st, project_id, agent_id);
  if (!found) return std::unexpected(found.error());
  // This PC is the starting assumption and is replaced when the agent has a host.
  PlaceResolved r{PlaceThisPc{transport::transport_this_pc_wsl()}, false};
  if (found->host) {
    auto t = login_ssh_transport(*found->host);
    if (!t) return std::unexpected(t.error());
    r.place = PlaceRemote{found->host->id, *t};
  } else if (side != LocalSide::thisPc) {
    return std::unexpected(std::string("thisPcOnly"));
  }
  r.bare_codex = found->agent.kind == vz::HarnessKind::codex && found->agent.bare;
  return r;
}

platform::PtySpawn pty_spawn_of(transport::PtyCommand c) {
  platform::PtySpawn s;
  s.program = std::move(c.program);
  s.args = std::move(c.args);
  s.env_set = std::move(c.env_set);
  s.env_remove = std::move(c.env_remove);
  s.env_set.emplace_back("TERM", "xterm-256color");
  return s;
}

platform::PtySpawn login_spawn(const transport::HostTransport& t, std::string_view line) {
  // The line is the one argument of `bash -lc`. A login shell reads the profile first, so a
  // program that is on the PATH only through the profile is still found.
  return pty_spawn_of(transport::transport_interactive_command(t, {"bash", "-lc", transport::host_harness_shell_line(line)}));
}

// ---- events ----

void login_emit(AppState& st, std::string_view name, const bj::value& payload, std::string_view event_prefix,
                std::string_view key) {
  // Without an event sink the event is dropped silently. A failed emit is only logged, since the
  // callers run on detached threads with nobody waiting for their answer.
  if (!st.events) return;
  if (auto r = emit_event(*st.events, name, payload); !r)
    kit::warn(std::string(event_prefix) + ".emit_failed").kv("agent", key).kv("err", r.error());
}

// ---- sign-in checks ----

// Waits for the sign-in program to end, or for its limit to pass (then it
// is killed): whether it exited with success. The exit is watched by a
// thread of its own, so the wait ends the moment the program does.
struct WaitOutcome {
  // The two are never both true. Both false means the program ended with a failure, or no thread
  // could be started to follow it.
  bool clean_exit = false;
  bool timed_out = false;
};
WaitOutcome login_wait(const std::shared_ptr<platform::PtyChild>& child) {
  const auto& tm = login_timings();
  WaitOutcome w;
  // The signal is shared because the detached watcher and this call both use it, and either may
  // finish last.
  auto exit = std::make_shared<hn::ExitSignal>();
  try {
    std::thread(hn::login_exit_notify, child, exit).detach();
  } catch (const std::system_error&) {
    // Nobody could follow the program: it is ended rather than left behind.
    child->kill();
    (void)child->wait();
    return w;
  }
  std::unique_lock lk(exit->mu);
  // The wait gives up `exit->mu` while it blocks. The predicate is tested before the first sleep,
  // so a program that ended before this line is not missed.
  if (!exit->cv.wait_for(lk, tm.limit, [&] { return exit->exited; })) {
    w.timed_out = true;
    child->kill();
    // This second wait has no limit: after the kill it lasts until the watcher reports the end, so
    // the program is gone when the function returns.
    exit->cv.wait(lk, [&] { return exit->exited; });
  }
  // A program killed for running over its limit does not count as a clean exit, whatever code it
  // left.
  w.clean_exit = !w.timed_out && exit->code == 0u;
  return w;
}

// Stops at the first yes. The pause lies between tries, so three probes have two pauses and the
// last no returns at once. The checks answer with a plain bool, so one that could not run counts
// as a no and is tried again.
template <class F>
bool login_check_tries(F check) {
  const auto& tm = login_timings();
  for (int i = 0; i < tm.probes; ++i) {
    if (i > 0) std::this_thread::sleep_for(tm.probe_pause);
    if (check()) return true;
  }
  return false;
}

// ---- Claude ----

void claude_login_watch_output(AppState* st, std::string key, uint64_t generation,
                               std::shared_ptr<hn::LoginOutput> output) {
  // One watch serves all reads, so what it keeps carries over from one chunk of output to the
  // next. The loop ends with the output: a read of zero or less, whether end or error, finishes
  // the thread.
  hn::ClaudeOutputWatch watch;
  char buf[hn::kLoginWindow];
  while (true) {
    ssize_t n = output->read(buf, sizeof buf);
    if (n <= 0) break;
    auto seen = watch.feed(std::string_view(buf, static_cast<size_t>(n)));
    // A refused code is told to the page only while this login is the current one; otherwise the
    // leftover output of a replaced login would show as an error on its successor.
    if (seen.rejected && hn::login_session_is_current(st->get<SigninState>().claude_login_sessions, key, generation)) {
      kit::info("claude_login.code_rejected").kv("agent", key);
      if (st->events)
        if (auto r = emit_claude_login(*st->events, key, false, true); !r)
          kit::warn("claude_login.emit_failed").kv("agent", key).kv("err", r.error());
    }
    for (const auto& e : seen.cli_errors) kit::warn("claude_login.cli_error").kv("agent", key).kv("err", e);
  }
}

// Runs on a detached thread of its own and sees one login through to its end: wait, check, close
// the session, report. Keys and handles are held by value because the command that started it has
// long returned; `st` is a bare pointer, so the app state must outlive the thread.
void claude_login_settle(AppState* st, std::string key, uint64_t generation, ClaudeLoginTarget target,
                         hn::LoginStart start) {
  std::thread(claude_login_watch_output, st, key, generation, start.output).detach();
  // The watcher holds its own reference. This one is dropped so that it does not keep the output
  // alive through the long wait below.
  start.output.reset();
  WaitOutcome w = login_wait(start.child);
  // The probe decides, not the exit: a login that timed out or failed at the end may still have
  // stored its credentials. The wait's outcome is only logged.
  bool authed = login_check_tries([&] { return claude_auth_status_probe(target); });
  bool current = hn::login_session_is_current(st->get<SigninState>().claude_login_sessions, key, generation);
  // The generation goes along so that this ends the login it belongs to, and not one begun under
  // the same key in the meantime.
  if (current) hn::login_session_end(st->get<SigninState>().claude_login_sessions, key, generation);
  // A replaced login stays silent only when it found nothing. Say generation 4 was replaced by 5:
  // a no from 4 says nothing about 5 and is dropped, while a yes holds for the key as a whole and
  // is reported.
  if (!authed && !current) {
    kit::info("claude_login.superseded").kv("agent", key).kv("generation", generation);
    return;
  }
  if (authed) {
    // Expiry values cached before this sign-in describe the old credentials, so the next read has
    // to start afresh.
    hn::login_expiry_cache().clear();
    // Only an agent's key goes on to release a chat session. `NotRunning` stands when the agent
    // has no engine link or the engine does not know it. The release may take up to 15 s, and the
    // event below is sent only after it, so the page does not hear of the sign-in while the old
    // session is still being let go.
    if (key != kThisPcClaude && !key.starts_with(kProviderPrefix)) {
      el::ReleaseOutcome out = el::ReleaseOutcome::NotRunning;
      if (auto link = engine_link_for_agent(*st, key); link && el::engine_link_agent_known(*link, key))
        out = chat_session_release_wait(*link, key, std::chrono::seconds(15));
      kit::info("claude_login.relaunch").kv("agent", key).kv("release", el::release_outcome_word(out));
    }
  }
  kit::info("claude_login.settled").kv("agent", key).kv("authed", authed).kv("timed_out", w.timed_out);
  if (st->events)
    if (auto r = emit_claude_login(*st->events, key, authed, false); !r)
      kit::warn("claude_login.emit_failed").kv("agent", key).kv("err", r.error());
}

// Returns as soon as the URL is known; the rest of the login belongs to the settle thread. The key
// decides which running login this start stands for, and submit and cancel must use the same one.
std::expected<std::string, std::string> claude_login_begin_flow(AppState& st, std::string key,
                                                                ClaudeLoginTarget target) {
  platform::PtySpawn spawn;
  bool bare = false;
  bool remote = false;
  if (const auto* local = std::get_if<ClaudeLocal>(&target)) {
    spawn.program = "bash";
    spawn.args = {"-lc", "claude auth login --claudeai"};
    spawn.env_set.emplace_back("TERM", "xterm-256color");
    // With a folder of its own the login writes its credentials there through CLAUDE_CONFIG_DIR,
    // apart from those of the default folder.
    if (local->config_dir) {
      spawn.env_set.emplace_back("CLAUDE_CONFIG_DIR", *local->config_dir);
      bare = true;
    }
  } else {
    spawn = login_spawn(std::get<transport::HostTransport>(target), "claude auth login --claudeai");
    remote = true;
  }
  auto start = hn::login_pty_session_run(st.get<SigninState>().claude_login_sessions, key, spawn, login_timings().url_wait,
                                         LoginProvider::claude);
  if (!start) return std::unexpected(start.error());
  // The URL and generation are copied out first, because `*start` is moved into the thread two
  // lines below.
  std::string url = start->url;
  uint64_t generation = start->generation;
  std::thread(claude_login_settle, &st, key, generation, std::move(target), std::move(*start)).detach();
  kit::info("claude_login.begin").kv("agent", key).kv("generation", generation).kv("bare", bare).kv("remote", remote);
  return url;
}

// Chooses among three targets. The host comes first: a bare agent on an SSH host signs in over
// SSH, and the bare folder of this PC plays no part. A bare agent without a host gets that folder,
// and any other agent this PC's usual transport.
std::expected<ClaudeLoginTarget, std::string> claude_login_resolve_config_dir(AppState& st, std::string_view project_id,
                                                                              std::string_view agent_id) {
  auto found = login_find_agent_host(st, project_id, agent_id);
  if (!found) return std::unexpected(found.error());
  if (found->host) {
    auto t = login_ssh_transport(*found->host);
    if (!t) return std::unexpected(t.error());
    return ClaudeLoginTarget{*t};
  }
  if (found->agent.bare) {
    // The folder must exist before the login is pointed at it, so a failure here stops the begin
    // instead of falling back to the shared credentials.
    auto dir = bare_claude_config_dir_ensure(st);
    if (!dir) return std::unexpected(std::string("bare config dir unavailable"));
    return ClaudeLoginTarget{ClaudeLocal{dir->string()}};
  }
  return ClaudeLoginTarget{transport::transport_this_pc_wsl()};
}

// Shared by the agents' submit and the provider setup's, which differ only in the key. The result
// says that the code was written to the login, not that it was accepted; a refusal comes later as
// an event from the output watcher.
std::expected<void, std::string> claude_login_submit_code(AppState& st, std::string_view key, std::string_view code) {
  std::string trimmed(hn::login_trim(code));
  // The person may paste more than the bare code, so the text sent can differ from the text given.
  // The log line notes only whether it did and leaves the code out, since the code grants the
  // sign-in.
  std::string send = hn::claude_code_to_send(trimmed);
  auto w = hn::login_code_write(st.get<SigninState>().claude_login_sessions, key, send, hn::login_lock_poisoned(LoginProvider::claude),
                                "no sign-in in progress for this agent");
  if (!w) return w;
  kit::info("claude_login.code_sent").kv("agent", key).kv("from_url", send != trimmed);
  return {};
}

// ---- Rere Doru ----

void muse_login_emit_prompt(AppState* st, const std::string& agent_id, uint64_t generation,
                            const hn::MusePrompt& prompt) {
  // A prompt found in the output of a replaced login is dropped, so the page does not show a code
  // that no longer leads anywhere.
  if (!hn::login_session_is_current(st->get<SigninState>().muse_login_sessions, agent_id, generation)) return;
  bj::object payload{{"agentId", agent_id}, {"needsCode", prompt.needs_code}};
  // The two fields go together: when the login waits for a code from the person, `confirmCode` is
  // null; otherwise it holds the code that the login printed.
  payload["confirmCode"] = prompt.needs_code ? bj::value(nullptr) : bj::value(prompt.code);
  login_emit(*st, "muse:login:prompt", payload, "muse_login", agent_id);
}

// Reads a sign-in's output until it ends, handing `seen` the last
// kLoginWindow bytes after every read.
void login_output_watch(hn::LoginOutput& output, const std::function<void(const std::string&)>& seen) {
  std::string window;
  char buf[hn::kLoginWindow];
  while (true) {
    ssize_t n = output.read(buf, sizeof buf);
    if (n <= 0) break;
    window.append(buf, static_cast<size_t>(n));
    // Drops the oldest bytes first: a full window plus a read of 100 bytes loses its first 100 and
    // is full again.
    if (window.size() > hn::kLoginWindow) window.erase(0, window.size() - hn::kLoginWindow);
    seen(window);
  }
}

void muse_login_prompt_watch(AppState* st, std::string agent_id, uint64_t generation,
                             std::shared_ptr<hn::LoginOutput> output) {
  // The last prompt reported. The same one stays in the window over many reads, and only a
  // different one is logged and emitted.
  std::optional<hn::MusePrompt> last;
  login_output_watch(*output, [&](const std::string& window) {
    auto found = hn::muse_prompt_scan(window);
    if (!found || found == last) return;
    if (found->needs_code) kit::info("muse_login.awaiting_code").kv("agent", agent_id);
    else kit::info("muse_login.device_code").kv("agent", agent_id);
    last = found;
    muse_login_emit_prompt(st, agent_id, generation, *found);
  });
}

// The Muse counterpart of `claude_login_settle`, also on a detached thread. How the program ended
// is ignored here; the credentials check at the place where the login ran is the only judge.
void muse_login_verify_thread(AppState* st, std::string agent_id, LoginPlace place, hn::LoginStart start) {
  std::thread(muse_login_prompt_watch, st, agent_id, start.generation, start.output).detach();
  // The watcher keeps its own reference, so this thread does not hold the output during the wait.
  start.output.reset();
  (void)login_wait(start.child);
  bool authed = login_check_tries([&] { return host_muse_authed_check(place_transport(place)); });
  bool current = hn::login_session_is_current(st->get<SigninState>().muse_login_sessions, agent_id, start.generation);
  if (current) hn::login_session_end(st->get<SigninState>().muse_login_sessions, agent_id, start.generation);
  if (!authed) {
    // No credentials and a newer login under the same agent: that login will report for itself, so
    // this one ends without a word.
    if (!current) return;
    kit::warn("muse_login.failed").kv("agent", agent_id).kv("reason", "noCredential");
  } else {
    kit::info("muse_login.verified").kv("agent", agent_id);
  }
  // The page hears first: recording the host waits on the document's store.
  login_emit(*st, "muse:login", bj::object{{"agentId", agent_id}, {"authed", authed}}, "muse_login", agent_id);
  // Only a remote place has a host record to flag. A sign-in on this PC is reported by the event
  // alone.
  if (const auto* r = std::get_if<PlaceRemote>(&place); r && authed) host_muse_login_verify(*st, r->host_id);
}

// ---- Codex ----

void codex_login_emit_prompt(AppState* st, const std::string& agent_id, uint64_t generation, const std::string& url,
                             const std::string& code) {
  // The same test as for Muse: a replaced login's code must not overwrite the one the page is
  // showing.
  if (!hn::login_session_is_current(st->get<SigninState>().codex_login_sessions, agent_id, generation)) return;
  // The person enters this code on the web page at the URL and types nothing back, hence
  // `needsCode` is false. The code is sent under both `code` and `confirmCode`, the latter being
  // the field that the Muse prompt uses as well.
  login_emit(*st, "codex:login:prompt",
             bj::object{{"agentId", agent_id}, {"url", url}, {"code", code}, {"needsCode", false}, {"confirmCode", code}},
             "codex_login", agent_id);
}

// The URL was already found by the start and is passed in, so only the code is looked for here.
// Each prompt event carries both.
void codex_login_prompt_watch(AppState* st, std::string agent_id, std::string url, uint64_t generation,
                              std::shared_ptr<hn::LoginOutput> output) {
  std::optional<std::string> last;
  login_output_watch(*output, [&](const std::string& window) {
    auto code = hn::codex_code_scan(window);
    if (!code || code == last) return;
    kit::info("codex_login.device_code").kv("agent", agent_id);
    last = code;
    codex_login_emit_prompt(st, agent_id, generation, url, *code);
  });
}

// Follows the same steps as the Muse thread, but keeps the wait's outcome to word the failure.
void codex_login_verify_thread(AppState* st, std::string agent_id, std::string url, LoginPlace place,
                               hn::LoginStart start) {
  std::thread(codex_login_prompt_watch, st, agent_id, url, start.generation, start.output).detach();
  start.output.reset();
  WaitOutcome w = login_wait(start.child);
  bool authed = login_check_tries([&] { return host_codex_authed_check(place_transport(place)); });
  bool current = hn::login_session_is_current(st->get<SigninState>().codex_login_sessions, agent_id, start.generation);
  if (current) hn::login_session_end(st->get<SigninState>().codex_login_sessions, agent_id, start.generation);
  if (!authed) {
    if (!current) return;
    // A clean exit without credentials is logged as `noCredential`. A program that failed, was
    // killed at its limit or could not be followed is logged as `exited`.
    kit::warn("codex_login.failed").kv("agent", agent_id).kv("reason", w.clean_exit ? "noCredential" : "exited");
  } else {
    kit::info("codex_login.verified").kv("agent", agent_id);
  }
  login_emit(*st, "codex:login", bj::object{{"agentId", agent_id}, {"authed", authed}}, "codex_login", agent_id);
}

// ---- the command bodies ----

CommandResult muse_login_begin(AppState& st, const std::string& project_id, const std::string& agent_id) {
  auto r = login_place_resolve(st, project_id, agent_id);
  if (!r) return std::unexpected(r.error());
  auto start = hn::login_pty_session_run(st.get<SigninState>().muse_login_sessions, agent_id,
                                         login_spawn(place_transport(r->place), "muse login"),
                                         login_timings().url_wait, LoginProvider::muse);
  if (!start) {
    login_start_failed_log(LoginProvider::muse, agent_id);
    return std::unexpected(start.error());
  }
  if (const auto* rem = std::get_if<PlaceRemote>(&r->place)) kit::info("host.muse_login.begin").kv("host_id", rem->host_id);
  // Copied before `*start` is moved into the thread.
  std::string url = start->url;
  uint64_t generation = start->generation;
  try {
    std::thread(muse_login_verify_thread, &st, agent_id, r->place, std::move(*start)).detach();
  } catch (const std::system_error&) {
    return std::unexpected(hn::login_could_not_start(LoginProvider::muse));
  }
  kit::info("muse_login.begin")
      .kv("agent", agent_id)
      .kv("generation", generation)
      .kv("remote", std::holds_alternative<PlaceRemote>(r->place))
      .kv("place", place_word(r->place));
  return bj::value(url);
}

// The same course as the Muse begin, with the bare folder check in between.
CommandResult codex_login_begin(AppState& st, const std::string& project_id, const std::string& agent_id) {
  auto r = login_place_resolve(st, project_id, agent_id);
  if (!r) return std::unexpected(r.error());
  // The bare folder is this PC's own: it is handed only to a sign-in on
  // this PC itself, which this build never runs; it is still made (and
  // refused when it cannot be) as for any bare Codex agent.
  if (r->bare_codex && !bare_codex_config_dir_ensure(st))
    return std::unexpected(std::string("bare config dir unavailable"));
  auto start = hn::login_pty_session_run(st.get<SigninState>().codex_login_sessions, agent_id,
                                         login_spawn(place_transport(r->place), "codex login --device-auth"),
                                         login_timings().url_wait, LoginProvider::codex);
  if (!start) {
    login_start_failed_log(LoginProvider::codex, agent_id);
    return std::unexpected(start.error());
  }
  kit::info("codex_login.place").kv("agent", agent_id).kv("place", place_word(r->place));
  std::string url = start->url;
  uint64_t generation = start->generation;
  std::thread(codex_login_verify_thread, &st, agent_id, url, r->place, std::move(*start)).detach();
  kit::info("codex_login.begin")
      .kv("agent", agent_id)
      .kv("generation", generation)
      .kv("remote", std::holds_alternative<PlaceRemote>(r->place));
  return bj::value(url);
}

// Cancelling when nothing is running is a success with no log line; only a poisoned map is an
// error.
CommandResult login_cancel(hn::LoginSessionMap& map, LoginProvider p, const std::string& agent_id) {
  if (map.poisoned.load()) return std::unexpected(hn::login_lock_poisoned(p));
  if (hn::login_session_cancel(map, agent_id))
    kit::info(std::string(hn::login_provider_word(p)) + "_login.cancel").kv("agent", agent_id);
  return bj::value(nullptr);
}

// Doubles as the check of a provider's name: a null result means the word is unknown, and some
// callers use it only for that. The pointer leads into `st` and is not owned by the caller.
hn::LoginSessionMap* provider_map(AppState& st, std::string_view provider) {
  if (provider == "claude") return &st.get<SigninState>().claude_login_sessions;
  if (provider == "muse") return &st.get<SigninState>().muse_login_sessions;
  if (provider == "codex") return &st.get<SigninState>().codex_login_sessions;
  return nullptr;
}

// Handed to `login_expiry_read` as its reader. Any failed read comes back as no value, with the
// reason dropped.
std::optional<std::string> credentials_read(const std::optional<std::string>& dir) {
  auto f = quota_distro_read(dir, ".credentials.json");
  if (!f) return std::nullopt;
  return std::move(f->bytes);
}

}  // namespace

const LoginTimings& login_timings() {
  // Fixed at the first call, so later changes to the variables are not seen. The URL wait uses the
  // same variable as `host_login_timings`, so one setting changes both.
  static const LoginTimings t = [] {
    LoginTimings v;
    v.limit = login_env_ms("QUORRIN_TEST_LOGIN_LIMIT_MS", v.limit);
    v.url_wait = login_env_ms("QUORRIN_TEST_LOGIN_URL_WAIT_MS", v.url_wait);
    return v;
  }();
  return t;
}

// Whether this PC's agents are signed in to Claude Code, and its words.
struct SignInStatus {
  bool signed_in = false;
  std::string text;
};
// The strings are the JSON keys of the answer and part of what the page reads; they do not follow
// a rename of the members.
constexpr auto json_record(std::type_identity<SignInStatus>) {
  return json::record<SignInStatus>("sign-in status", json::field("signedIn", &SignInStatus::signed_in),
                                    json::field("text", &SignInStatus::text));
}
struct LoginCodeArgs {
  std::string agent_id;
  std::string code;
};
constexpr auto json_record(std::type_identity<LoginCodeArgs>) {
  return json::record<LoginCodeArgs>("sign-in code", json::field("agentId", &LoginCodeArgs::agent_id),
                                     json::field("code", &LoginCodeArgs::code));
}
struct LoginProviderArgs {
  std::string provider;
};
constexpr auto json_record(std::type_identity<LoginProviderArgs>) {
  return json::record<LoginProviderArgs>("sign-in provider", json::field("provider", &LoginProviderArgs::provider));
}
struct ProviderCodeArgs {
  std::string provider;
  std::string code;
};
constexpr auto json_record(std::type_identity<ProviderCodeArgs>) {
  return json::record<ProviderCodeArgs>("provider sign-in code", json::field("provider", &ProviderCodeArgs::provider),
                                        json::field("code", &ProviderCodeArgs::code));
}
struct LoginExpiryArgs {
  // Left out by the caller, this stays empty and reaches `credentials_read` as no folder.
  std::optional<std::string> config_dir;
};
constexpr auto json_record(std::type_identity<LoginExpiryArgs>) {
  return json::record<LoginExpiryArgs>(
      "login expiry", path_arg(json::field("configDir", &LoginExpiryArgs::config_dir, json::optional)));
}

// Bodies that wait for a program or a probe, the begins and the status checks, are declared
// Blocking; the submits and cancels only write to a login or end it and carry no such mark. The
// handlers run long after this function has returned, so they capture nothing by reference and
// reach their state through the call.
void login_commands_install(Dispatcher& d) {
  using Body = Dispatcher::Body;
  // ---- Claude Code ----
  d.declare<ProjectAgentArgs>(
      "claude_login_begin", RunOn::Async,
      [](const Call& c, ProjectAgentArgs a) -> CommandResult {
        const std::string& agent_id = a.agent_id;
        auto target = claude_login_resolve_config_dir(c.state, a.project_id, agent_id);
        if (!target) return std::unexpected(target.error());
        auto url = claude_login_begin_flow(c.state, agent_id, std::move(*target));
        if (!url) return std::unexpected(url.error());
        return bj::value(*url);
      },
      Body::Blocking).returns<std::string>();
  d.declare(
      "distro_claude_login_begin", RunOn::Async, {},
      [](const Call& c) -> CommandResult {
        // Has a key of its own, so it does not replace the login of an agent. There is no separate
        // submit or cancel for it here: the agent commands take this key as their `agentId`.
        auto url = claude_login_begin_flow(c.state, std::string(kThisPcClaude),
                                           ClaudeLoginTarget{transport::transport_this_pc_wsl()});
        if (!url) return std::unexpected(url.error());
        return bj::value(*url);
      },
      Body::Blocking).returns<std::string>();
  d.declare<LoginCodeArgs>("claude_login_submit", RunOn::Async,
            [](const Call& c, LoginCodeArgs a) -> CommandResult {
              if (auto r = claude_login_submit_code(c.state, a.agent_id, a.code); !r)
                return std::unexpected(r.error());
              return bj::value(nullptr);
            }).returns<void>();
  // The three agent cancels share `login_cancel`; map and provider must be passed as a pair, since
  // the provider only words the messages and does not pick the map.
  d.declare<AgentIdArgs>("claude_login_cancel", RunOn::Async, [](const Call& c, AgentIdArgs a) -> CommandResult {
    return login_cancel(c.state.get<SigninState>().claude_login_sessions, LoginProvider::claude, a.agent_id);
  }).returns<void>();
  d.declare(
      "distro_claude_login_status", RunOn::AsyncBlocking, {},
      [](const Call&) -> CommandResult {
        // The distribution's own Claude Code; without one the probe answers
        // no.
        bool signed_in = claude_auth_status_probe(ClaudeLoginTarget{transport::transport_this_pc_wsl()});
        return answer_value(SignInStatus{signed_in, signed_in ? "Signed in" : "Not signed in"});
      },
      Body::Blocking).returns<SignInStatus>();
  d.declare("local_claude_setup_status", RunOn::Main, {}, [](const Call& c) -> CommandResult {
    auto g = c.state.get<ChatState>().local_claude_setup.lock();
    if (g.poisoned()) return std::unexpected(std::string("local claude setup mutex poisoned"));
    // True means that an install was set off. Both words must stay in step with the list declared
    // just below.
    return bj::value(*g ? "installTriggered" : "alreadyInstalled");
  }).returns_one_of({"installTriggered", "alreadyInstalled"});
  // ---- Rere Doru ----
  d.declare<ProjectAgentArgs>(
      "muse_login_begin", RunOn::Async,
      [](const Call& c, ProjectAgentArgs a) -> CommandResult {
        return muse_login_begin(c.state, a.project_id, a.agent_id);
      },
      Body::Blocking).returns<std::string>();
  d.declare<LoginCodeArgs>("muse_login_submit", RunOn::Async,
            [](const Call& c, LoginCodeArgs a) -> CommandResult {
              const std::string& agent_id = a.agent_id;
              const std::string& code = a.code;
              // The code is only trimmed, without the rewriting that `claude_login_submit_code`
              // does for Claude.
              auto w = hn::login_code_write(c.state.get<SigninState>().muse_login_sessions, agent_id, hn::login_trim(code),
                                            hn::login_lock_poisoned(LoginProvider::muse),
                                            "no " + std::string(hn::descriptor_for(vz::HarnessKind::muse).display_name()) +
                                                " sign-in in progress for this agent");
              if (!w) return std::unexpected(w.error());
              kit::info("muse_login.code_sent").kv("agent", agent_id);
              return bj::value(nullptr);
            }).returns<void>();
  d.declare<AgentIdArgs>("muse_login_cancel", RunOn::Async, [](const Call& c, AgentIdArgs a) -> CommandResult {
    return login_cancel(c.state.get<SigninState>().muse_login_sessions, LoginProvider::muse, a.agent_id);
  }).returns<void>();
  // ---- Codex ----
  d.declare<ProjectAgentArgs>(
      "codex_login_begin", RunOn::Async,
      [](const Call& c, ProjectAgentArgs a) -> CommandResult {
        return codex_login_begin(c.state, a.project_id, a.agent_id);
      },
      Body::Blocking).returns<std::string>();
  d.declare<AgentIdArgs>("codex_login_cancel", RunOn::Async, [](const Call& c, AgentIdArgs a) -> CommandResult {
    return login_cancel(c.state.get<SigninState>().codex_login_sessions, LoginProvider::codex, a.agent_id);
  }).returns<void>();
  // ---- the provider setup's sign-in: never on this platform's own system ----
  for (auto [name, op] : {std::pair{"provider_login_begin", "loginBegin"}, std::pair{"provider_sign_out", "signOut"}}) {
    // Two names share one body that starts nothing. The provider is still checked first, so a
    // misspelt one answers `unknownProvider` and a known one `thisPcOnly`. `op` is copied into the
    // handler, which outlives the loop's variables.
    d.declare<LoginProviderArgs>(name, RunOn::Async, [op = std::string(op)](const Call& c, LoginProviderArgs a) -> CommandResult {
      const std::string& provider = a.provider;
      if (!provider_map(c.state, provider)) return std::unexpected(std::string("unknownProvider"));
      kit::info("provider.this_pc_only").kv("provider", provider).kv("op", op);
      return std::unexpected(std::string("thisPcOnly"));
    }).returns<void>();
  }
  d.declare<LoginProviderArgs>("provider_login_cancel", RunOn::Async, [](const Call& c, LoginProviderArgs a) -> CommandResult {
    const std::string& provider = a.provider;
    auto* map = provider_map(c.state, provider);
    if (!map) return std::unexpected(std::string("unknownProvider"));
    // The provider's name picks the map and also forms the key: "muse" looks for "provider:muse"
    // in the Muse map. An agent's own login has a different key and is left running.
    if (hn::login_session_cancel(*map, std::string(kProviderPrefix) + provider))
      kit::info("provider.login_cancel").kv("provider", provider);
    return bj::value(nullptr);
  }).returns<void>();
  d.declare<ProviderCodeArgs>("provider_login_submit", RunOn::Async,
            [](const Call& c, ProviderCodeArgs a) -> CommandResult {
              const std::string& provider = a.provider;
              if (!provider_map(c.state, provider)) return std::unexpected(std::string("unknownProvider"));
              // Only Claude's login takes a code this way. "codex" is a known name and so answers
              // `notApplicable`, while a word in none of the maps has already answered
              // `unknownProvider`.
              if (provider != "claude") return std::unexpected(std::string("notApplicable"));
              // The key has to equal `kProviderPrefix` followed by "claude", which is what the
              // cancel above builds.
              if (auto r = claude_login_submit_code(c.state, "provider:claude", a.code); !r)
                return std::unexpected(r.error());
              return bj::value(nullptr);
            }).returns<void>();
  // ---- how soon the Claude sign-in runs out ----
  d.declare<LoginExpiryArgs>(
      "gui_login_expiry", RunOn::AsyncBlocking,
      [](const Call&, LoginExpiryArgs a) -> CommandResult {
        // Goes through the cache that `claude_login_settle` clears after a sign-in, and is bounded
        // by a deadline because the credentials may have to be read from another system.
        auto e = hn::login_expiry_read(hn::login_expiry_cache(), a.config_dir, credentials_read, hn::kExpiryDeadline);
        return answer_value(e);
      },
      Body::Blocking).returns<std::optional<hn::LoginExpiry>>();
  // Null fits the declared optional type, so a caller handles the fallback just like an expiry
  // that is not known.
  d.set_join_fallback("gui_login_expiry", [](std::string_view) -> CommandResult { return bj::value(nullptr); });
}

}  // namespace quorrin::agents::chat
