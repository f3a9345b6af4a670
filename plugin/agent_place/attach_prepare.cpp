#include "plugin/agent_place/attach_prepare.h"

#include "plugin/agent_place/chat_host.h"
#include "plugin/agent_place/port_slot_guard.h"
#include "plugin/agent_place/agent_background.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "engine/harness/claude/history/hydrate.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/tmux/tmux_conf.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/this_pc_distro.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/launch.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/clone/create.h"
#include "plugin/clone/git.h"
#include "plugin/harness/claude_config.h"
#include "plugin/harness/claude_hooks.h"
#include "plugin/harness/descriptor.h"
#include "plugin/clone/seed_plan.h"
#include "plugin/remote_seed/base_seed.h"
#include "plugin/remote_seed/carry.h"
#include "plugin/remote_seed/remote_clone_side.h"
#include "plugin/remote_seed/runner.h"
#include "plugin/remote_seed/script.h"
#include "plugin/remote_seed/seed_cache.h"
#include "plugin/remote_seed/seed_inputs.h"
#include "plugin/transport/remote_paths.h"
#include "plugin/transport/transport.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/agent_place/clone_state.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents {

namespace vz = vuvudazid;

namespace {

constexpr std::string_view kNotProvisioned = "host is not provisioned yet (probe/provision it before adding a remote agent)";

// The app's folder in the distribution (its HOME's ".quorrin"), as this
// PC's agents' place keeps it.
std::expected<std::string, std::string> distro_app_root() {
  auto root = transport::this_pc_distro_app_root();
  if (!root) return std::unexpected("read distribution home: " + root.error());
  return *root;
}

// The support files under <root>/support inside the distribution, in one
// run there: the dedicated tmux configuration and, for an agent whose
// Claude Code runs there, the hook script and its settings. A
// configuration that cannot be written ends the preparation; the hook
// settings' path when they went in.
std::expected<std::optional<std::string>, std::string> this_pc_support_push(const transport::HostTransport& t,
                                                                            const std::string& root, bool hooks) {
  remote_seed::SupportFiles f;
  f.conf_path = root + "/support/tmux.conf";
  f.conf_text = tmux::tmux_conf_sync_keybindings(tmux::tmux_conf_default_text());
  f.hook_path = root + "/support/" + std::string(harness::kClaudeHookScriptName);
  f.hook_text = std::string(harness::claude_hook_script_text());
  f.settings_path = root + "/support/" + std::string(harness::kClaudeHookSettingsName);
  f.settings_text = harness::claude_hooks_settings_build(f.hook_path);
  const auto script = remote_seed::support_files_script(f, hooks);
  const remote_seed::ThisPcRunner runner(t);
  const auto started = std::chrono::steady_clock::now();
  auto run = runner.run_script(script);
  auto steps = run ? remote_seed::remote_seed_step_parse(run->out) : std::map<std::string, remote_seed::SeedStep>();
  auto conf = steps.find("conf");
  const bool conf_ok = run && conf != steps.end() && conf->second.rc == 0;
  kit::info("host.box_tmux_conf").kv("outcome", conf_ok ? "ok" : "failed").kv("dur_ms", time::ms_since(started));
  if (!run) return std::unexpected("push tmux.conf: " + run.error());
  if (!conf_ok) return std::unexpected("push tmux.conf: " + run->err);
  if (!hooks) return std::optional<std::string>{};
  if (auto h = steps.find("hooks"); h != steps.end() && h->second.rc == 0) return std::optional<std::string>(f.settings_path);
  kit::warn("ensure_claude_hooks failed").text(": " + run->err);
  return std::optional<std::string>{};
}

struct SlotTaken {
  uint32_t slot = 0;
  std::optional<chat::PortSlotReleaseGuard> guard;  // when this launch stored it
};

// The agent's slot, stored before the launch (`port_slot_reserve`); a slot
// stored by a preparation that never finished is this launch's now, so its
// "pending" mark goes.
std::expected<SlotTaken, std::string> launch_slot_resolve(AppState& st, const SessionHost& h) {
  if (h.port_slot && h.launched_before) return SlotTaken{*h.port_slot, std::nullopt};
  auto reserved = chat::port_slot_reserve(st, h.project_id, h.agent_id, chat::SlotPreparation::clear_pending);
  if (!reserved) {
    kit::warn("launch.refused").kv("agent", h.agent_id).kv("reason", "slotReserve");
    return std::unexpected(reserved.error());
  }
  SlotTaken taken{reserved->slot, std::nullopt};
  if (reserved->newly_reserved)
    taken.guard.emplace(chat::port_slot_release_guard_new(st, h.project_id, h.agent_id, reserved->slot));
  return taken;
}

// What a bare agent's Claude Code resumes: its recorded session while that
// transcript is still there for the folder, else the folder's newest
// transcript, which becomes the agent's; none without HOME or transcripts.
std::optional<std::string> bare_resume_session(AppState& st, const SessionHost& h, const std::filesystem::path& cwd) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  const auto projects = chat::claude_projects_dir();
  if (h.claude_session_id && history::find_transcript_for_session(projects, cwd.string(), *h.claude_session_id))
    return h.claude_session_id;
  auto newest = chat::chat_transcript_session_find(projects, cwd);
  if (!newest) return std::nullopt;
  if (auto stored = chat::chat_agent_edit(st, h.agent_id, [&](vz::Agent& a) { vz::chat_session_history_push(a, *newest); });
      stored && *stored)
    kit::info("spawn.session_adopted").kv("agent", h.agent_id).kv("source", "transcript");
  return newest;
}

// The host's Claude Code path as its record holds it.
std::optional<std::string> remote_claude_path(AppState& st, const std::string& host_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::nullopt;
  for (const auto& x : cell.doc.hosts)
    if (x.id == host_id) return x.remote_claude_path;
  return std::nullopt;
}

std::string remote_conf_path_of(const transport::HostTarget& target) {
  std::string root = *target.remote_base_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/support/tmux.conf";
}

// The harness command of a host agent: the launch arguments with the
// host's own Claude Code path when its record has one. A harness without a
// terminal command (Codex, Rere Doru) gets no words: its chat spawn builds
// its own, and a terminal launch refuses it.
std::expected<PreparedSession, std::string> remote_launch_build(AppState& st, const SessionHost& h, std::string cwd,
                                                                uint16_t port_base,
                                                                std::optional<std::string> hook_settings,
                                                                bool continue_last = false) {
  const auto& target = *h.remote;
  std::string conf = remote_conf_path_of(target);
  if (!text::utf8_valid(conf) || !text::utf8_valid(cwd)) return std::unexpected(std::string(kNotProvisioned));
  PreparedSession p;
  p.cwd = cwd;
  p.remote_conf_path = conf;
  p.port_base = port_base;
  p.isolated = true;
  vz::LaunchSpec spec;
  spec.agent_id = h.agent_id;
  spec.project_id = h.project_id;
  spec.model = h.model;
  spec.effort = h.effort;
  spec.permission_mode = h.permission_mode;
  spec.resume_session_id = h.claude_session_id;
  spec.remote_host = target.ssh.target;
  if (hook_settings) spec.settings_path = *hook_settings;
  p.hook_settings = hook_settings;
  spec.port_base = port_base;
  spec.isolated_clone = true;
  spec.continue_last = continue_last;
  p.argv = vz::launch_claude_args(h.kind, spec, nullptr);
  harness::claude_terminal_bypass_settings(p.argv);
  if (!p.argv.empty() && p.argv.front() == harness::descriptor_for(h.kind).binary())
    if (auto path = remote_claude_path(st, target.host_id); path && !path->empty()) p.argv.front() = *path;
  return p;
}

std::string remote_hook_settings_path(const std::string& root) {
  return transport::remote_path_join(transport::PathFlavour::Transport, root,
                                     {"support", std::string(harness::kClaudeHookSettingsName)})
      .native();
}

void remote_hooks_refresh_once(const std::string& host_id, const std::string& root, const transport::HostTransport& t) {
  static std::mutex mu;
  static std::set<std::string> done;
  {
    std::lock_guard lk(mu);
    if (!done.insert(host_id).second) return;
  }
  std::thread([root, t] { harness::claude_hooks_refresh_host(root, t); }).detach();
}

// A baseline holds no more files than the record keeps.
constexpr uint64_t kRemoteBaselineCap = 2000;

// The project's origin as its folder names it, else as the first of its
// sibling clones with one does.
std::optional<std::string> project_origin_probe(const std::filesystem::path& project,
                                                const std::vector<std::filesystem::path>& siblings) {
  if (auto o = clone::clone_git_run(project, {"remote", "get-url", "origin"})) return o;
  for (const auto& s : siblings)
    if (clone::clone_has_git(s))
      if (auto o = clone::clone_git_run(s, {"remote", "get-url", "origin"})) return o;
  return std::nullopt;
}

// Where one seed batch works: an SSH host's base root, or this PC's
// distribution. On this PC the base mirrors the user's folder (no origin,
// nested repositories copied with it) and a first clone is carried onto
// the user's branch and edits.
struct SeedBatchPlace {
  const remote_seed::SeedRunner& runner;
  remote_seed::HostLayout l;
  std::string lock_key;
  std::string host_id;  // empty on this PC
  bool this_pc = false;
  bool first_launch = false;
  remote_seed::SupportFiles support;
};

struct SeedBatchDone {
  std::optional<std::string> hook_settings;
  bool continue_last = false;
  remote_seed::SeedClaim claim = remote_seed::SeedClaim::Unknown;
  uint32_t round_trips = 0;
  bool inline_plan = false;
  uint64_t plan_ms = 0;
  remote_seed::CarryOutcome carried;
};

// The base brought up to date (a clone of origin, or a copy of this PC's
// folder), the planned ignored files put into it, then one script that
// reuses the agent's clone, claims the spare or copies the base; the
// launch record saved.
std::expected<SeedBatchDone, std::string> seed_batch_run(AppState& st, const SessionHost& h, const SeedBatchPlace& place,
                                                        const SlotTaken& slot) {
  const auto started = std::chrono::steady_clock::now();
  const auto& runner = place.runner;
  const auto& l = place.l;
  const bool first_launch = place.first_launch;
  SeedBatchDone done;
  std::optional<clone::SeedPlan> plan;
  {
    const auto looked = std::chrono::steady_clock::now();
    if (auto e = remote_seed::seed_plan_cache_get(*st.get<CloneState>().seed_plans, h.project_id);
        e && remote_seed::seed_plan_cache_valid(&*e, h.project_path, h.sibling_clones, std::chrono::steady_clock::now()))
      plan = e->plan;
    done.plan_ms = time::ms_since(looked);
  }
  const auto io_started = std::chrono::steady_clock::now();
  auto lock = st.get<CloneState>().seed_locks.get(place.lock_key);
  uint32_t& round_trips = done.round_trips;
  remote_seed::SeedClaim& claim = done.claim;
  const remote_seed::SupportFiles& support = place.support;
  std::string tail;
  std::vector<std::string> baseline_names;
  std::map<std::string, std::string> baseline_hex;
  std::optional<std::string> reopen_taken;
  // The base of this PC mirrors the user's folder whatever its origin; a
  // host clones only a remote it can reach on its own, and is sent the
  // tree of a project whose origin is a path on this PC.
  auto origin_of = [&](const std::optional<std::string>& o) -> std::optional<std::string> {
    if (place.this_pc || !o) return std::nullopt;
    return transport::transport_git_remote_parse(*o);
  };
  {
    std::lock_guard hold(*lock);
    // Without a plan at hand, the scan of this PC's folders for it runs
    // while the host freshens the base.
    std::optional<std::expected<remote_seed::BaseFreshen, std::string>> fresh;
    if (plan) {
      fresh = remote_seed::remote_seed_base_freshen(runner, l, origin_of(plan->origin), h.project_path,
                                                    !plan->entries.empty());
    } else {
      const auto origin = origin_of(project_origin_probe(h.project_path, h.sibling_clones));
      std::optional<clone::SeedPlan> made;
      {
        std::jthread worker([&] {
          const auto t0 = std::chrono::steady_clock::now();
          try {
            made = clone::seed_plan(h.project_path, h.sibling_clones, h.baseline_globs, true);
          } catch (const std::exception& e) {
            kit::error("remote_seed.plan failed").kv("agent", h.agent_id).text(std::string(": ") + e.what());
          } catch (...) {
            kit::error("remote_seed.plan failed").kv("agent", h.agent_id);
          }
          done.plan_ms = time::ms_since(t0);
        });
        fresh = remote_seed::remote_seed_base_freshen(runner, l, origin, h.project_path, true);
      }
      if (!made) return std::unexpected(std::string("seedPlanFailed"));
      plan = std::move(made);
      done.inline_plan = true;
      // The folders changed between the look and the scan: the base follows
      // the plan's origin.
      if (origin_of(plan->origin) != origin) {
        kit::warn("remote_launch_origin_diverged").kv("agent", h.agent_id).kv("outcome", "reprobe");
        if (*fresh) round_trips += (*fresh)->round_trips;
        fresh = remote_seed::remote_seed_base_freshen(runner, l, origin_of(plan->origin), h.project_path, true);
      }
      remote_seed::seed_plan_cache_store(*st.get<CloneState>().seed_plans, h.project_id, h.project_path, h.sibling_clones, *plan);
    }
    if (!*fresh) return std::unexpected(fresh->error());
    // Given the planned files changed since it last got them.
    auto base = remote_seed::remote_seed_base_sync(runner, l, **fresh, *plan, h.project_path, !place.this_pc);
    round_trips += base.round_trips;
    // The project is seeded on this host: the spare refresh keeps its spare.
    if (!place.this_pc) {
      bool added = false;
      auto seeded = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
        for (auto& x : doc.hosts)
          if (x.id == place.host_id &&
              std::find(x.seeded_projects.begin(), x.seeded_projects.end(), h.project_id) == x.seeded_projects.end()) {
            x.seeded_projects.push_back(h.project_id);
            added = true;
          }
        persist = added;
        return {};
      });
      if (!seeded && added)
        kit::warn("record_seeded_project").text(": save failed host_id=" + place.host_id + ": " + seeded.error());
    }
    remote_seed::SetupExtras extras;
    if (!support.conf_path.empty()) extras.support = support;
    extras.first_launch = first_launch;
    extras.install = remote_seed::deps_install_command(h.project_path);
    extras.manifest_text = base.manifest_text;
    extras.nested = base.nested;
    extras.origin_url = origin_of(plan->origin);
    // A reopened agent's first clone starts on the branch it worked on.
    if (first_launch && !place.this_pc) {
      auto pending = st.get<CloneState>().pending_reopen_branches.lock();
      if (auto it = pending->find(h.agent_id); it != pending->end()) reopen_taken = extras.reopen_branch = it->second;
    }
    const auto setup_started = std::chrono::steady_clock::now();
    auto setup = runner.run_script(remote_seed::remote_setup_script(l, base.seeded, extras));
    ++round_trips;
    std::map<std::string, remote_seed::SeedStep> steps;
    if (setup) steps = remote_seed::remote_seed_step_parse(setup->out, &tail);
    // The dedicated tmux configuration went in with this script: its push is
    // told as the in-place road's own is.
    if (extras.support) {
      auto conf = steps.find("conf");
      kit::info("host.box_tmux_conf")
          .kv("outcome", conf != steps.end() && conf->second.rc == 0 ? "ok" : "failed")
          .kv("dur_ms", time::ms_since(setup_started));
    }
    if (!setup) return std::unexpected(setup.error());
    // The batch's own lines name the clone by its short form.
    const std::string clone_shown = transport::host_app_path(l.clone);
    auto it = steps.find("clone");
    if (it == steps.end()) {
      kit::error("remote_seed.batch clone sentinel missing (cp status unknown)").kv("clone", clone_shown).kv("stderr", setup->err);
      return std::unexpected(std::string("remote agent clone copy failed"));
    }
    if (it->second.rc != 0) {
      kit::error("remote_seed.batch clone cp failed")
          .kv("clone", clone_shown)
          .kv("rc", static_cast<int64_t>(it->second.rc))
          .kv("stderr", setup->err);
      return std::unexpected(std::string("remote agent clone copy failed"));
    }
    // Links that led out of the base stay out of the clone, each named.
    std::set<std::string> links_said;
    auto links_dropped_say = [&](const std::vector<std::string>& links) {
      for (const auto& link : links)
        if (links_said.insert(link).second)
          kit::warn("remote_seed.link_dropped").kv("clone", l.clone).kv("link", link).text(" (it leads out of the base)");
    };
    links_dropped_say(remote_seed::links_dropped_parse(it->second.output));
    auto claim_it = steps.find("claim");
    claim = claim_it == steps.end() ? remote_seed::SeedClaim::Unknown : remote_seed::seed_claim_parse(claim_it->second.output);
    for (const auto& name : remote_seed::remote_setup_checked_steps(extras)) {
      auto st_it = steps.find(name);
      if (st_it == steps.end())
        kit::warn("remote_seed.batch").kv("step", name).text(" sentinel missing (best-effort; continuing)").kv("clone", clone_shown);
      else if (st_it->second.rc != 0)
        kit::warn("remote_seed.batch")
            .kv("step", name)
            .kv("rc", static_cast<int64_t>(st_it->second.rc))
            .text(" (best-effort; continuing)")
            .kv("clone", clone_shown);
    }
    auto trust_it = steps.find("trust");
    auto probe_it = steps.find("probe");
    if (auto hooks_it = steps.find("hooks"); hooks_it != steps.end() && hooks_it->second.rc == 0)
      done.hook_settings = support.settings_path;
    else if (extras.support)
      kit::warn("ensure_claude_hooks failed").text(": the host's hook files were not written");
    // The baseline's names, and the digests the spare was built with when
    // the clone is that spare and its seed is still the base's.
    std::string baseline_source = "-";
    if (first_launch) {
      baseline_names = remote_seed::baseline_names_parse(tail);
      if (baseline_names.size() > kRemoteBaselineCap) {
        kit::warn("baseline.capture_capped").kv("files", static_cast<uint64_t>(baseline_names.size())).kv("kept", kRemoteBaselineCap);
        baseline_names.resize(kRemoteBaselineCap);
      }
      auto man = steps.find("manifest");
      auto side = steps.find("sidecar");
      if (claim == remote_seed::SeedClaim::Spare && man != steps.end() && man->second.rc == 0 && side != steps.end() &&
          side->second.rc == 0)
        baseline_hex = remote_seed::sha256sum_lines_parse(side->second.output);
      bool covered = true;
      for (const auto& n : baseline_names)
        if (!baseline_hex.contains(n)) covered = false;
      baseline_source = covered ? "sidecar" : "inband";
    }
    kit::info("remote_seed.batch")
        .kv("clone", clone_shown)
        .kv("claim", remote_seed::seed_claim_name(claim))
        .kv("trust", trust_it == steps.end() ? std::string("?") : remote_seed::seed_trust_parse(trust_it->second.output))
        .kv("alive", probe_it == steps.end() ? std::string("?") : remote_seed::seed_alive_parse(probe_it->second.output))
        .kv("tail", first_launch ? "baseline" : "conv")
        .kv("baseline", baseline_source)
        .kv("round_trips", uint64_t{1})
        .kv("dur_ms", time::ms_since(started));
    if (reopen_taken) {
      auto pending = st.get<CloneState>().pending_reopen_branches.lock();
      if (auto it = pending->find(h.agent_id); it != pending->end() && it->second == *reopen_taken) pending->erase(it);
    }
    if (!first_launch)
      if (auto conv = steps.find("conv"); conv != steps.end())
        done.continue_last =
            std::string_view(conv->second.output).substr(0, conv->second.output.find_last_not_of(" \t\r\n") + 1) == "1";
    // The user's branch, edits and untracked files into a first clone of
    // this PC; a failure leaves the clone as the setup made it.
    if (place.this_pc && first_launch) {
      ++round_trips;
      auto carried = remote_seed::this_pc_carry(runner, l.base, l.clone);
      if (!carried) {
        kit::warn("this_pc.carry").kv("agent", h.agent_id).kv("outcome", "failed").kv("err", carried.error());
      } else {
        done.carried = std::move(*carried);
        links_dropped_say(done.carried.links_dropped);
        if (done.carried.apply_failed)
          kit::warn("this_pc.carry")
              .kv("agent", h.agent_id)
              .kv("outcome", "applyFailed")
              .kv("carried_tracked", done.carried.tracked);
      }
    }
  }
  // A first launch's names the spare's digests did not cover are hashed in
  // one more run; a name left without a digest stays out of the baseline.
  // The carried files are the user's, so they are the baseline's too.
  std::optional<vz::BaselineFingerprint> baseline;
  if (first_launch) {
    std::string want;
    for (const auto& n : baseline_names)
      if (!baseline_hex.contains(n) && !done.carried.hashes.contains(n)) want += n + '\0';
    if (!want.empty()) {
      ++round_trips;
      if (auto out = runner.run_command(remote_seed::baseline_hash_command(l.clone), want))
        for (auto& [n, hex] : remote_seed::sha256sum_lines_parse(*out)) baseline_hex.insert_or_assign(n, hex);
      else
        kit::warn("remote_seed.baseline hash failed").text(": " + out.error());
    }
    baseline.emplace();
    for (const auto& n : baseline_names)
      if (auto it = baseline_hex.find(n); it != baseline_hex.end())
        if (auto d = remote_seed::hex_digest_prefix(it->second)) (*baseline)[n] = *d;
    for (const auto& [n, d] : done.carried.hashes)
      if (baseline->size() < kRemoteBaselineCap || baseline->contains(n)) (*baseline)[n] = d;
  }
  if (!h.clone_path || first_launch || *h.clone_path != std::filesystem::path(l.clone)) {
    LaunchRecord rec;
    rec.agent_id = h.agent_id;
    rec.project_id = h.project_id;
    rec.port_slot = slot.slot;
    rec.clear_pending_preparation = true;
    rec.clone_path = l.clone;
    rec.baseline = std::move(baseline);
    if (auto r = launch_slot_persist(st, rec); !r) return std::unexpected(r.error());
  }
  {
    auto timelines = st.get<PlaceState>().spawn_timelines.lock();  // poisoning ignored: the entry is only marked
    auto& t = (*timelines)[h.agent_id];
    t.remote = !place.this_pc;
    if (place.this_pc) t.transport = "wsl";
    t.remote_io_ms = time::ms_since(io_started);
    t.plan = done.inline_plan ? "inline" : "cached";
    t.plan_ms = done.plan_ms;
  }
  return done;
}

// The support files every agent of a host shares, written by the setup
// script itself rather than by runs of their own; none when a path is not
// text.
std::optional<remote_seed::SupportFiles> seed_support_files(const std::string& root, const std::string& conf_path,
                                                            const std::string& session) {
  remote_seed::SupportFiles support;
  support.conf_path = conf_path;
  support.conf_text = tmux::tmux_conf_sync_keybindings(tmux::tmux_conf_default_text());
  support.hook_path = transport::remote_path_join(transport::PathFlavour::Transport, root,
                                                  {"support", std::string(harness::kClaudeHookScriptName)})
                          .native();
  support.hook_text = std::string(harness::claude_hook_script_text());
  support.settings_path = remote_hook_settings_path(root);
  support.settings_text = harness::claude_hooks_settings_build(support.hook_path);
  support.session = session;
  for (const auto* p : {&support.conf_path, &support.hook_path, &support.settings_path})
    if (!text::utf8_valid(*p)) return std::nullopt;
  return support;
}

// An agent on an SSH host gets its own clone there.
std::expected<PreparedSession, std::string> remote_seed_batch(AppState& st, const SessionHost& h) {
  const auto started = std::chrono::steady_clock::now();
  const auto& target = *h.remote;
  if (!target.remote_base_root || target.remote_base_root->empty()) return std::unexpected(std::string(kNotProvisioned));
  // Both ids become folder names on the host.
  if (!clone::internal_id_ok(h.agent_id)) return std::unexpected(std::string("invalid internal agent id"));
  if (!clone::internal_id_ok(h.project_id)) return std::unexpected(std::string("invalid internal project id"));
  const std::string root_text = *target.remote_base_root;
  if (!text::utf8_valid(root_text)) return std::unexpected(std::string(transport::transport_remote_path_not_utf8));
  const remote_seed::RemoteSeedRunner runner(target.ssh);
  std::error_code ec;
  if (!std::filesystem::is_directory(h.project_path, ec)) return std::unexpected(std::string("project directory missing"));
  auto slot = launch_slot_resolve(st, h);
  if (!slot) return std::unexpected(slot.error());
  auto support = seed_support_files(root_text, remote_conf_path_of(target), h.session);
  if (!support) return std::unexpected(std::string(kNotProvisioned));
  const auto io_started = std::chrono::steady_clock::now();
  SeedBatchPlace place{runner, remote_seed::host_layout(root_text, h.project_id, h.agent_id),
                       target.host_id + ":" + h.project_id, target.host_id, false, !h.launched_before, *support};
  auto done = seed_batch_run(st, h, place, *slot);
  if (!done) return std::unexpected(done.error());
  auto p = remote_launch_build(st, h, place.l.clone, port_base_for_slot(slot->slot), done->hook_settings, done->continue_last);
  if (!p) return p;
  if (slot->guard) slot->guard->disarm();
  if (h.claude_session_id)
    kit::info("remote_launch_resume")
        .kv("agent", h.agent_id)
        .kv("source", "recorded")
        .kv("first_launch", place.first_launch ? "true" : "false");
  kit::info("remote_launch_prepared")
      .kv("agent", h.agent_id)
      .kv("first_launch", place.first_launch ? "true" : "false")
      .kv("claim", remote_seed::seed_claim_name(done->claim))
      .kv("continue", done->continue_last ? "true" : "false")
      .kv("plan", done->inline_plan ? "inline" : "cached")
      .kv("plan_ms", done->plan_ms)
      .kv("remote_round_trips", static_cast<uint64_t>(done->round_trips))
      .kv("remote_io_ms", time::ms_since(io_started))
      .kv("dur_ms", time::ms_since(started));
  return p;
}

}  // namespace

std::expected<ThisPcPreparation, std::string> this_pc_prepare(AppState& st, const SessionHost& h, uint32_t slot_taken) {
  const auto started = std::chrono::steady_clock::now();
  auto t = transport::transport_this_pc_wsl();
  auto app_root = distro_app_root();
  if (!app_root) return std::unexpected(app_root.error());
  const std::string& root = *app_root;
  const std::string project_text = h.project_path.native();
  if (!text::utf8_valid(project_text)) return std::unexpected(std::string("unmappablePath"));
  ThisPcPreparation out;
  if (!h.clone_path && !clone::clone_has_git(h.project_path)) {
    // A plain folder is worked in place: nothing goes into the distribution.
    out.cwd = project_text;
    kit::info("this_pc.prepare")
        .kv("agent", h.agent_id)
        .kv("cwd", "inPlace")
        .kv("transport", "wsl")
        .kv("dur_ms", time::ms_since(started));
    return out;
  }
  if (!clone::internal_id_ok(h.agent_id)) return std::unexpected(std::string("invalid internal agent id"));
  if (!clone::internal_id_ok(h.project_id)) return std::unexpected(std::string("invalid internal project id"));
  if (!text::utf8_valid(root)) return std::unexpected(std::string("unmappablePath"));
  const remote_seed::ThisPcRunner runner(t);
  auto support = seed_support_files(root, root + "/support/tmux.conf", h.session);
  auto l = remote_seed::host_layout(root, h.project_id, h.agent_id);
  // A clone recorded elsewhere (this PC's own, from before) is not this
  // one: the distribution's is made and carried as a first one.
  const bool first = !h.clone_path || *h.clone_path != std::filesystem::path(l.clone);
  SeedBatchPlace place{runner, std::move(l), "thispc:" + h.project_id, "", true, first,
                       support.value_or(remote_seed::SupportFiles{})};
  auto done = seed_batch_run(st, h, place, SlotTaken{slot_taken, std::nullopt});
  if (!done) return std::unexpected(done.error());
  kit::info("this_pc.prepare")
      .kv("agent", h.agent_id)
      .kv("cwd", "clone")
      .kv("transport", "wsl")
      .kv("round_trips", static_cast<uint64_t>(done->round_trips))
      .kv("carried_tracked", done->carried.tracked)
      .kv("carried_untracked", done->carried.untracked)
      .kv("carried_ignored", done->carried.ignored)
      .kv("dur_ms", time::ms_since(started));
  out.cwd = place.l.clone;
  out.clone = place.l.clone;
  out.hook_settings = done->hook_settings;
  out.continue_last = done->continue_last;
  out.conf_path = support ? std::optional<std::string>(support->conf_path) : std::nullopt;
  return out;
}

namespace {

// Marks the agent's folder trusted in Claude Code's configuration, so the
// harness starts without its trust dialog: the folder it runs in place, or
// its clone and the app's projects folder. Failures are warnings only.
void this_pc_claude_trust(const SessionHost& h, const PreparedSession& p, const std::string& distro_home,
                          const std::string& distro_root) {
  harness::TrustOptions opts;
  std::optional<std::filesystem::path> app_home;
  std::optional<std::string> app_home_err;
  if (h.bare) {
    if (auto d = clone::app_home_dir()) app_home = *d;
    else app_home_err = d.error();
  } else {
    opts.home = std::filesystem::path(distro_home);
    app_home = std::filesystem::path(distro_root);
  }
  if (p.in_place) {
    if (auto r = harness::claude_trust_project(p.cwd.string(), opts); !r) kit::warn("claude_trust in-place").text(": " + r.error());
    return;
  }
  if (auto r = harness::claude_trust_project(p.cwd.string(), opts); !r) kit::warn("claude_trust clone").text(": " + r.error());
  if (!app_home) {
    kit::warn("claude_trust projects_root").text(": " + app_home_err.value_or(""));
    return;
  }
  if (auto r = harness::claude_trust_project((*app_home / "projects").string(), opts); !r)
    kit::warn("claude_trust").text(": " + r.error());
}

}  // namespace

std::vector<std::filesystem::path> project_sibling_agents(const std::vector<vz::Agent>& agents,
                                                          std::string_view agent_id) {
  std::vector<const vz::Agent*> with;
  for (const auto& a : agents)
    if (a.id != agent_id && a.clone_path) with.push_back(&a);
  std::stable_sort(with.begin(), with.end(), [](const vz::Agent* x, const vz::Agent* y) {
    if (x->preserved != y->preserved) return !x->preserved;
    return x->created_at > y->created_at;
  });
  std::vector<std::filesystem::path> out;
  for (const auto* a : with) out.push_back(*a->clone_path);
  return out;
}

std::expected<SessionHost, std::string> agent_resolve_session_host(AppState& st, std::string_view agent_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
  if (const auto* found = vz::agent_project_find(cell.doc, agent_id)) {
    const auto& p = *found;
    const auto& a = *vz::agent_find(p, agent_id);
    SessionHost h;
    h.agent_id = a.id;
    h.project_id = p.id;
    h.project_path = p.path;
    h.session = vz::agent_session_name(p.id, a.id);
    // A slot stored by a preparation that never finished is only reserved,
    // unless the agent's target is bound or that preparation still runs.
    const auto& running = st.get<PlaceState>().preparation_running;
    h.launched_before = a.port_slot.has_value() && (a.preparation != std::optional<std::string>("pending") ||
                                                    a.target_locked || (running && running(st, a.id)));
    h.port_slot = a.port_slot;
    h.clone_path = a.clone_path;
    h.bare = a.bare;
    h.kind = a.kind;
    h.model = a.model;
    h.effort = a.effort;
    h.permission_mode = a.permission_mode;
    h.claude_session_id = a.claude_session_id;
    h.project_name = p.name;
    h.agent_label = a.label;
    h.baseline_globs = p.baseline_globs;
    h.managed_base = p.managed_base;
    h.created_at = a.created_at;
    h.sibling_clones = project_sibling_agents(p.agents, a.id);
    if (a.host_id) {
      const vz::Host* host = nullptr;
      for (const auto& x : cell.doc.hosts)
        if (x.id == *a.host_id) host = &x;
      if (!host) return std::unexpected(std::string("host not found for remote agent"));
      auto t = transport::host_target_resolve(*host);
      if (!t) return std::unexpected(t.error());
      h.remote = *t;
    }
    return h;
  }
  return std::unexpected(std::string("agent not found"));
}

transport::HostTransport agent_transport_target(const SessionHost& h) {
  if (h.remote) return h.remote->ssh;
  return transport::transport_this_pc_wsl();
}

std::expected<transport::HostTransport, std::string> agent_resolve_pane_host(AppState& st, std::string_view session) {
  std::optional<vz::Host> host;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
    for (const auto& p : cell.doc.projects)
      for (const auto& a : p.agents) {
        if (vz::agent_session_name(p.id, a.id) != session) continue;
        if (!a.host_id) return transport::transport_this_pc_wsl();
        for (const auto& x : cell.doc.hosts)
          if (x.id == *a.host_id) host = x;
        if (!host) return std::unexpected(std::string("host not found for remote agent"));
      }
  }
  if (!host) return transport::transport_this_pc_wsl();
  auto t = transport::host_target_resolve(*host);
  if (!t) return std::unexpected(t.error());
  return transport::HostTransport{t->ssh};
}

std::expected<std::filesystem::path, std::string> this_pc_claude_hooks_ensure(AppState& st, bool bare,
                                                                               std::optional<std::string> root) {
  if (bare) {
    if (!st.folders) return std::unexpected(std::string("resolve data dir: no app folders"));
    return harness::claude_hooks_install(*st.folders);
  }
  auto t = transport::transport_this_pc_wsl();
  if (!root) {
    auto app_root = distro_app_root();
    if (!app_root) return std::unexpected(app_root.error());
    root = *app_root;
  }
  auto w = harness::claude_hooks_write_host(*root, t);
  if (!w) return std::unexpected(w.error());
  return std::filesystem::path(*w);
}

uint16_t port_base_for_slot(uint32_t slot) {
  uint64_t base = 5000 + 100ull * slot;
  return static_cast<uint16_t>(std::min<uint64_t>(base, 65535));
}

std::expected<PreparedSession, std::string> agent_attach_prepare_session(AppState& st, const SessionHost& h) {
  if (h.remote) return remote_seed_batch(st, h);
  PreparedSession p;
  std::error_code ec;
  auto slot = launch_slot_resolve(st, h);
  if (!slot) return std::unexpected(slot.error());
  p.port_base = port_base_for_slot(slot->slot);
  auto t = transport::transport_this_pc_wsl();
  auto place = transport::this_pc_distro_home();
  if (!place) return std::unexpected("read distribution home: " + place.error());
  const std::string home = place->home;
  const std::string root = place->app_root();
  std::string conf = root + "/support/tmux.conf";
  if (!text::utf8_valid(conf)) return std::unexpected(std::string(kNotProvisioned));
  std::optional<std::filesystem::path> settings;
  bool persisted = false;
  bool continue_last = false;
  if (!h.bare) {
    // Its own clone in the distribution (or the folder itself, when it is
    // no repository), where its Claude Code runs.
    if (!std::filesystem::is_directory(h.project_path, ec) && !h.clone_path)
      return std::unexpected(std::string("project directory missing"));
    auto prep = this_pc_prepare(st, h, slot->slot);
    if (!prep) return std::unexpected(prep.error());
    p.cwd = prep->cwd;
    p.isolated = prep->clone.has_value();
    p.in_place = !p.isolated;
    persisted = p.isolated;
    continue_last = prep->continue_last;
    if (prep->hook_settings) settings = std::filesystem::path(*prep->hook_settings);
  } else {
    // A bare agent's Claude Code is this PC's: a clone of its own here when
    // the project is a repository; only a plain folder is worked in place.
    // Every launch ensures the clone: a recorded clone that was deleted is
    // made again, from the project folder while that is still there, and
    // one that stands is checked and given the project's origin.
    std::optional<std::filesystem::path> clone_path = h.clone_path;
    {
      auto made = chat::this_pc_clone_ensure(st, h.agent_id, clone::CloneResetMode::FetchIfDue, h.bare);
      if (!made) return std::unexpected(made.error().chain());
      if (*made || !clone_path) clone_path = *made;
    }
    if (clone_path) {
      if (!std::filesystem::is_directory(*clone_path, ec)) return std::unexpected(std::string("project directory missing"));
      p.cwd = *clone_path;
      p.isolated = true;
    } else {
      if (!std::filesystem::is_directory(h.project_path, ec)) return std::unexpected(std::string("project directory missing"));
      p.cwd = h.project_path;
      p.in_place = true;
    }
  }
  // The tmux configuration (and a non-bare agent's hooks) where the setup
  // script did not write them: an agent in place, a bare one.
  if (!persisted) {
    auto support = this_pc_support_push(t, root, !h.bare);
    if (!support) return std::unexpected(support.error());
    if (!h.bare && *support) settings = std::filesystem::path(**support);
  }
  p.remote_conf_path = conf;
  this_pc_claude_trust(h, p, home, root);
  vz::LaunchSpec spec;
  if (h.bare) {
    if (auto hooks = this_pc_claude_hooks_ensure(st, true, root)) spec.settings_path = *hooks;
    else kit::warn("ensure_claude_hooks failed").text(": " + hooks.error());
  } else if (settings) {
    spec.settings_path = *settings;
  }
  spec.agent_id = h.agent_id;
  spec.project_id = h.project_id;
  spec.model = h.model;
  spec.effort = h.effort;
  spec.permission_mode = h.permission_mode;
  std::optional<std::string> resume = h.claude_session_id;
  if (h.bare) resume = bare_resume_session(st, h, p.cwd);
  spec.resume_session_id = resume;
  spec.continue_last = continue_last && !resume;
  spec.port_base = p.port_base;
  spec.isolated_clone = p.isolated;
  p.argv = vz::launch_claude_args(h.kind, spec, nullptr);
  if (p.argv.empty()) return std::unexpected(std::string(kTerminalModeUnavailable));
  harness::claude_terminal_bypass_settings(p.argv);
  // What the launch settled is written once: an agent with a clone and a
  // stored slot has nothing new to say; a seeded clone's record was
  // written by its preparation.
  if (!persisted && (!h.clone_path || !h.launched_before)) {
    LaunchRecord rec;
    rec.agent_id = h.agent_id;
    rec.project_id = h.project_id;
    rec.port_slot = slot->slot;
    rec.in_place = p.in_place;
    rec.clear_pending_preparation = true;
    rec.clone_path = p.cwd;
    if (auto r = launch_slot_persist(st, rec); !r) return std::unexpected(r.error());
  }
  kit::info("this_pc.terminal_prepare")
      .kv("agent", h.agent_id)
      .kv("transport", "wsl")
      .kv("resume", resume ? "recorded" : "fresh");
  if (slot->guard) slot->guard->disarm();
  return p;
}

std::expected<std::optional<ThisPcPreparation>, std::string> this_pc_chat_prepare(AppState& st,
                                                                                  std::string_view agent_id) {
  auto h = agent_resolve_session_host(st, agent_id);
  if (!h) return std::unexpected(h.error());
  if (h->remote) return std::unexpected(std::string("remoteHostNotReady"));
  // A clone made on this side before keeps the agent's work: the agent
  // goes on in it rather than in a new one there.
  if (h->clone_path) {
    auto root = distro_app_root();
    if (!root) return std::unexpected(root.error());
    if (*h->clone_path != std::filesystem::path(remote_seed::host_layout(*root, h->project_id, h->agent_id).clone))
      return std::optional<ThisPcPreparation>{};
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(h->project_path, ec) && !h->clone_path)
    return std::unexpected(std::string("projectFolderMissing"));
  auto slot = launch_slot_resolve(st, *h);
  if (!slot) return std::unexpected(slot.error());
  auto prep = this_pc_prepare(st, *h, slot->slot);
  if (!prep) return std::unexpected(prep.error());
  if (slot->guard) slot->guard->disarm();
  return std::optional<ThisPcPreparation>(std::move(*prep));
}

std::expected<std::optional<PreparedSession>, std::string> agent_attach_remote_fast_path(
    AppState& st, const SessionHost& h, const transport::HostTransport& t, const ProbeTimed& probe_timed) {
  if (!h.remote || !h.clone_path || !h.launched_before || !h.port_slot || !h.remote->remote_base_root)
    return std::optional<PreparedSession>{};
  auto t0 = std::chrono::steady_clock::now();
  auto probe = tmux::tmux_probe_session(tmux::run_to_completion, t, h.session);
  if (!probe) {
    kit::warn("remote_reattach_fast_path")
        .kv("agent", h.agent_id)
        .text(" has-session probe failed, falling back to full prepare: " + probe.error());
    return std::optional<PreparedSession>{};
  }
  if (*probe == tmux::SessionProbe::Unreachable) return std::optional<PreparedSession>{};
  if (probe_timed) probe_timed(std::chrono::steady_clock::now() - t0);
  if (*probe != tmux::SessionProbe::Alive) return std::optional<PreparedSession>{};
  // A build before this one may have seeded the host without the hooks,
  // or an older script: rewrite them once per host and run, beside the
  // attach.
  remote_hooks_refresh_once(h.remote->host_id, *h.remote->remote_base_root, t);
  auto p = remote_launch_build(st, h, h.clone_path->string(), port_base_for_slot(*h.port_slot),
                               remote_hook_settings_path(*h.remote->remote_base_root));
  if (!p) return std::unexpected(p.error());
  p->session_exists = SessionExists::Yes;
  p->skipped_alive = true;
  kit::info("remote_reattach_fast_path")
      .kv("agent", h.agent_id)
      .kv("session", h.session)
      .text(" (alive; skipping seed)");
  return std::optional<PreparedSession>{std::move(*p)};
}

}  // namespace quorrin::agents
