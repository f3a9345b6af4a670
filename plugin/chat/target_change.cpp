#include "plugin/clone/git.h"
#include "plugin/chat/target_change.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/agents/agent_new.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/clone/create.h"
#include "plugin/agent_place/owner_lease.h"
#include "plugin/engines/state_poll.h"
#include "plugin/lifecycle/cleanup_exec.h"
#include "plugin/lifecycle/cleanup_resume.h"
#include "plugin/lifecycle/removal.h"
#include "plugin/engine_link/release.h"
#include "plugin/chat/change_record.h"
#include "plugin/chat/clone_teardown.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/session_release.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/transport/transport.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/agent_place/place_state.h"

namespace quorrin::agents::chat {

namespace stdfs = std::filesystem;

namespace {

// An error text as a log reason: the part before its first ":".
std::string target_reason_word(std::string_view err) { return std::string(err.substr(0, err.find(':'))); }

template <class F>
auto target_doc_read(AppState& st, F&& fn) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  return fn(cell.doc, cell.poisoned.load());
}

// Whether a process of this machine works inside `folder` (its current
// folder is the folder or below it). Processes we may not look at count as
// not there; an unreadable process table answers none.
std::optional<uint64_t> target_folder_users(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::path root = stdfs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  DIR* d = ::opendir("/proc");
  if (!d) return std::nullopt;
  uint64_t n = 0;
  std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos || name == self) continue;
    std::error_code lec;
    stdfs::path cwd = stdfs::read_symlink(stdfs::path("/proc") / name / "cwd", lec);
    if (lec) continue;
    auto rel = cwd.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") ++n;
  }
  ::closedir(d);
  return n;
}

// The shell pane's tmux session of the agent on this PC, ended.
void target_kill_local_shell(const std::string& project_id, const std::string& agent_id) {
  platform::Command cmd = transport::transport_tmux_command(
      transport::Local{}, {"-L", std::string(kTmuxSocketName), "kill-session", "-t",
                           "=quorrin-" + project_id + "-" + agent_id + "-shell"});
  (void)kit::subprocess_run(cmd, std::nullopt,
                            {std::chrono::seconds(5), std::chrono::seconds(1), 4096, 4096, false, false});
}

}  // namespace

std::optional<Failure> chat_target_bind(AppState& st, std::string_view agent_id) {
  auto r = chat_agent_edit(st, agent_id, [](vz::Agent& a) { a.target_locked = true; });
  if (!r || !*r) {
    std::string err = r ? std::string("agent not found") : r.error();
    kit::warn("gui.target_bound_failed").kv("agent", agent_id).kv("reason", target_reason_word(err));
    return Failure("targetBindFailed");
  }
  kit::info("gui.target_bound").kv("agent", agent_id);
  return std::nullopt;
}

void chat_target_unbind(AppState& st, std::string_view agent_id, std::string_view reason) {
  auto r = chat_agent_edit(st, agent_id, [](vz::Agent& a) { a.target_locked = false; });
  if (!r || !*r) {
    std::string err = r ? std::string("agent not found") : r.error();
    kit::warn("gui.target_unbind_failed").kv("agent", agent_id).kv("reason", target_reason_word(err));
    return;
  }
  kit::info("gui.target_unbound").kv("agent", agent_id).kv("reason", reason);
}

std::expected<vz::Agent, Failure> chat_set_target_execute(AppState& st, const std::string& project_id,
                                                         const std::string& agent_id,
                                                         const std::optional<std::string>& host_id) {
  auto lifecycle = agent_lifecycle_lock_for(st, agent_id);
  std::unique_lock life(*lifecycle);
  auto session = agent_session_lock_for(st, agent_id);
  std::lock_guard sess(*session);

  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(Failure(ctx.error()));
  const vz::Agent a = ctx->agent;

  // The destination, and the old host's record for its clone.
  struct Hosts {
    bool poisoned = false;
    std::optional<vz::Host> dest, old;
  };
  Hosts hosts = target_doc_read(st, [&](const vz::Vuvudazid& d, bool poisoned) {
    Hosts h;
    h.poisoned = poisoned;
    for (const auto& x : d.hosts) {
      if (host_id && x.id == *host_id) h.dest = x;
      if (a.host_id && x.id == *a.host_id) h.old = x;
    }
    return h;
  });
  if (hosts.poisoned) return std::unexpected(Failure(std::string(kDocumentPoisoned)));

  auto refuse_early = [&](std::string word) -> std::expected<vz::Agent, Failure> {
    kit::info("gui.target_refused").kv("agent", agent_id).kv("reason", word);
    return std::unexpected(Failure(std::move(word)));
  };
  if (a.ui_mode == vz::UiMode::terminal) return refuse_early("notAGuiAgent");
  if (a.bare) return refuse_early("bareIsLocalOnly");
  if (a.target_locked) return refuse_early("threadTargetLocked");
  if (host_id && !hosts.dest) return refuse_early("remoteHostNotReady");
  if (a.host_id == host_id) return a;

  const bool held_before = agent_owner_lease_held(st, agent_id);
  auto first = agent_owner_claim(st, agent_owners_dir(st), agent_id, ClaimMode::Hold);
  if (first.kind == ClaimOutcome::Kind::Refused) {
    // The other instance drives it now: this one's engine session goes.
    if (auto link = engine_link_for_agent(st, agent_id)) chat_session_release(*link, agent_id, chat_timings().release_wait);
    kit::warn("gui.target_refused").kv("agent", agent_id).kv("reason", "agentOwnedElsewhere");
    return std::unexpected(Failure(first.holder ? "agentOwnedElsewhere:" + *first.holder : std::string("agentOwnedElsewhere")));
  }
  if (first.kind == ClaimOutcome::Kind::Unavailable) {
    kit::warn("gui.target_refused").kv("agent", agent_id).kv("reason", "ownershipUnavailable");
    return std::unexpected(Failure("ownershipUnavailable"));
  }

  std::optional<stdfs::path> folder = a.in_place ? std::optional<stdfs::path>(ctx->project_folder) : a.clone_path;
  // The lease is held for the whole move: a use raised now is dropped at
  // the end; on a refusal the lease goes too unless it was held before.
  bool retained = false;
  auto refuse = [&](std::string err, std::string_view detail) -> std::expected<vz::Agent, Failure> {
    kit::warn("gui.target_refused").kv("agent", agent_id).kv("reason", target_reason_word(err)).kv("detail", detail);
    if (retained) agent_owner_lease_drop_use(st, agent_id);
    if (!held_before && agent_owner_lease_remove(st, agent_id))
      kit::info("agent.owner").text(" released").kv("agent", agent_id).kv("reason", "refused");
    return std::unexpected(Failure(std::move(err)));
  };
  auto commit = [&] {
    if (retained) agent_owner_lease_drop_use(st, agent_id);
  };
  if (auto err = agent_check_owner(agent_owner_claim(st, agent_owners_dir(st), agent_id, ClaimMode::Hold)))
    return refuse(*err, "claim");
  retained = agent_owner_lease_acquire(st, agent_id);
  // A copy of the app on this PC that does not coordinate may be driving
  // the agent: nothing is moved from under it.
  if (auto word = cleanup_peer_scan(st)) return refuse("childReleaseUnconfirmed", *word);

  // The child on the old target, stopped and confirmed gone. An agent on a
  // host is confirmed by that host's engine, whose link is made when none is
  // up yet (after a restart the agent may not have been opened).
  el::ClientRef link;
  if (a.host_id) {
    auto made = engine_link_ensure_for_agent(st, project_id, agent_id);
    if (made && *made && engine_ready_wait(**made, chat_timings().engine_ready, std::chrono::milliseconds(50)))
      link = *made;
  } else {
    link = engine_link_for_agent(st, agent_id);
  }
  if (!link) return refuse("childReleaseUnconfirmed", "noDaemon");
  auto settled = el::engine_link_agent_settle(*link, agent_id, false, chat_timings().release_wait);
  kit::info("gui.target_release").kv("agent", agent_id).kv("outcome", settled.value_or("released"));
  if (settled) return refuse("childReleaseUnconfirmed", *settled);
  // Nothing the engine started may still work in the folder.
  if (folder) {
    auto probe = el::engine_link_process_probe(*link, folder->string(),
                                               std::chrono::steady_clock::now() + chat_timings().release_wait);
    if (auto* n = std::get_if<uint64_t>(&probe)) {
      if (*n > 0) {
        kit::warn("thread.scan_found").kv("agent", agent_id).kv("count", *n);
        // The page says a process still runs there, not that a harness is
        // shutting down: the detail goes with the code.
        return refuse("childReleaseUnconfirmed:processRunning", "processRunning");
      }
    } else {
      return refuse("childReleaseUnconfirmed", std::get<std::string>(probe));
    }
  }
  // Teardowns of either host cut short earlier are finished first, so a
  // marker they left does not stand in the way by itself.
  for (const std::string& name : {a.host_id.value_or("local"), host_id.value_or("local")}) {
    const bool pending =
        target_doc_read(st, [&](const vz::Vuvudazid& d, bool poisoned) { return !poisoned && cleanup_marker_matches(d, name); });
    if (pending) cleanup_resume(st, name);
  }
  // A teardown of the project, or of the clone folder the destination host
  // would reuse, in progress would race the new clone.
  auto gate = target_doc_read(st, [&](const vz::Vuvudazid& d, bool) {
    return cleanup_remote_clone_gate(d, project_id, agent_id,
                                     host_id ? std::optional<std::string_view>(*host_id) : std::nullopt);
  });
  if (gate) return refuse(*gate, "destination");

  // The agent's own scratch shell goes first: on this PC it runs in this
  // PC's distribution (the pane starts it as soon as the agent is shown).
  if (!a.host_id) {
    target_kill_local_shell(project_id, agent_id);
    kill_shell(project_id, agent_id, std::nullopt);
  } else if (hosts.old) {
    if (auto t = transport::host_target_resolve(*hosts.old)) kill_shell(project_id, agent_id, *t);
  }
  // A clone on this PC that something still works in is not pulled away;
  // the ended shell's processes get a moment to go.
  if (!a.host_id && !a.in_place && a.clone_path) {
    auto users = target_folder_users(*a.clone_path);
    for (int i = 0; i < 20 && users && *users > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      users = target_folder_users(*a.clone_path);
    }
    if (!users) return refuse("childReleaseUnconfirmed", "scanIncomplete");
    if (*users > 0) return refuse("folderInUse", "inUse");
  }

  // The old clone on a host goes through the host's coordinated cleanup,
  // decided before anything is stored.
  OldTargetTeardown old;
  old.clone_path = a.in_place ? std::nullopt : a.clone_path;
  old.host_id = a.host_id;
  old.port_slot = a.port_slot;
  old.project_folder = ctx->project_folder;
  old.from_this_pc = !a.host_id;
  if (a.host_id && hosts.old)
    if (auto t = transport::host_target_resolve(*hosts.old)) old.host_target = *t;
  if (a.host_id && !hosts.old) old.clone_path.reset();  // its host is gone: nowhere to remove it from
  std::shared_ptr<PreparedCleanup> cleanup;
  if (auto f = old.from_this_pc ? std::nullopt : cleanup_target_for_clone(old)) {
    auto host = cleanup_host_for(st, f->host);
    if (!host) return refuse("childReleaseUnconfirmed", "hostUnknown");
    auto run = cleanup_run(st, std::move(host), *f);
    if (!run) return refuse(cleanup_refusal_text(run.error()), cleanup_refusal_word(run.error()));
    cleanup = std::move(*run);
  }

  const bool in_place = !host_id && !clone::clone_has_git(ctx->project_folder);
  // Stored first: a failed save keeps the record naming a clone still there.
  auto access = chat_locate(st);
  std::expected<vz::Agent, std::string> stored =
      access ? chat_target_change_persist(*access, project_id, agent_id, host_id, in_place)
             : std::expected<vz::Agent, std::string>(std::unexpected(access.error()));
  if (!stored) {
    commit();
    return std::unexpected(Failure(stored.error()));
  }
  teardown_target_clone(st, agent_id, old, std::move(cleanup));
  // The slot reserved for the old target is not the new one's.
  st.get<PlaceState>().port_slots.lock()->erase(agent_id);
  vz::Agent out = *stored;
  if (!host_id && !in_place) {
    if (auto made = provision_clone(st, project_id, agent_id); !made) {
      commit();
      return std::unexpected(Failure(made.error()));
    }
    if (auto now = chat_agent_find(st, agent_id)) out.clone_path = now->clone_path;
  }
  kit::info("gui.target_changed")
      .kv("agent", agent_id)
      .kv("from", a.host_id.value_or("local"))
      .kv("to", host_id.value_or("local"))
      .kv("in_place", in_place);
  commit();
  return out;
}

}  // namespace quorrin::agents::chat
