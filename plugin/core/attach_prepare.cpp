/*
 * Turns a stored agent into a session ready to start. The record is first copied into a
 * SessionHost under the document mutex; folder checks, port slot, tmux configuration and launch
 * arguments are then settled from that copy. Host agents are reached over their own transport and
 * the others through WSL, but both get their slot from launch_slot_resolve. A slot stored for the
 * first time comes with a guard that gives it back unless preparation reaches its end and disarms
 * it. A host session found alive can skip all this through the fast path.
 */
#include "plugin/core/attach_prepare.h"

#include "plugin/gui/gui_host.h"

#include <algorithm>
#include <memory>
#include <set>

#include "base/text/utf8.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/tmux/tmux_conf.h"
#include "plugin/transport/mosh.h"
#include "plugin/transport/exec.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/launch.h"
#include "plugin/vuvudazid/record_ops.h"

namespace quorrin::agents {

namespace vz = vuvudazid;

namespace {

constexpr std::string_view kNotProvisioned = "host is not provisioned yet (probe/provision it before adding a remote agent)";

// An error here means the command could not be run to an end; a command that ran and failed comes
// back as a normal result. Callers therefore have to look at exit_code as well.
std::expected<kit::RunOutput, std::string> wsl_run(std::string_view distro, std::vector<std::string> words,
                                                   std::optional<std::string_view> in) {
  auto cmd = transport::transport_wsl_command(distro, words);
  // Stderr is capped at 64 KiB and keeps its tail, because the last lines usually name the cause.
  // Stdout past 1 MiB does not stop the command.
  kit::SubprocessOptions opts{.timeout = std::chrono::seconds(30),
                              .grace = std::chrono::seconds(1),
                              .stdout_cap = 1 << 20,
                              .stderr_cap = 1 << 16,
                              .stderr_keep_tail = true,
                              .stop_on_stdout_overflow = false};
  auto r = kit::subprocess_run(cmd, in, opts);
  if (!r) return std::unexpected(r.error().text());
  return *r;
}

// The distribution's HOME.
std::expected<std::string, std::string> distro_home_read(std::string_view distro) {
  // printf %s adds no newline, so the bytes can be used as a path without trimming. The inner
  // quotes keep a HOME with spaces in one piece.
  auto r = wsl_run(distro, {"sh", "-c", "printf %s \"$HOME\""}, std::nullopt);
  if (!r) return std::unexpected("read distribution home: " + r.error());
  // An empty HOME is refused because the caller appends to it: "" would become "/.quorrin", a
  // folder at the root of the distribution.
  if (r->exit_code != 0 || r->out.bytes.empty())
    return std::unexpected("read distribution home: " + text::utf8_lossy(r->err.bytes));
  return r->out.bytes;
}

// Writes the dedicated tmux configuration to <root>/support/tmux.conf
// inside the distribution, through a temporary file and a rename.
std::expected<void, std::string> host_box_tmux_conf_push(std::string_view distro, const std::string& root) {
  std::string text = tmux::tmux_conf_sync_keybindings(tmux::tmux_conf_default_text());
  // The root is passed as $1 and not pasted into the script, so spaces and quotes in it stay
  // literal; the extra "sh" fills $0. $$ is the shell's process id, which gives simultaneous
  // pushes separate temporary files. The rename stays within one folder, so a reader sees the old
  // or the new file whole, and a failed write leaves the old one in place.
  auto r = wsl_run(distro,
                   {"sh", "-c", "mkdir -p \"$1/support\" && cat > \"$1/support/.tmux.conf.$$\" && "
                                "mv -f \"$1/support/.tmux.conf.$$\" \"$1/support/tmux.conf\"",
                    "sh", root},
                   text);
  if (!r) return std::unexpected("push tmux.conf: " + r.error());
  if (r->exit_code != 0) return std::unexpected("push tmux.conf: " + text::utf8_lossy(r->err.bytes));
  return {};
}

// Gives a freshly stored slot back when the launch that stored it fails:
// the record's slot is cleared (with a "pending" preparation) only while it
// is still this slot and the agent's target is not bound.
class SlotReleaseGuard {
 public:
  // Holds a reference to the state, so the guard must not outlive it.
  SlotReleaseGuard(AppState& st, std::string agent_id, uint32_t slot)
      : st_(st), agent_(std::move(agent_id)), slot_(slot) {}
  // A copy would give the same slot back twice.
  SlotReleaseGuard(const SlotReleaseGuard&) = delete;
  SlotReleaseGuard& operator=(const SlotReleaseGuard&) = delete;
  ~SlotReleaseGuard() {
    if (armed_) release();
  }
  void disarm() { armed_ = false; }

 private:
  // Called from the destructor, which has no way to return an error, so each failure is logged and
  // ends the release.
  void release() {
    {
      // The reservation goes first, in a block of its own, so the slot map is not locked while the
      // record is being edited. An entry that now names another slot is left alone.
      auto res = st_.port_slots.lock();
      if (auto it = res->find(agent_); it != res->end() && it->second == slot_) res->erase(it);
    }
    auto access = vz::vuvudazid_locate(st_.vuvudazid_context());
    if (!access) {
      kit::warn("gui.slot_released").kv("agent", agent_).kv("slot", slot_).kv("outcome", "failed").kv("err", access.error().message);
      return;
    }
    bool cleared = false;
    {
      // The edit ends with this block, before the cached copy is read again.
      auto edit = access->read_locked();
      if (!edit) {
        kit::warn("gui.slot_released").kv("agent", agent_).kv("slot", slot_).kv("outcome", "failed").kv("err", edit.error().message);
        return;
      }
      for (auto& p : edit->document().projects)
        for (auto& a : p.agents)
          if (a.id == agent_ && a.port_slot == std::optional<uint32_t>(slot_) && !a.target_locked) {
            a.port_slot.reset();
            if (a.preparation == std::optional<std::string>("pending")) a.preparation.reset();
            cleared = true;
          }
      // Nothing is written when no record matched; the log line below then says "kept".
      if (cleared)
        if (auto r = vz::vuvudazid_commit(*edit); !r) {
          kit::warn("gui.slot_released").kv("agent", agent_).kv("slot", slot_).kv("outcome", "failed").kv("err", r.error().message);
          return;
        }
    }
    if (cleared) (void)access->read();
    kit::info("gui.slot_released").kv("agent", agent_).kv("slot", slot_).kv("outcome", cleared ? "released" : "kept");
  }
  AppState& st_;
  std::string agent_;
  uint32_t slot_;
  bool armed_ = true;
};

// The guard is null when the slot was already in the record, so a failed launch does not take away
// a slot that an earlier one stored.
struct SlotTaken {
  uint32_t slot = 0;
  std::unique_ptr<SlotReleaseGuard> guard;  // when this launch stored it
};

// The agent's stored slot, else the one its project hands out (its own
// reservation, or the lowest that no sibling stores or holds), stored with
// the launch. The reservation is done once the slot is stored.
std::expected<SlotTaken, std::string> launch_slot_resolve(AppState& st, const SessionHost& h, bool in_place) {
  // The slot of an agent that has launched before is final, so neither the record nor the
  // reservations are touched.
  if (h.port_slot && h.launched_before) return SlotTaken{*h.port_slot, nullptr};
  auto access = vz::vuvudazid_locate(st.vuvudazid_context());
  if (!access) return std::unexpected(access.error().message);
  // Declared outside the block because slot and fresh are still needed after the edit has ended.
  uint32_t slot = 0;
  bool fresh = false;
  {
    // Choosing the slot and committing it happen within one edit, so the choice is stored against
    // the same document it was made from.
    auto edit = access->read_locked();
    if (!edit) return std::unexpected(edit.error().message);
    // Points into the edit's document and is valid only inside this block.
    vz::Agent* me = nullptr;
    for (auto& p : edit->document().projects)
      for (auto& a : p.agents)
        if (a.id == h.agent_id) {
          me = &a;
          slot = gui::agent_port_slot_assign(st, p, a);
        }
    if (!me) return std::unexpected(std::string("agent not found"));
    // Has to be read before the next line fills the slot in. An empty record given slot 2 is fresh
    // and gets a guard; one that already held 2 is not, and keeps it if the launch fails.
    fresh = !me->port_slot;
    me->port_slot = slot;
    // With the mark gone, a later lookup counts the stored slot as launched. The guard's release
    // undoes this by clearing the slot itself.
    if (me->preparation == std::optional<std::string>("pending")) me->preparation.reset();
    // Only ever sets the flag; a launch in a clone leaves the stored value as it is.
    if (in_place) me->in_place = true;
    if (auto r = vz::vuvudazid_commit(*edit); !r) {
      kit::warn("launch.refused").kv("agent", h.agent_id).kv("reason", "slotReserve");
      return std::unexpected(r.error().message);
    }
  }
  (void)access->read();
  {
    // Dropped only now that the record holds the slot, so there is no moment when neither of them
    // shows it as taken.
    auto res = st.port_slots.lock();
    if (auto it = res->find(h.agent_id); it != res->end() && it->second == slot) res->erase(it);
  }
  return SlotTaken{slot, fresh ? std::make_unique<SlotReleaseGuard>(st, h.agent_id, slot) : nullptr};
}

// The host's Claude Code path as its record holds it.
std::optional<std::string> remote_claude_path(AppState& st, const std::string& host_id) {
  // The value is copied out under the mutex. A poisoned document, an unknown host and a host
  // without a path all give nullopt, which leaves the default program name in use.
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::nullopt;
  for (const auto& x : cell.doc.hosts)
    if (x.id == host_id) return x.remote_claude_path;
  return std::nullopt;
}

// Needs remote_base_root to be set, which both routes to it check first. Trailing slashes are
// dropped, so "/srv/q//" gives "/srv/q/support/tmux.conf".
std::string remote_conf_path_of(const transport::HostTarget& target) {
  std::string root = *target.remote_base_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/support/tmux.conf";
}

// The harness command of a host agent: the launch arguments with the
// host's own Claude Code path when its record has one.
std::expected<PreparedSession, std::string> remote_launch_build(AppState& st, const SessionHost& h, std::string cwd,
                                                                uint16_t port_base) {
  // Builds the session from values alone: it takes no slot and writes nothing to the host, which
  // is why the fast path can use it too. The caller must know that h.remote is set.
  const auto& target = *h.remote;
  std::string conf = remote_conf_path_of(target);
  if (!text::utf8_valid(conf) || !text::utf8_valid(cwd)) return std::unexpected(std::string(transport::transport_remote_path_not_utf8));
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
  spec.port_base = port_base;
  spec.isolated_clone = true;
  p.argv = vz::launch_claude_args(h.kind, spec, nullptr);
  if (p.argv.empty()) return std::unexpected(std::string("terminal mode for this harness is not available in this build"));
  // Must follow the check for empty arguments, since it writes the first element. Only the program
  // is replaced; the arguments after it stay.
  if (auto path = remote_claude_path(st, target.host_id); path && !path->empty()) p.argv[0] = *path;
  return p;
}

// A host agent: its clone on the host when recorded, else the project's
// folder as the host sees it; the slot stored; the dedicated tmux
// configuration written under the host's base root.
std::expected<PreparedSession, std::string> remote_prepare_session(AppState& st, const SessionHost& h) {
  const auto& target = *h.remote;
  if (!target.remote_base_root || target.remote_base_root->empty()) return std::unexpected(std::string(kNotProvisioned));
  transport::HostTransport t = target.ssh;
  std::string cwd = (h.clone_path ? *h.clone_path : h.project_path).string();
  // The folder is tested before a slot is taken, so a missing one leaves the record unchanged.
  auto there = transport::transport_exec_bounded(t, {"test", "-d", cwd}, 15);
  if (!there) return std::unexpected("probe the agent's folder on the host: " + there.error());
  // ssh itself exits with 255 when the connection fails, while test gives 1 for a folder that is
  // not there. Telling them apart keeps a network failure from being reported as a missing
  // directory.
  if (there->exit_code == 255)
    return std::unexpected("probe the agent's folder on the host: " + text::utf8_lossy(there->err.bytes));
  if (there->exit_code != 0) return std::unexpected(std::string("project directory missing"));
  auto slot = launch_slot_resolve(st, h, false);
  if (!slot) return std::unexpected(slot.error());
  std::string conf_text = tmux::tmux_conf_sync_keybindings(tmux::tmux_conf_default_text());
  // From here to the disarm, an early return destroys slot and its guard, which releases a newly
  // stored slot.
  if (auto w = transport::transport_write_file(t, remote_conf_path_of(target), conf_text, transport::FileMode::plain); !w)
    return std::unexpected("push tmux.conf: " + w.error());
  auto p = remote_launch_build(st, h, cwd, port_base_for_slot(slot->slot));
  if (!p) return p;
  // Comes after the last step that can fail. Disarming earlier would leave the slot stored for a
  // launch that never happened.
  if (slot->guard) slot->guard->disarm();
  kit::info("remote.terminal_prepare")
      .kv("agent", h.agent_id)
      .kv("host_id", target.host_id)
      .kv("resume", h.claude_session_id ? "recorded" : "fresh");
  return p;
}

}  // namespace

std::vector<std::filesystem::path> project_sibling_agents(const std::vector<vz::Agent>& agents,
                                                          std::string_view agent_id) {
  // Sorting pointers avoids moving whole agent records; they stay valid because the vector is not
  // changed here.
  std::vector<const vz::Agent*> with;
  for (const auto& a : agents)
    if (a.id != agent_id && a.clone_path) with.push_back(&a);
  // Agents that are not preserved come first, newest first within each group, and equal times keep
  // their document order. With A preserved and created at 9, B at 3 and C at 7, the result is C,
  // B, A.
  std::stable_sort(with.begin(), with.end(), [](const vz::Agent* x, const vz::Agent* y) {
    if (x->preserved != y->preserved) return !x->preserved;
    return x->created_at > y->created_at;
  });
  std::vector<std::filesystem::path> out;
  for (const auto* a : with) out.push_back(*a->clone_path);
  return out;
}

// Copies what a launch needs in one go, so later steps can run slow commands without holding the
// document mutex. The copy does not follow later changes to the record.
std::expected<SessionHost, std::string> agent_resolve_session_host(AppState& st, std::string_view agent_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::unexpected(std::string("vuvudazid mutex poisoned"));
  for (const auto& p : cell.doc.projects)
    for (const auto& a : p.agents) {
      if (a.id != agent_id) continue;
      SessionHost h;
      h.agent_id = a.id;
      h.project_id = p.id;
      h.project_path = p.path;
      h.session = vz::agent_session_name(p.id, a.id);
      // A slot stored by a preparation that never finished is only reserved,
      // unless the agent's target is bound.
      h.launched_before = a.port_slot.has_value() && (a.preparation != std::optional<std::string>("pending") || a.target_locked);
      // Copied even when the slot is only reserved, so a reader has to look at launched_before as
      // well, as launch_slot_resolve does.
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
        // A missing host record is an error; falling back to this PC would start the agent on the
        // wrong machine.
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

// Works back from a session name by building each agent's name and comparing, since the name is
// not parsed. A session that matches no agent is taken to be on this PC.
std::expected<transport::HostTransport, std::string> agent_resolve_pane_host(AppState& st, std::string_view session) {
  // Holds a copy, so that the host can be resolved after the mutex is released.
  std::optional<vz::Host> host;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string("vuvudazid mutex poisoned"));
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

uint16_t port_base_for_slot(uint32_t slot) {
  // Slot 0 gives 5000 and slot 3 gives 5300. Slot 605 gives 65500, the last before the limit; from
  // 606 on the result is held at 65535. The ull factor makes this 64-bit arithmetic, so a large
  // slot cannot wrap round to a low port.
  uint64_t base = 5000 + 100ull * slot;
  return static_cast<uint16_t>(std::min<uint64_t>(base, 65535));
}

std::expected<PreparedSession, std::string> agent_attach_prepare_session(AppState& st, const SessionHost& h) {
  if (h.remote) return remote_prepare_session(st, h);
  PreparedSession p;
  std::error_code ec;
  std::optional<std::filesystem::path> clone_path = h.clone_path;
  if (!clone_path) {
    // Makes the clone when the record has none. The result is tested again below, and without a
    // path the session runs in the project's own folder and is marked in place.
    auto made = gui::this_pc_clone_ensure(st, h.agent_id);
    if (!made) return std::unexpected(made.error());
    clone_path = *made;
  }
  if (clone_path) {
    // With an error code passed, a path that cannot be read counts as no directory and does not
    // throw.
    if (!std::filesystem::is_directory(*clone_path, ec)) return std::unexpected(std::string("project directory missing"));
    p.cwd = *clone_path;
    p.isolated = true;
  } else {
    if (!std::filesystem::is_directory(h.project_path, ec)) return std::unexpected(std::string("project directory missing"));
    p.cwd = h.project_path;
    p.in_place = true;
  }
  // Taken after the folder checks, so those failures store no slot. Each later return with an
  // error lets the guard release a new one.
  auto slot = launch_slot_resolve(st, h, p.in_place);
  if (!slot) return std::unexpected(slot.error());
  p.port_base = port_base_for_slot(slot->slot);
  auto t = transport::transport_this_pc_wsl();
  // A reference into t, which is why the transport is kept in a named variable. std::get throws if
  // t holds anything but Wsl.
  const auto& distro = std::get<transport::Wsl>(t).distro;
  auto home = distro_home_read(distro);
  if (!home) return std::unexpected(home.error());
  std::string root = *home;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A home of "/home/u/" has lost its slash by now and gives "/home/u/.quorrin".
  root += "/.quorrin";
  if (auto r = host_box_tmux_conf_push(distro, root); !r) return std::unexpected(r.error());
  std::string conf = root + "/support/tmux.conf";
  if (!text::utf8_valid(conf)) return std::unexpected(std::string(kNotProvisioned));
  p.remote_conf_path = conf;
  vz::LaunchSpec spec;
  spec.agent_id = h.agent_id;
  spec.project_id = h.project_id;
  spec.model = h.model;
  spec.effort = h.effort;
  spec.permission_mode = h.permission_mode;
  spec.resume_session_id = h.claude_session_id;
  spec.port_base = p.port_base;
  spec.isolated_clone = p.isolated;
  p.argv = vz::launch_claude_args(h.kind, spec, nullptr);
  // No arguments means this kind of agent cannot run in a terminal, so there is nothing to start.
  if (p.argv.empty()) return std::unexpected(std::string("terminal mode for this harness is not available in this build"));
  kit::info("this_pc.terminal_prepare")
      .kv("agent", h.agent_id)
      .kv("transport", "wsl")
      .kv("resume", h.claude_session_id ? "recorded" : "fresh");
  if (slot->guard) slot->guard->disarm();
  return p;
}

// Has three outcomes: a session means the caller can attach at once, an empty optional asks for
// the full preparation, and an error is a failure to report. A failed probe gives the empty
// optional, so it costs time but does not block the attach.
std::expected<std::optional<PreparedSession>, std::string> agent_attach_remote_fast_path(
    AppState& st, const SessionHost& h, const transport::HostTransport& t) {
  // Each of these would otherwise be worked out by the full preparation. A slot that is only
  // reserved is not enough, because launched_before is false for it.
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
  // Tested before the sample is recorded, because a host that did not answer has no round trip to
  // measure.
  if (*probe == tmux::SessionProbe::Unreachable) return std::optional<PreparedSession>{};
  // The sample is the time of the whole probe. It is taken even when the session turns out not to
  // be alive, since the host did answer.
  transport::transport_mosh_rtt_sample_check(*st.mosh_rtt, h.remote->host_id, std::chrono::steady_clock::now() - t0);
  if (*probe != tmux::SessionProbe::Alive) return std::optional<PreparedSession>{};
  // The configuration is not pushed again and the stored slot is used as it is, so the port base
  // matches the one this slot gave at launch.
  auto p = remote_launch_build(st, h, h.clone_path->string(), port_base_for_slot(*h.port_slot));
  if (!p) return std::unexpected(p.error());
  p->session_exists = SessionExists::Yes;
  p->skipped_alive = true;
  kit::info("remote_reattach_fast_path")
      .kv("agent", h.agent_id)
      .kv("session", h.session)
      .text(" (alive; skipping seed)");
  return std::optional<PreparedSession>{std::move(*p)};
}

// Takes only the shared masters from the state. The transport:: prefix selects the function of the
// same name that works on them, and that one expects the port base before the target.
void agent_port_forward_open(AppState& st, const std::string& agent_id, const transport::HostTarget& target,
                             uint16_t port_base) {
  transport::agent_port_forward_open(*st.masters, agent_id, port_base, target);
}

void agent_port_forward_close(AppState& st, const std::string& agent_id, const transport::HostTarget& target,
                              uint16_t port_base) {
  transport::agent_port_forward_close(*st.masters, agent_id, port_base, target);
}

// Needs neither target nor port base; the agent id alone selects what is invalidated.
void agent_port_forward_invalidate(AppState& st, const std::string& agent_id) {
  transport::agent_port_forward_invalidate(*st.masters, agent_id);
}

}  // namespace quorrin::agents
