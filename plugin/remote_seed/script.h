// The scripts that seed a project's clones on an SSH host, and the readers
// of what they print. All per-clone work is one bash script run through
// `bash -s`: each step runs in a subshell with stdin from /dev/null, and
// after it the script prints "##QUORRIN step=<name> rc=<code>". The app
// reads nothing else from the run but a few marker lines ("QUORRIN_CLAIM=",
// "QUORRIN_FRESHEN=") inside a step's output.
//
// Layout under the host's app root: base/<project> is the project's base
// checkout (a clone of origin, or a copy of this PC's folder when the
// project has no origin), clones/<project>/<agent> the agents' clones,
// clones/<project>/.spare a ready clone the next agent claims by a rename.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/remote_seed/seed_inputs.h"
#include "plugin/transport/transport.h"

namespace quorrin::remote_seed {

struct SeedStep {
  int32_t rc = 0;
  std::string output;  // what the step printed before its progress line
};
// Every step's code and output, by name; a later step of the same name wins.
// Parsing ends at the "baseline" progress line: what follows it (a NUL
// separated listing) goes to `tail` untouched.
std::map<std::string, SeedStep> remote_seed_step_parse(std::string_view out, std::string* tail = nullptr);

enum class SeedClaim : uint8_t { Spare = 0, None = 1, Reused = 2, Unknown = 3 };
std::string_view seed_claim_name(SeedClaim c);
SeedClaim seed_claim_parse(std::string_view step_output);

// The shell functions that keep links leading out of a copy out of it:
// `quorrin_links_drop DIR` removes every link below DIR (its .git aside)
// whose target is absolute or resolves outside DIR, and notes each name in
// "DIR/.git/quorrin-links-dropped"; `quorrin_links_report DIR` prints
// those names as "QUORRIN_LINK_DROPPED=<name>" lines and drops the note.
// A spare, a clone copied from the base and a spare claimed as a clone
// all go through the first; the clone step reports.
std::string links_drop_definition();
// The staging folders' makers, as the app's own sweeps name them
// (plugin/clone/staging_maker.h): `quorrin_maker_mark DIR` writes this
// shell's record ("<pid> <start ticks> <boot id>") beside DIR as DIR.maker,
// removed when the shell leaves; `quorrin_maker_gone PID DIR` succeeds when
// DIR's maker is gone: by its record, another boot, or the pid ended, waits
// to be reaped, or started at another tick (a later process that took the
// number); without one (a text that is not those three fields on one line,
// or one past 256 bytes, is none, as the app's reader takes it; the file is
// read no further than that and a FIFO is never waited on), PID ended or
// waits to be reaped. No clock is read:
// a folder's time says nothing of a process's start once the clock steps.
// What cannot be read keeps the folder. POSIX sh.
std::string maker_gone_definition();

// "rm -f '<folder>\<marker>'; ": the marker a Windows-style join once left
// beside the folder, removed before the real one is looked at.
std::string stray_marker_remove_script(std::string_view folder, std::string_view marker);
// The staging folders beside $SPARE a copy or build left behind: those
// whose maker is gone (with their records, and records whose folder went),
// and any older than an hour.
std::string staging_sweep_body();
// The names a run's "QUORRIN_LINK_DROPPED=" lines give.
std::vector<std::string> links_dropped_parse(std::string_view out);

struct HostLayout {
  std::string root, base, clones, clone, spare;
};
// The folders of one agent's clone under `root` (trailing "/" dropped).
HostLayout host_layout(std::string_view root, std::string_view project_id, std::string_view agent_id);

enum class FreshenOutcome : uint8_t { none, skipped, fetched, timeout, failed };
std::string_view freshen_outcome_name(FreshenOutcome o);

// Makes the base a clone of origin (a base of another origin is removed
// with the spare and cloned again); a base that has it is fetched when its
// last fetch is 90 s old or more, for at most 10 s. Prints
// "QUORRIN_FRESHEN=<outcome>" and, last, "QUORRIN_RC=<clone's code>".
std::string remote_base_freshen_script(const HostLayout& l, std::string_view origin);
FreshenOutcome freshen_outcome_parse(std::string_view out);

// Prints the files tracked at the ref a clone of the base starts on (the
// base's default branch as origin has it, else its own), NUL-separated
// between "QUORRIN_TRACKED_BEGIN" and "QUORRIN_TRACKED_END" lines; the
// enclosing script sets BASE. Nothing between them without a ref.
std::string tracked_list_script();
// The names between those lines, sorted, without repeats; none when a
// marker is missing. The last END line closes the list, so a tracked file
// of that name cannot cut it short.
std::vector<std::string> tracked_list_parse(std::string_view out);
// The "QUORRIN_RC=" code of a script; none when it printed no such line.
std::optional<int32_t> script_rc_parse(std::string_view out);

// What the setup script does besides the clone: the dependency install in
// the base (once, marked by "<base>/.quorrin-deps-installed" after it
// succeeded), the base's seed manifest, the nested repositories cloned or
// fast-forwarded in the clone, the next spare's build started in the
// background, and Claude Code's trust of the clone and the
// clones folder in "$HOME/.claude.json" ("QUORRIN_TRUST=already|set|skip").
// The files under "<root>/support" every agent of the host uses: the tmux
// configuration, the Claude Code hook script and its settings, written by
// the setup script itself; and the agent's session, which the script asks
// the host's tmux server about.
struct SupportFiles {
  std::string conf_path, conf_text;
  std::string hook_path, hook_text;
  std::string settings_path, settings_text;
  std::string session;
};

// The support files' own steps, "conf" then, with `hooks`, "hooks": the
// script this PC's distribution runs for an agent there.
std::string support_files_script(const SupportFiles& f, bool hooks);

struct SetupExtras {
  std::optional<SupportFiles> support;
  // On an agent's first launch the script ends with the clone's baseline:
  // the spare's digests when the clone is a spare built from the current
  // seed (step "sidecar"), then the names of its untracked and ignored
  // files after the "baseline" progress line. On any later launch it ends
  // with step "conv": "1" when Claude Code keeps a conversation of the
  // clone.
  bool first_launch = false;
  // The project's origin, whose ssh connections (and the nested
  // repositories') share one master per host.
  std::optional<std::string> origin_url;
  // A fresh clone is put on this branch as origin has it; the spare is
  // then never claimed. A name the app's rule refuses gives a plain copy.
  std::optional<std::string> reopen_branch;
  std::optional<std::vector<std::string>> install;
  std::string manifest_text;  // written to "<base>/.git/quorrin-seed-manifest"
  std::vector<NestedRepo> nested;
};
// Steps, in order: gc, conf, hooks, probe (with the support files),
// install, manifest, claim, clone, nested, spare, trust, then conv or
// sidecar and baseline. The clone is reused when it is there, else the
// spare claimed by one rename (brought onto the base's default branch, its
// `seeded` files brought up to the base's), else a copy of the base made in
// a staging folder and renamed into place. A seeded file is never written
// through a link on its way into a clone.
std::string remote_setup_script(const HostLayout& l, const std::vector<std::string>& seeded, const SetupExtras& x);
// The steps of that script whose outcome is checked best-effort, each
// once, in the order their warnings are told: gc, install, claim, nested,
// trust, spare, conf, hooks, probe, manifest, then baseline or conv; only
// those it runs for `x`. Not "clone" (which decides) nor "sidecar" (absent
// or failing whenever the clone is no fresh spare).
std::vector<std::string> remote_setup_checked_steps(const SetupExtras& x);

// When one of `urls` is an ssh remote: git's ssh made to share one master
// per host (sockets "git-%C", kept 600 s) in "<root>/ssh", or, where a
// socket there would be too long for ssh to bind (a long home), in the
// short private folder "quorrin-<uid>/git" of the host's $XDG_RUNTIME_DIR,
// $TMPDIR or /tmp; with no such folder there is no master. Empty
// otherwise.
std::string git_ssh_multiplex_block(std::string_view root, const std::vector<std::string>& urls);
// The longest folder of git's sockets: "<folder>/git-" and ssh's 40
// characters of "%C" within a control path ssh can bind.
inline constexpr size_t kGitSocketDirMax = transport::kControlPathMax - 5 - transport::kPercentCLength;

// Claude Code's folder name for the conversations of a folder: every "/"
// and "." made "-".
std::string conversation_dir_name(std::string_view clone);

// Writes the manifest text to "$BASE/.git/quorrin-seed-manifest" through a
// temporary file (nothing when the base has no .git); the body of the
// setup script's "manifest" step.
std::string seed_manifest_write_script(const std::string& manifest_text);

// "QUORRIN_TRUST=" of the trust step's output; "?" when it printed none.
std::string seed_trust_parse(std::string_view step_output);

// The probe step's answer: "1" the agent's session is alive on the host,
// "0" it is not, "?" unknown.
std::string seed_alive_parse(std::string_view step_output);

// sha256sum's lines (backslash-escaped names decoded) as name -> digest in
// hex; lines of another form are passed over.
std::map<std::string, std::string> sha256sum_lines_parse(std::string_view text);

// The baseline names of a listing tail: NUL-separated, sorted, without
// repeats, folders ("dir/", a nested repository) and names that are not
// UTF-8 left out.
std::vector<std::string> baseline_names_parse(std::string_view tail);

// The command that hashes NUL-framed names from its stdin inside `clone`;
// it always exits 0 and prints sha256sum's lines.
std::string baseline_hash_command(std::string_view clone);

// The folders left out of every listing of a clone's untracked files.
inline constexpr std::string_view kHeavyFolders[] = {
    "node_modules", "dist", "build", "target", ".next", "coverage", ".turbo", ".cache", "out", ".venv",
    "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache", ".parcel-cache", ".svelte-kit", ".gradle",
    ".nuxt", ".output", ".vite", ".build", ".dart_tool", ".wf-cache"};

// Before a spare refresh builds: when the base has a seed manifest and the
// spare was built for another one ("<spare>/.git/quorrin-seed-stamp", the
// manifest's sha256), the spare is removed; one being baselined is kept.
// Prints "QUORRIN_SPARE=present|stale|absent".
std::string remote_spare_probe_script(const HostLayout& l);
std::string spare_state_parse(std::string_view out);

// Builds the spare from the base when it is missing: in "<spare>.building",
// which only one build holds (taken by mkdir) and whose time a heartbeat
// renews every 120 s while the build runs, so the hour's sweep leaves it;
// the base fetched, copied, put on its default branch, then renamed into
// place when no spare is there; the published spare then given the digest
// of the base's seed manifest it was made from and the sha256 of its
// ignored and untracked files. Prints nothing; exits 0.
std::string remote_spare_build_script(const HostLayout& l);
// The refresh's start of that build: the stale staging folders swept (step
// "gc"), then the build detached from the connection (step "spare"), git's
// ssh sharing one master when the origin is an ssh remote.
std::string remote_spare_build_start_script(const HostLayout& l, const std::optional<std::string>& origin);

}  // namespace quorrin::remote_seed
