// Attach session preparation: where an agent's terminal harness runs and
// with which command line. What this build prepares: agents on this PC
// (through its distribution, bare ones too) run in their recorded clone
// or, without one, in the project folder itself; the dedicated tmux
// configuration is written into the distribution. Agents on an SSH host run
// in their own clone there, seeded from the project's base on the host; the
// configuration goes to the host's base root. A host agent whose session
// still lives is reattached without any preparation.
//
// Seeding never builds ssh command lines: `RemoteSeedRunner` holds the host's
// transport and runs scripts on `bash -s` (1800 s), commands as `bash -c`
// with bytes on stdin (120 s; the times are `seed_timings()`'s, which tests
// shorten), and copies up: files by relative path (unsafe paths and paths
// with a line break left out, nothing started for none; a tar made here with
// links followed, unpacked on the host into a private folder beside the
// destination and each file renamed into place with `mv -fT`, refused when a
// folder on its way is a link; the count refused is answered) and whole trees
// (`rsync -az` over the host's master, started in the distribution where ssh
// runs; build output and desktop junk left out, no `-K` or `-L`, so a link on
// the host is never entered, and nothing on the host deleted). Exit code 255
// is "host is unreachable over SSH"; other codes are the caller's to read.
// Files go as a tar rather than by rsync so a link on the host is never
// written through. `ThisPcRunner` is the same four operations inside this
// PC's distribution (the `Wsl` transport only): each script and command
// starts with `cd "$HOME" 2>/dev/null || cd /`, a command may run 1800 s, a
// failed copy of files is logged ("remote_seed.copy this_pc copy_up files=
// err=") and returned, so the manifest keeps the files as unsent, a tree copy
// logs "remote.clone_copy dst= cow=copy files= bytes= …". A distribution
// agent (not bare) of a git project is prepared by `this_pc_prepare`: the
// same seed batch as a host's in the distribution, its base mirroring the
// project folder, its first clone carried onto the folder's work; in place
// (a plain folder) only its support files are written (the setup script's
// "conf" and "hooks" steps, in one run). A bare agent's harness is this
// PC's, so its clone is made here by `this_pc_clone_ensure`.
// Every attach writes the support files, with the setup script of a clone
// agent's seed batch or in a run of their own (an agent in place, a bare
// one); the distribution's HOME they need is learned once per distribution.
// Every open of a clone agent runs its seed batch. The open itself
// (`tmux_open_script`: `has-session` and the layout's chained build) and what follows
// the attach (`tmux_after_attach_script`: the theme, the clients' refresh,
// the split read) are one run each in the distribution.
//
// An agent on an SSH host works in its own clone at
// `<remoteBaseRoot>/clones/<project id>/<agent id>` (both ids checked, so no
// document steers the path), made from the project's base at
// `<root>/base/<project id>`. Every seed script that removes there (the
// freshen, the setup, the spare's probe, build and its start, the spare
// dropped after a base is sent) first checks that no folder between the root
// and the base, the clone and the spare is a link (`quorrin_below`), else
// prints "QUORRIN_REFUSED=rootEscapes" and stops. The attach's preparation
// for a host agent is the seed batch: the slot and the project's cached seed
// plan, then under the host-and-project seed lock (`CloneState::seed_locks`,
// key "<host>:<project>"): the base freshened with the plan's origin, or,
// without a cached plan, with the origin the project folder (else its first
// sibling clone with one) names while a scoped worker thread scans this PC's
// folders for the plan; when the plan's origin differs from that one
// ("remote_launch_origin_diverged agent= outcome=reprobe") the base is
// freshened again with the plan's ("seedPlanFailed" when the scan gave none).
// The freshen (a project with origin: one script clones origin there, or
// fetches it when the last fetch is 90 s old, bounded at 10 s, a base of
// another origin removed with the spare and cloned again; without origin: the
// base's folder made, this PC's folder sent by rsync, heavy folders left out,
// then, in rsync's own connection once its copy has ended, marked and the
// spare dropped, while a run beside the copy reads the base's manifest back
// (the base's tracked files are this folder's, read here); an origin that
// starts with "-", names a transport helper or holds a control byte is
// refused before anything runs, and `git clone --` takes it), the planned
// ignored files shipped the same way into the base (links followed, so the
// host never gets a link; a file tracked at the branch the clones start on,
// listed by the freshen's own run, is left to git), the project added to the
// host's `seededProjects`, and one setup script (`bash -s`, every step a
// subshell with stdin from /dev/null followed by "##QUORRIN step=<name>
// rc=<code>"): staging folders of dead builders (and any "*.building" older
// than an hour) swept, then the step "claim" reuses the clone when it is
// there or takes the spare by one `mv -T` (brought onto the base's default
// branch, its remote-tracking ref fetched from the base, and its planned
// files brought up to the base's, each by a rename), and the step "clone"
// otherwise copies the base into ".building-<clone>-b<pid>", checks out the
// default branch (or, on the agent's first launch, the branch a reopen left
// in `CloneState::pending_reopen_branches`, a name `git_ref_name_is_valid`
// accepts, fetched from origin within 30 s; the entry is taken once the
// script has run), appends the exclude lines, adds the planned files it lacks
// and renames it into place; a planned file never goes through a link on its
// way; so a seed killed half way leaves only a staging folder the next seed
// sweeps and never half a clone. A missing or failed clone step fails the
// launch ("remote agent clone copy failed"); the clone's path is stored by
// `launch_slot_persist`; the log line "remote_launch_prepared" names the
// claim, the plan's source and time and the round trips, and the agent's
// spawn timeline gets the plan's source, its time and the host's share
// (`remote_io_ms`).
//
// `remote_spare_refresh_start` (a host agent's attach after its port forward,
// its reconnect probe, the chat spawn of a host agent) refreshes, once per
// host and run on a thread of its own, the spare of every project the host
// has seeded; an agent's removal refreshes its project's pair once
// (`remote_spare_refresh_spawn`). When an origin or a nested repository is an
// ssh remote, every script that reaches it exports a `GIT_SSH_COMMAND`
// sharing one master per host ("<root>/ssh/git-%C", 600 s).
//
// The orphan sweep (`orphan_sweep_task`, started by `agent_attach` and
// `agent_probe_session` for a host whose record lists orphans): sessions
// named "quorrin-…" are killed on the host's tmux server (kept when ssh
// answers 255), entries breaking the rules (a session not ours, a clone path
// not strictly inside "<root>/clones" with plain names, a project id that is
// not one plain name) dropped; clone and project folders go through the
// coordinated host cleanup (`orphan_sweep.reclaimed`,
// `orphan_sweep.project_reclaimed`; one refused stays with its word,
// `reason=inUse|rootEscapes|unreachable|cleanupInProgress|…`); handled
// entries leave the host record by value, so entries recorded meanwhile stay.
//
// The spare's seed stamp: the setup script's "spare" step starts the spare's
// build detached (`nohup`, output dropped), so a claim is followed by the
// next spare without the preparation waiting; the spare build records the
// sha256 of the base's manifest it was copied with ("quorrin-seed-stamp") and
// the sha256 of its ignored and untracked files outside the heavy folders
// ("quorrin-baseline"). The refresh (`remote_spare_refresh_start`, once per
// host per run, under the host-and-project seed lock) first brings the base
// up to the project's current seed through `remote_seed_base` and writes its
// manifest (a project no longer available here is skipped,
// `reason=projectGone`); then its probe removes a spare whose stamp differs
// from the base's current manifest (kept while its baseline is being written,
// and when the base has no manifest) then starts the build detached and logs
// `remote_spare.refresh host_id= project= outcome=stocked|refreshed dur_ms=`
// (stocked: the spare was there and the base's seed did not change); one pair
// refreshes at a time (`CloneState::spare_refresh_inflight`, a second logs
// `outcome=skipped reason=inFlight dur_ms=0`), a host without its root or a
// project no longer seeded there is skipped, a failure is a WARN with its
// reason word (projectGone, hostGone, unreachable, cloneFailed, pathNotUtf8,
// remoteError).
//
// The support files are the setup script's own steps, so the batch adds no
// run for them: "conf" (the tmux configuration, then `source-file` on the
// host's server), "hooks" (the Claude Code hook script, then its settings
// naming it, each written through a temporary file and a rename so a hook
// running meanwhile reads one whole text; the launch takes `--settings` only
// when the step succeeded), and "probe" (whether the agent's session is
// alive, `alive=1|0|?` on the summary line). On a first launch the script
// ends with the step "sidecar" (the claimed spare's `quorrin-baseline`, given
// only when its stamp equals the digest of the base's current manifest; both
// files are removed from the clone either way) and, after the "baseline"
// progress line, the clone's ignored and untracked names, NUL-separated,
// heavy folders left out. Names the sidecar does not cover are hashed in one
// more run (`xargs -0 sha256sum` in the clone); the record's
// `baselineFingerprint` keeps each file's SHA-256 first eight bytes read
// big-endian, the form the close review of a host clone compares with (this
// PC's clones keep SipHash numbers; the two never meet). At most 2000 names,
// sorted, each a safe relative path; the summary line says `tail=baseline
// baseline=sidecar|inband`. A later launch ends with the step "conv" instead:
// "1" when "$HOME/.claude/projects/<clone path, "/" and "." made "-">" holds
// a transcript, and the harness is then started with `--continue`
// (`tail=conv`, `continue=true`).
//
// Not built: handing a pending reopen branch to a host agent's first launch
// (the setup script takes one; nothing records one for a host agent yet); the
// dependency folders (node_modules and the like) of this PC are not sent to a
// host, its install step makes them there. Seeded files go up as a tar held
// in memory, at most 1 GiB.
//
// Agents on SSH hosts (`plugin/agent_place/attach_prepare`,
// `attach_transport`): the attach warms the host's master, then tries the
// fast path (an agent launched before, with a clone path, on a provisioned
// host: one `has-session` over the master; its time is the host's round-trip
// sample; a live session needs only the launch command) or prepares through
// the seed batch (the agent's own clone on the host, see "Remote seeding"),
// the port slot (the project's lowest free, reservations honoured; a slot
// stored by a preparation that then fails is given back), `tmux.conf` written
// to `<remote base root>/support/` through a temporary file and a rename, the
// host record's Claude path as the program. The agent's 100 ports are
// forwarded once through the master (`-O forward`, an entry per agent in
// `MasterState::port_forwards`; a failed forward drops its entry, a dead
// session's eviction forgets it, removal cancels it). ssh or mosh:
// `QUORRIN_FORCE_SSH` (any value), the hosts whose mosh terminal failed this
// run, `QUORRIN_FORCE_MOSH`, then the host's server path and reachability and
// a round trip of at least 200 ms; what is unknown is learned in the
// background, once per host per run (server detect, reprobe) or per attach
// without a sample (round trip), except a preflight of a slow host of unknown
// reachability, which the attach waits for. A mosh terminal is watched for 45
// s (`MoshWatch` in `plugin/pty`): mosh's UDP give-up line (found across
// reads, escapes stripped) or an early failed exit marks the host unreachable
// by mosh, keeps it on ssh for the run, evicts that terminal only and tells
// the page "pty:mosh-fallback:<agent>"; a terminal closed on purpose stands
// its watch down. The lease claimed by the attach stays after a later
// failure; only the cleanup gate's refusal gives it back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/kernel/app_state.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents {

// The agent as the attach sees it, read under the document mutex.
struct SessionHost {
  std::string agent_id;
  std::string project_id;
  std::filesystem::path project_path;
  std::string session;  // "quorrin-<project id>-<agent id>"
  std::optional<transport::HostTarget> remote;
  // The port slot counts as stored: set, and not only reserved by a
  // preparation that never finished.
  bool launched_before = false;
  std::optional<uint32_t> port_slot;
  std::optional<std::filesystem::path> clone_path;
  bool bare = false;
  vuvudazid::HarnessKind kind = vuvudazid::HarnessKind::claude;
  std::string model, effort, permission_mode;
  std::optional<std::string> claude_session_id;
  std::string project_name, agent_label;
  std::vector<std::string> baseline_globs;
  bool managed_base = false;
  int64_t created_at = 0;
  // The clones of the project's other agents: not preserved first, then
  // preserved; newest first within each.
  std::vector<std::filesystem::path> sibling_clones;
};

std::vector<std::filesystem::path> project_sibling_agents(const std::vector<vuvudazid::Agent>& agents,
                                                          std::string_view agent_id);

// "agent not found", "host not found for remote agent", "vuvudazid mutex
// poisoned".
std::expected<SessionHost, std::string> agent_resolve_session_host(AppState& st, std::string_view agent_id);
// This PC's distribution, or the host's ssh target.
transport::HostTransport agent_transport_target(const SessionHost& h);

// The transport of the agent whose tmux session has that name; this PC's
// when it has no host or no agent has the name.
std::expected<transport::HostTransport, std::string> agent_resolve_pane_host(AppState& st, std::string_view session);

enum class SessionExists : uint8_t { Yes, No, Unknown };

// A terminal launch of a harness that has no terminal command: a harness
// that runs only on the chat surface.
inline constexpr std::string_view kTerminalModeUnavailable = "harnessTerminalUnsupported";

struct PreparedSession {
  std::filesystem::path cwd;
  std::vector<std::string> argv;
  std::optional<std::string> remote_conf_path;
  uint16_t port_base = 0;
  bool isolated = false;
  bool in_place = false;
  SessionExists session_exists = SessionExists::Unknown;
  // The preparation was skipped because the host's session still lives.
  bool skipped_alive = false;
  // The hook settings the host's preparation found (a host agent's only).
  std::optional<std::string> hook_settings;
};

// The Claude Code hook script and settings for a launch on this PC, where
// its harness reads them: this PC's data folder for a bare agent, the
// support folder of the distribution's app root (`root`, or the one under
// the distribution's HOME) otherwise. The settings file's path.
std::expected<std::filesystem::path, std::string> this_pc_claude_hooks_ensure(AppState& st, bool bare,
                                                                               std::optional<std::string> root = std::nullopt);

// 5000 + 100 × slot, capped at 65535.
uint16_t port_base_for_slot(uint32_t slot);

std::expected<PreparedSession, std::string> agent_attach_prepare_session(AppState& st, const SessionHost& h);

// An agent of a project on this PC: in place when it has no clone and the
// project folder is no repository (nothing written into the distribution),
// else in its own clone inside the distribution,
// "<root>/clones/<project>/<agent>", made by the same seed batch as a
// host's from a base that mirrors the project folder
// ("<root>/base/<project>", the tree copy), and on its first preparation
// carried onto the folder's branch, edits and untracked files. Errors:
// "unmappablePath", "remote agent clone copy failed", and those of the
// distribution's home, the base and the script runs.
struct ThisPcPreparation {
  std::string cwd;
  std::optional<std::string> clone;
  std::optional<std::string> hook_settings;
  std::optional<std::string> conf_path;
  bool continue_last = false;
};
// Every preparation of a clone agent runs the whole seed batch.
std::expected<ThisPcPreparation, std::string> this_pc_prepare(AppState& st, const SessionHost& h, uint32_t slot);

// A chat agent of this PC (not bare) prepared as its terminal's attach
// prepares it: its port slot stored, then `this_pc_prepare`, so its first
// clone carries the folder's branch and uncommitted work. None for an
// agent whose recorded clone is one made on this side before: it goes on
// working there.
std::expected<std::optional<ThisPcPreparation>, std::string> this_pc_chat_prepare(AppState& st,
                                                                                  std::string_view agent_id);

// A host agent launched before whose tmux session still answers: the launch
// command alone, no preparation. None when it does not apply (this PC, no
// clone or stored slot, an unprovisioned or unreachable host, the session
// gone); an error only when the launch command cannot be built. The probe's
// time goes to `probe_timed` (the caller keeps the host's round-trip
// samples).
using ProbeTimed = std::function<void(std::chrono::nanoseconds)>;
std::expected<std::optional<PreparedSession>, std::string> agent_attach_remote_fast_path(
    AppState& st, const SessionHost& h, const transport::HostTransport& t, const ProbeTimed& probe_timed);

}  // namespace quorrin::agents
