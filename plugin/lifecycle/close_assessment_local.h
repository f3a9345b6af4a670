// What closing an agent would lose, read from its clone on this PC: the
// git state decides the case, and the files that exist only in the clone
// are listed. Every unreadable state fails closed to the most cautious
// answer.
//
// Close assessments read the clone's git state against the project folder
// (`close_assessment_local`), failing closed; nested repositories one to
// three folders down (not inside ".git", "node_modules", "target", "vendor")
// with changes, or with commits and no upstream or commits their upstream
// lacks, are "nestedUnsafe" and make the answer "onlyLocal" unless their
// history lives outside the clone; a local clone's own files are its
// untracked, ignored (build output aside) and changed tracked files, listed
// NUL-framed and compared by the baseline's digest; a host clone is asked the
// same questions, nested repositories included, by one script over ssh
// (`close_assessment_probe_remote`, bounded by the agent's deadline), and a
// clone at "<remoteBaseRoot>/clones/<project>/<clone>" is compared with the
// host's base checkout "<remoteBaseRoot>/base/<project>" for "noWork". A host
// clone's own files (`plugin/remote_seed/remote_clone_side`) come from two runs
// there: `git ls-files --others` (ignored, then not) NUL-framed, heavy build
// folders excluded by pathspec and again here, folders past 5000 names
// dropped largest first (.env files kept); then one script that reads the
// names NUL-framed from its stdin (never from its text) and answers "F name",
// "L", "H sha256 size" and "K key" lines, a .env file's variable names read
// by the same rules on both sides and no value ever sent. Names with a line
// break, files without a digest and a name that is not a plain relative path
// count as unverified, and the answer is "onlyLocal"; the rest is compared
// with the project folder here by the SHA-256's first eight bytes, unchanged
// files since the baseline and promote-ignored ones left out. A run that
// fails makes the answer "onlyLocal" with `couldNotVerify`. One agent's look
// at a host clone (probe and gather) in a project's assessment keeps to the
// project's deadline (`close_limits.deadline`, 60 s), each run at least a
// second; one agent's own review has no deadline.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plugin/agents/close_assessment.h"
#include "plugin/kernel/app_state.h"
#include "plugin/remote_seed/remote_clone_side.h"
#include "plugin/remote_seed/git_state.h"

namespace quorrin::agents {

using remote_seed::CloneGitState;

// The case of a host clone's git state (first match wins).
CloseAssessmentOutcome close_case_of(const CloneGitState& s);

struct CloseProbeResult {
  std::vector<std::string> nested;
  CloseAssessmentOutcome outcome;
  bool could_not_verify = false;
  // The folder is no repository: its files alone say whether it holds work.
  bool no_repository = false;
};

// The probe of a clone on this PC against the project folder it came from
// (none for an orphan: an empty path), the files `patterns` match left out
// of the no-work test. In place, none, or a folder already gone: nothing to
// lose. A deadline already passed fails closed without running anything.
CloseProbeResult close_assessment_probe_local(const std::optional<std::filesystem::path>& clone, bool in_place,
                                              const std::filesystem::path& project,
                                              const std::vector<std::string>& patterns,
                                              std::optional<std::chrono::steady_clock::time_point> deadline);

// The full record for one agent of the document, or the lookup's error.
std::expected<CloseAssessment, std::string> agent_close_assessment_build(
    AppState& st, std::string_view project_id, std::string_view agent_id,
    std::optional<std::chrono::steady_clock::time_point> deadline);

// The same questions asked of a clone on a host by one script
// (`remote_seed::clone_git_state_probe`), bounded by half an hour, or
// less by the deadline, against the host's base when the clone is
// "<root>/clones/<project>/<agent>"; no answer fails closed. `host` names
// the host in the log; `kThisPcHost` is this PC's distribution, whose lines
// are this PC's ("close_assessment: this-pc case= no_unique_work=").
inline constexpr std::string_view kThisPcHost = "thispc";
CloseProbeResult close_assessment_probe_remote(const transport::HostTransport& t, std::string_view host,
                                               const std::optional<std::string>& root,
                                               const std::filesystem::path& clone,
                                               std::optional<std::chrono::steady_clock::time_point> deadline);
inline CloseProbeResult close_assessment_probe_remote(const transport::HostTarget& target,
                                                      const std::filesystem::path& clone,
                                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  return close_assessment_probe_remote(target.ssh, target.host_id, target.remote_base_root, clone, deadline);
}

// Whether a clone of this PC lives in the distribution's
// "<root>/clones/<project>/<agent>": its root then.
std::optional<std::string> this_pc_distro_clone_root(const std::filesystem::path& clone);

// Whether a promote-ignore pattern keeps `rel` out of the files a close
// reports: "dir/" a folder and what is in it, "*x" and "x*" the final name,
// "a/b" the whole path, any other name one component of it.
bool promote_ignore_match(std::string_view rel, const std::vector<std::string>& patterns);

struct CloseGather {
  std::vector<LocalFile> local_files;
  std::vector<SkippedDir> skipped_dirs;
  bool unverified = false;
};
// The files of a host clone's snapshot that the project folder on this PC
// lacks or holds in another version; files unchanged since the baseline
// and those the patterns ignore are left out. A name from the host that is
// not a plain relative path is not looked up here: it counts as unverified.
CloseGather close_remote_compare(const remote_seed::RemoteCloneSide& side, const std::filesystem::path& project,
                                 const vuvudazid::BaselineFingerprint& baseline,
                                 const std::vector<std::string>& patterns);
// The same for a clone on this machine, read directly: its untracked and
// ignored files; one that cannot be read, or a listing that could not be
// made in full, counts as unverified.
CloseGather close_local_compare(const std::filesystem::path& clone, const std::filesystem::path& project,
                                const vuvudazid::BaselineFingerprint& baseline,
                                const std::vector<std::string>& patterns);
// The gather of a clone on an SSH host (within `deadline` when one is
// given), then the comparison; a run that fails is logged with the host and
// answered as its error.
std::expected<CloseGather, std::string> close_remote_local_files(
    const transport::HostTarget& target, const std::filesystem::path& clone, const std::filesystem::path& project,
    const vuvudazid::BaselineFingerprint& baseline, const std::vector<std::string>& patterns,
    std::optional<std::chrono::steady_clock::time_point> deadline);

struct ProjectCloseResult {
  std::string agent_id, label;
  CloseAssessment assessment;
  bool could_not_verify = false;
};
constexpr auto json_record(std::type_identity<ProjectCloseResult>) {
  return json::record<ProjectCloseResult>(
      "project close entry", json::field("agentId", &ProjectCloseResult::agent_id),
      json::field("label", &ProjectCloseResult::label), json::field("assessment", &ProjectCloseResult::assessment),
      json::field("couldNotVerify", &ProjectCloseResult::could_not_verify));
}
// Every agent of the project assessed on worker threads within the state's
// close limits, one entry per agent in the project's order; an agent whose
// assessment could not start, threw or missed its deadline fails closed.
// A lookup failure sets `error` and gives none.
std::vector<ProjectCloseResult> project_close_assessment_run(AppState& st, std::string_view project_id,
                                                             std::string* error);

class Dispatcher;
void close_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
