/*
 * Copies what it needs out of the shared document under its mutex, then does git work, folder
 * scans and engine waits on the copies with the mutex released. Changes go back through
 * `document_edit`; a record can vanish in between, so the edit helpers tell their caller when the
 * agent is gone. The longest path, `this_pc_clone_ensure`, takes the agent's clone lock, reads the
 * record again, builds or reuses the clone and stores its path only once the clone is complete.
 * `ChatHost::deliver` works the other way round: it records a send first and takes the record back
 * if the handover fails.
 */
#include "plugin/clone/git.h"
#include "plugin/agent_place/chat_host.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <thread>

#include "engine/harness/claude/history/hydrate.h"
#include "kit/log.h"
#include "plugin/agents/agent_new.h"
#include "plugin/clone/background.h"
#include "plugin/clone/baseline.h"
#include "plugin/clone/create.h"
#include "plugin/clone/seed_plan.h"
#include "plugin/remote_seed/spares.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/agent_place/attach_prepare.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/send.h"
#include "plugin/agent_place/send_outcome.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/agent_place/clone_state.h"
#include "plugin/vuvudazid/find.h"
#include "plugin/vuvudazid/record_ops.h"

namespace quorrin::agents::chat {

// The environment is read once, at the first call; a variable set later has no effect. The result
// is a mutable reference to one shared object, so a change made through it is seen by every later
// caller.
ChatTimings& chat_timings() {
  static ChatTimings t = [] {
    // `atoll` gives 0 for text that is not a number, which makes that wait end at once instead of
    // falling back to the default.
    ChatTimings g;
    // Tests of the whole app shorten the waits on an engine that is down.
    if (const char* v = std::getenv("QUORRIN_TEST_GUI_ENGINE_READY_MS")) g.engine_ready = std::chrono::milliseconds(std::atoll(v));
    if (const char* v = std::getenv("QUORRIN_TEST_GUI_SETTLE_WAIT_MS")) g.settle_wait = std::chrono::milliseconds(std::atoll(v));
    if (const char* v = std::getenv("QUORRIN_TEST_GUI_RELEASE_WAIT_MS")) g.release_wait = std::chrono::milliseconds(std::atoll(v));
    if (const char* v = std::getenv("QUORRIN_TEST_SEND_HOLD")) g.send_held_for_answer = std::string_view(v) == "1";
    return g;
  }();
  return t;
}

namespace {

// Returns by value, so a record handed back is a copy that outlives the lock. `fn` must not return
// a pointer into the document, which may change as soon as the mutex is released. The poisoned
// flag is only passed on: each caller decides whether to refuse.
template <class F>
auto with_document(AppState& st, F&& fn) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  return fn(cell.doc, cell.poisoned.load());
}

}  // namespace

std::expected<ChatAgentContext, std::string> chat_agent_context_load(AppState& st, std::string_view project_id,
                                                                   std::string_view agent_id) {
  return with_document(st, [&](const vz::Vuvudazid& d, bool poisoned) -> std::expected<ChatAgentContext, std::string> {
    if (poisoned) return std::unexpected(std::string(kDocumentPoisoned));
    const auto* p = vz::project_find(d, project_id);
    if (!p) return std::unexpected(std::string("project not found"));
    const auto* a = vz::agent_find(*p, agent_id);
    if (!a) return std::unexpected(std::string("agent not found"));
    // Only proposed: a caller that launches with it stores it first
    // (`port_slot_reserve`), so a load reserves nothing.
    uint32_t slot = 0;
    if (a->port_slot) {
      slot = *a->port_slot;
    } else {
      // Only stored slots count here. Reservations held by `agent_port_slot_assign` are not looked
      // at, so the slot it later gives may differ from this proposal.
      std::vector<uint32_t> used;
      for (const auto& b : p->agents)
        if (b.id != a->id && b.port_slot) used.push_back(*b.port_slot);
      slot = vz::label_first_free_number(used);
    }
    // The last field is true exactly when the slot above was proposed rather than read from the
    // record.
    return ChatAgentContext{*a, p->id, p->path, slot, !a->port_slot};
  });
}

uint32_t agent_port_slot_assign(AppState& st, const vz::Project& p, const vz::Agent& a) {
  if (a.port_slot) return *a.port_slot;
  // Held until return, so looking for a free slot and reserving it are one step; two agents
  // assigned at the same moment cannot get the same number.
  auto res = st.get<PlaceState>().port_slots.lock();
  // This project's reservations are live only for its agents that store no
  // slot yet; another project's are left alone.
  std::set<std::string> unslotted;
  std::set<uint32_t> used;
  for (const auto& b : p.agents) {
    if (b.port_slot) used.insert(*b.port_slot);
    else unslotted.insert(b.id);
  }
  // Drops this project's reservations whose agent has since stored a slot or left the project.
  // Without this their numbers would stay blocked.
  std::erase_if(*res, [&](const auto& e) { return e.second.project_id == p.id && !unslotted.contains(e.first); });
  // A repeated call gives the same slot again, unless another agent has stored that number
  // meanwhile; then a new one is chosen and the reservation overwritten below.
  if (auto it = res->find(a.id); it != res->end() && !used.contains(it->second.slot)) return it->second.slot;
  std::set<uint32_t> reserved;
  for (const auto& [id, r] : *res)
    if (id != a.id && r.project_id == p.id) reserved.insert(r.slot);
  // Counts up past both sets: with 0 and 2 stored and 1 reserved by another agent of the project,
  // the result is 3. Slots of other projects do not count, so two projects may both use 0.
  uint32_t slot = 0;
  while (used.contains(slot) || reserved.contains(slot)) ++slot;
  (*res)[a.id] = PortSlotReservation{p.id, slot};
  return slot;
}

std::optional<vz::Agent> chat_agent_find(AppState& st, std::string_view agent_id) {
  // The poisoned flag is ignored here, unlike in `chat_agent_context_load`: the caller gets the
  // record as it stands.
  return with_document(st, [&](const vz::Vuvudazid& d, bool) -> std::optional<vz::Agent> {
    if (const auto* a = vz::agent_find(d, agent_id)) return *a;
    return std::nullopt;
  });
}

std::optional<std::string> chat_agent_project_id(AppState& st, std::string_view agent_id) {
  return with_document(st, [&](const vz::Vuvudazid& d, bool) -> std::optional<std::string> {
    if (const auto* p = vz::agent_project_find(d, agent_id)) return p->id;
    return std::nullopt;
  });
}

std::expected<std::filesystem::path, std::string> chat_check_project_folder(const ChatAgentContext& ctx) {
  // The folder as the record names it: whoever uses it finds out whether
  // it is there.
  if (ctx.agent.in_place) return ctx.project_folder;
  // Tested before the bare case, so a bare agent that has a clone of its own works there and not
  // in the project folder.
  if (ctx.agent.clone_path) return *ctx.agent.clone_path;
  // With an error code `is_directory` does not throw; a folder that cannot be examined counts as
  // missing.
  std::error_code ec;
  bool project_there = std::filesystem::is_directory(ctx.project_folder, ec);
  // A bare agent made before bare agents got a clone of their own works in
  // the project folder.
  if (ctx.agent.bare) {
    if (!project_there) return std::unexpected(std::string("projectFolderMissing"));
    return ctx.project_folder;
  }
  // An agent that should have a clone but has none recorded is never sent to the project folder:
  // it gets `cloneNotReady` if that folder is there, `projectFolderMissing` if not.
  return std::unexpected(std::string(project_there ? "cloneNotReady" : "projectFolderMissing"));
}

std::expected<std::optional<std::filesystem::path>, Failure> this_pc_clone_ensure(AppState& st,
                                                                                  std::string_view agent_id) {
  // Naming a mode picks the longer overload, whose defaults then apply: no clone for a bare agent,
  // and the clone lock taken inside.
  return this_pc_clone_ensure(st, agent_id, clone::CloneResetMode::FetchIfDue);
}

std::expected<std::optional<std::filesystem::path>, Failure> this_pc_clone_ensure(AppState& st,
                                                                                  std::string_view agent_id,
                                                                                  clone::CloneResetMode mode,
                                                                                  bool bare_clone,
                                                                                  bool clone_lock_held) {
  // Everything the clone work needs from the document, copied in one go so that the long git and
  // file steps run without its mutex.
  struct Found {
    vz::Agent agent;
    std::string project_id, project_name;
    std::filesystem::path folder;
    std::vector<std::filesystem::path> siblings;
    std::vector<std::string> globs;
    bool managed_base = false;
  };
  auto found = with_document(st, [&](const vz::Vuvudazid& d, bool poisoned) -> std::expected<Found, std::string> {
    if (poisoned) return std::unexpected(std::string(kDocumentPoisoned));
    const auto* p = vz::agent_project_find(d, agent_id);
    if (!p) return std::unexpected(std::string("agent not found"));
    // Dereferenced without a check because the project was found by this very agent, under the
    // same lock.
    const auto& a = *vz::agent_find(*p, agent_id);
    return Found{a, p->id, p->name, p->path, project_sibling_clones(*p, a.id), p->baseline_globs, p->managed_base};
  });
  if (!found) return std::unexpected(Failure(found.error()));
  const vz::Agent& a = found->agent;
  // None is an answer, not a failure: the agent works in the project folder, or on a host.
  // `bare_clone` lifts only the bare case; in-place and host agents get none whatever the caller
  // asks.
  if ((a.bare && !a.clone_path && !bare_clone) || a.in_place || a.host_id) return std::nullopt;
  std::error_code ec;
  // Only a repository gets a clone; the project folder's own checks answer
  // for a folder that is gone.
  if (!std::filesystem::is_directory(found->folder, ec) || !clone::clone_has_git(found->folder)) return std::nullopt;
  // The clone lock keeps two launches of one agent from building it twice.
  auto lock = agent_clone_lock_for(st, a.id);
  // Deferred because a caller with `clone_lock_held` already owns this mutex, and a `std::mutex`
  // must not be locked twice by one thread. `lock` is declared first so that the mutex outlives
  // `hold`.
  std::unique_lock hold(*lock, std::defer_lock);
  if (!clone_lock_held) hold.lock();
  // This launch takes over an eager clone that has not started, and runs
  // the one check a claimed spare still owes.
  (void)locked_set_remove(*st.get<CloneState>().eager_clone_pending, a.id);
  // Marks are taken out of their sets as they are read, so the check they ask for runs once and is
  // not repeated at the next launch.
  const bool trash_mark = locked_set_remove(*st.get<CloneState>().trash_sweep_pending, a.id);
  const bool spare_mark = locked_set_remove(*st.get<CloneState>().spare_refresh_pending, a.id);
  if (spare_mark && a.clone_path) clone::spare_config_refresh(found->folder, *a.clone_path, clone::CloneResetMode::FetchIfDue);
  else if (trash_mark && a.clone_path) (void)clone::clone_trash_sweep(*a.clone_path);
  // The clone is this agent's preparation, except a bare agent's, whose
  // clone is brought forward in the background after its first launch.
  auto preparation_done = [&](vz::Agent& ag) {
    // Only the exact word "pending" is cleared; any other preparation state is left as it is.
    if (!ag.bare && ag.preparation == std::optional<std::string>("pending")) ag.preparation.reset();
  };
  // Dependencies left out of the copy follow in the background: the seed
  // plan's deferred folders when one was made here.
  std::optional<std::vector<clone::DeferredDir>> deferred;
  // Captures `deferred` by reference, so it sees the plan made further down, and moves it away, so
  // it may be called once per launch. Each successful path that reaches a clone calls it just
  // before returning. Without a plan `deferred` stays empty.
  auto seed_refresh = [&](const std::filesystem::path& clone) {
    clone_seed_refresh_spawn(st, a.id, found->folder, clone, found->siblings, std::move(deferred));
  };
  // Read again because another launch may have stored the clone while this one waited for the
  // lock; `a` is the older copy. If the recorded folder is gone from disk, control falls through
  // and the clone is made again at the same path.
  if (auto now = chat_agent_find(st, a.id); now && now->clone_path && std::filesystem::is_directory(*now->clone_path, ec)) {
    // A bare agent's launch keeps its clone its own and carries the
    // project's origin into it, as when it was made.
    if (bare_clone) {
      if (auto r = clone::clone_create(found->folder, *now->clone_path, mode); !r) {
        kit::error("ensure_clone:").text(" " + r.error().chain());
        return std::unexpected(r.error());
      }
      clone::clone_origin_sync(found->folder, *now->clone_path);
    }
    // A clone made ahead of the first launch gets its seed plan then.
    if (!a.port_slot || a.preparation == std::optional<std::string>("pending")) {
      deferred = clone_seed_new(st, found->project_id, found->folder, *now->clone_path, found->siblings, found->globs);
      // What the clone holds before its agent's first turn.
      auto baseline = clone::baseline_capture(*now->clone_path);
      // A failed save is only logged here, since the clone's path is already in the record and the
      // launch can go on. For a new clone, further down, the same failure ends the launch.
      if (auto stored = chat_agent_edit(st, a.id, [&](vz::Agent& ag) {
            ag.baseline_fingerprint = baseline;
            preparation_done(ag);
          });
          !stored)
        kit::warn("baseline.capture").kv("agent", a.id).text(" save failed: " + stored.error());
    }
    seed_refresh(*now->clone_path);
    return *now->clone_path;
  }
  std::filesystem::path dest;
  // A recorded path is kept even when its folder has vanished, so the agent does not change place.
  // Only an agent without one gets a new name from its project and label.
  if (a.clone_path) {
    dest = *a.clone_path;
  } else {
    auto dir = clone::clone_dir_for_agent(found->project_name, found->project_id, a.label, a.id);
    if (!dir) {
      kit::error("resolve clone dir:").text(" " + dir.error());
      return std::unexpected(Failure(dir.error()));
    }
    dest = *dir;
  }
  auto started = std::chrono::steady_clock::now();
  // Judged by the disk, not by the record. `symlink_status` does not follow links, so even a
  // dangling link at `dest` counts as something being there.
  const bool first_launch = !std::filesystem::exists(std::filesystem::symlink_status(dest, ec));
  // The plan reads the project before its base is materialised; the base's
  // standing against origin is judged again once it is.
  auto plan = clone::seed_plan(found->folder, found->siblings, found->globs, false);
  remote_seed::base_materialize(*project_base_lock_for(st, found->project_id), found->managed_base, first_launch,
                                found->folder, found->siblings);
  // Replaces the `husk` judgement made with the plan, now that the base has been materialised. It
  // compares the project's origin with those of sibling clones; siblings without git are left out.
  if (found->managed_base && first_launch) {
    std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> origins;
    for (const auto& sib : found->siblings)
      if (clone::clone_has_git(sib)) origins.emplace_back(sib, clone::clone_git_run(sib, {"remote", "get-url", "origin"}));
    plan.husk = clone::clone_base_behind_origin(found->folder,
                                                clone::clone_git_run(found->folder, {"remote", "get-url", "origin"}),
                                                origins);
  }
  {
    // The project's spare waits while one of its clones is being made.
    std::unique_ptr<remote_seed::ClonePendingGuard> pending;
    // Lives only in this block, so the mark is dropped as soon as the clone is made, and also on
    // the early return when making it fails.
    if (first_launch) pending = remote_seed::clone_pending_insert(st.get<CloneState>().clone_pending, found->project_id);
    if (auto r = clone::clone_create(found->folder, dest, mode); !r) {
      kit::error("ensure_clone:").text(" " + r.error().chain());
      return std::unexpected(r.error());
    }
  }
  // These steps need the finished clone, and they come before the baseline is captured, so that
  // what they put into the clone is part of the baseline and not taken for the agent's own
  // changes.
  clone::clone_origin_sync(found->folder, dest);
  clone::clone_bootstrap(dest);
  (void)clone::seed_apply(dest, plan.entries);
  seed_flags_store(st, found->project_id, plan.husk, plan.no_local_source);
  // Moved out only after `seed_apply` has used the plan's entries; `seed_refresh` hands these
  // folders on to the background work.
  deferred = std::move(plan.deferred);
  {
    auto baseline = clone::baseline_capture(dest);
    // Path, baseline and preparation go in with one edit, so no reader of the record finds the
    // path without its baseline.
    auto stored = chat_agent_edit(st, a.id, [&](vz::Agent& ag) {
      ag.clone_path = dest;
      ag.baseline_fingerprint = baseline;
      preparation_done(ag);
    });
    if (!stored) return std::unexpected(Failure(stored.error()));
    // False means the edit itself worked but the agent was removed while its clone was being made.
    if (!*stored) return std::unexpected(Failure("agent not found"));
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  kit::info("clone_prepared")
      .kv("agent", a.id)
      .kv("first_launch", first_launch)
      .kv("dur_ms", static_cast<uint64_t>(ms.count()));
  seed_refresh(dest);
  return dest;
}

std::optional<std::string> chat_transcript_session_find(const std::filesystem::path& projects, const std::filesystem::path& cwd) {
  std::optional<std::pair<std::filesystem::file_time_type, std::string>> best;
  // The history index's names for the folder, and the CLI's own, which
  // turns every character but letters and digits into "-".
  std::vector<std::filesystem::path> dirs = history::project_dirs_for_cwd(projects, cwd.string());
  // For example `/home/a.b/x1` becomes `-home-a-b-x1`. The cast to `unsigned char` is needed
  // because `isalnum` is undefined for negative values, which bytes outside ASCII can be.
  std::string cli = cwd.string();
  for (char& c : cli)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  // Added only when the index did not already name it, so that no folder is scanned twice on its
  // account.
  if (std::find(dirs.begin(), dirs.end(), projects / cli) == dirs.end()) dirs.push_back(projects / cli);
  for (const auto& dir : dirs) {
    std::error_code ec;
    // A folder that does not exist sets `ec` and is passed over; an error in mid-scan ends that
    // folder only, and what was found so far still counts.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".jsonl") continue;
      // Kept apart from `ec`, so that a file deleted during the scan is skipped without ending the
      // loop.
      std::error_code tec;
      auto t = std::filesystem::last_write_time(it->path(), tec);
      if (tec) continue;
      // The session's name is the file name without `.jsonl`. The comparison is strict, so of two
      // files with equal times the one met first stays.
      if (!best || t > best->first) best = {t, it->path().stem().string()};
    }
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::filesystem::path claude_projects_dir() {
  // Read at every call; an unset HOME is passed on as an empty path rather than as a null pointer.
  const char* home = std::getenv("HOME");
  return history::claude_projects_folder(home ? home : "");
}

// The four getters below hand out shared pointers: keep the pointer for as long as the lock is
// held, so that the mutex cannot be destroyed under it.
std::shared_ptr<std::mutex> agent_session_lock_for(AppState& st, std::string_view key) {
  return st.get<PlaceState>().session_locks.get(key);
}
std::shared_ptr<std::mutex> agent_clone_lock_for(AppState& st, std::string_view agent_id) {
  return st.get<CloneState>().clone_locks.get(agent_id);
}
std::shared_ptr<std::shared_mutex> agent_lifecycle_lock_for(AppState& st, std::string_view agent_id) {
  // The one shared mutex of the four: several holders may share it, while an exclusive holder
  // keeps the others out.
  return st.get<PlaceState>().lifecycle_locks.get(agent_id);
}
std::shared_ptr<std::mutex> agent_gui_op_lock_for(AppState& st, std::string_view agent_id) {
  return st.get<PlaceState>().chat_op_locks.get(agent_id);
}

el::ClientRef engine_link_for_agent(AppState& st, std::string_view agent_id) {
  // The host id is copied and the document mutex released before the link is looked up. An unknown
  // agent and an agent without a host both come out as none, and so get this PC's engine.
  std::optional<std::string> host = with_document(st, [&](const vz::Vuvudazid& d, bool) -> std::optional<std::string> {
    if (const auto* a = vz::agent_find(d, agent_id)) return a->host_id;
    return std::nullopt;
  });
  if (!host) return st.engine;
  return el::engine_link_lookup_host(*st.engine_hosts, st.engine, *host);
}

std::expected<el::ClientRef, std::string> engine_link_ensure_for_agent(AppState& st, std::string_view project_id,
                                                                       std::string_view agent_id) {
  std::optional<std::string> host = with_document(st, [&](const vz::Vuvudazid& d, bool) -> std::optional<std::string> {
    const auto* p = vz::project_find(d, project_id);
    // A missing project is treated like a missing agent: no host, hence this PC's engine and no
    // error. A caller that must tell them apart has to check the record itself.
    if (const auto* a = p ? vz::agent_find(*p, agent_id) : nullptr) return a->host_id;
    return std::nullopt;
  });
  if (!host) return st.engine;
  if (!st.link_services) return std::unexpected(std::string("remoteHostNotReady"));
  return el::engine_link_for_host(*st.link_services, *st.engine_hosts, st.engine, *host);
}

std::optional<std::string> chat_host_link_refusal(AppState& st, std::string_view project_id, std::string_view agent_id) {
  auto link = engine_link_ensure_for_agent(st, project_id, agent_id);
  if (!link) return std::string("remoteHostNotReady");
  // Can block the calling thread for the whole `engine_ready` budget, 30 seconds by default. A
  // link that cannot be made and one that is not ready in time give the same word.
  if (!engine_ready_wait(**link, chat_timings().engine_ready, std::chrono::milliseconds(50)))
    return std::string("remoteHostNotReady");
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> chat_host_clone_prepare(AppState& st, std::string_view agent_id,
                                                                          std::optional<std::filesystem::path>* hooks) {
  auto h = agent_resolve_session_host(st, agent_id);
  if (!h) return std::unexpected(h.error());
  // An agent that resolves to this PC is refused, since its clone is the business of
  // `this_pc_clone_ensure`.
  if (!h->remote) return std::unexpected(std::string("remoteHostNotReady"));
  auto prepared = agent_attach_prepare_session(st, *h);
  if (!prepared) return std::unexpected(prepared.error());
  // Written only when the host reported hook settings; otherwise the caller's value stays
  // untouched.
  if (hooks && prepared->hook_settings) *hooks = std::filesystem::path(*prepared->hook_settings);
  return prepared->cwd;
}

bool engine_ready_wait(const el::EngineClient& c, std::chrono::milliseconds budget, std::chrono::milliseconds poll) {
  auto end = std::chrono::steady_clock::now() + budget;
  // Readiness is tested before the clock, so a ready engine passes even with a budget of zero, and
  // once more after the last sleep. Sleeps are cut to the time left: a budget of 120 ms with a
  // poll of 50 sleeps about 50, 50 and 20.
  while (!el::engine_link_is_ready(c)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, end - now));
  }
  return true;
}

bool client_id_valid(std::string_view id) {
  // The size is in bytes: 64 pass, 65 do not.
  if (id.empty() || id.size() > 64) return false;
  for (char ch : id) {
    // Spelled out as ASCII ranges so that the locale has no say, as it would with `isalnum`.
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// The engine answers a message before the ping that follows it: once the
// message's barrier has come and gone, its answer has been read.
void send_hold_for_answer(el::EngineClient& c, const std::string& agent, const std::string& mid) {
  auto queued = [&] {
    return c.pending_barriers->with([&](const auto& q) {
      return std::ranges::any_of(q, [&](const el::BarrierEntry& b) { return b.agent_id == agent && b.message_id == mid; });
    });
  };
  // An upper bound, so a lost answer delays the sending thread by ten seconds at most and does not
  // hang it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Absence counts only after the barrier has been seen once; otherwise one not queued yet would
  // pass for one already answered.
  for (bool seen = false; std::chrono::steady_clock::now() < end;) {
    const bool q = queued();
    if (seen && !q) return;
    seen = seen || q;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::optional<Failure> ChatHost::deliver(el::EngineClient& link, std::string_view agent_id,
                                        boost::json::value content, std::optional<std::string> message_id,
                                        bool unbind_on_refusal) {
  std::string agent(agent_id);
  // Recorded, and the turn opened, before the send: the engine's answer (a
  // refusal, "noChild") may be read before this thread goes on, and must
  // find the turn it closes.
  std::optional<std::string> before = el::engine_link_agent_status(link, agent_id);
  if (message_id) chat_pending_send_record(st_, agent, *message_id, before, unbind_on_refusal);
  // Copied because `message_id` is moved into the send below, while the id is still needed
  // afterwards to forget the record or to hold for the answer.
  std::optional<std::string> mid = message_id;
  el::engine_link_turn_open_by_send(link, agent_id);
  status_show(link, agent_id, "busy");
  // The turn goes to the engine whose child serves the agent: a child
  // client that owns it, else an older engine that still serves it, else
  // the link's own.
  el::ClientRef serving = el::engine_link_find_peer_owner(link, agent_id);
  if (!serving) serving = el::engine_link_find_retiring_owner(link, agent_id);
  el::EngineClient& to = serving ? *serving : link;
  if (auto err = el::engine_link_send_user_message(to, agent_id, std::move(content), std::move(message_id))) {
    // Undoes the three steps taken before the send: the pending record, the open turn and the
    // shown word. Leaving one out would show the agent busy, or keep a message in flight, for a
    // send that never went out. An agent that had no word before goes back to "idle".
    if (mid) chat_pending_send_forget(st_, agent, *mid);
    link.open_turns.with([&](auto& t) { t.erase(agent); });
    status_show(link, agent_id, before.value_or("idle"));
    return link_failure_shown(*err);
  }
  // Waits on `to`, not on `link`, because the message's barrier is queued on the client that sent
  // it. A message without an id has nothing to match and is not held.
  if (mid && chat_timings().send_held_for_answer) send_hold_for_answer(to, agent, *mid);
  return std::nullopt;
}

void ChatHost::status_show(el::EngineClient& link, std::string_view agent_id, std::string word) {
  if (st_.link_services) {
    el::engine_link_status_show(*st_.link_services, link, agent_id, std::move(word));
  } else {
    (void)el::engine_link_status_word(link, agent_id, std::move(word));
  }
}

void ChatHost::pending_clear(el::EngineClient& link, std::string_view agent_id) {
  link.permission_requests.with([&](auto& m) { m.erase(std::string(agent_id)); });
}

void ChatHost::pending_answered(el::EngineClient& link, std::string_view agent_id, std::string_view request_id) {
  link.permission_requests.with([&](auto& m) {
    auto it = m.find(std::string(agent_id));
    if (it == m.end()) return;
    std::erase_if(it->second, [&](const el::PermissionRequest& r) { return r.request_id == request_id; });
    // An agent whose last prompt is answered loses its entry altogether, which leaves the map as
    // `pending_clear` would.
    if (it->second.empty()) m.erase(it);
  });
}

std::expected<vz::VuvudazidAccess, std::string> chat_locate(AppState& st) {
  // Without the app's folders (a state not set up) there is no file to find.
  if (!st.folders && !st.store) return std::unexpected(std::string("resolve vuvudazid path"));
  auto a = vz::vuvudazid_locate(st.vuvudazid_context());
  if (!a) return std::unexpected(a.error().message);
  return std::move(*a);
}

std::expected<bool, std::string> chat_agent_edit(AppState& st, std::string_view agent_id,
                                                const std::function<void(vz::Agent&)>& fn) {
  bool found = false;
  auto r = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
    if (auto* a = vz::agent_find(doc, agent_id)) {
      fn(*a);
      found = true;
    }
    // Nothing is written when the agent is gone, since nothing was changed. Callers have three
    // results to tell apart: an error, false for no such agent, and true for an edit that was
    // stored.
    persist = found;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

std::expected<vz::Agent, std::string> chat_project_agent_edit(AppState& st, const std::string& project_id,
                                                             const std::string& agent_id,
                                                             const std::function<void(vz::Agent&)>& fn) {
  return document_edit(st, [&](vz::Vuvudazid& doc) -> std::expected<vz::Agent, std::string> {
    auto* p = vz::project_find(doc, project_id);
    if (!p) return std::unexpected(std::string("project not found"));
    auto* a = vz::agent_find(*p, agent_id);
    if (!a) return std::unexpected(std::string("agent not found"));
    fn(*a);
    // Copied after `fn` has run, so the caller gets the record with its changes.
    return *a;
  });
}

}  // namespace quorrin::agents::chat
