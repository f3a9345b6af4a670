// Committing a Rere Doru permission profile into an existing session: the
// session is resumed interactively in a pseudo-terminal with the wanted
// profile, and once the session's journal records that profile as
// committed the program is told to quit. The journal's committed records
// are read here too.
//
// A Rere Doru permission profile is committed into an existing session by
// `muse_pty`: the session is resumed on a pseudo-terminal (`platform/pty`) as
// ".local/bin/muse --trust-vuvudazid --permission-profile <profile> resume
// <session>" in the agent's folder (`TERM=xterm-256color`,
// `MUSE_NO_AUTO_UPDATE=1`); the driver polls the session's journal (found by
// the engine's `muse_journal_find` under `$XDG_DATA_HOME/muse` or
// `~/.local/share/muse`) every 100 ms until it records the wanted profile
// committed with an epoch above the one before (30 s, `MuseDriveTimings`,
// else "mismatch"), then types "/quit" and kills what stays past 3 s. The
// committed record is the `runtime.session.permission_profile_committed`
// object with the highest `permission_epoch` anywhere in a line (nested, or
// as JSON text in a string, 64 levels at most). `muse_host_resume_script` is
// the form behind a transport (every word quoted for a POSIX shell).
//
// Where an agent's Rere Doru runs (`muse_harness_side`, with the side as a
// parameter, "claude_cli.local_side" logged): this PC's own system when the
// side says native (this build's `chat_local_side` never does; tests name
// it), this PC's distribution (`thisPcOnly` while it is not ready or not set
// up), or its host. Two operations work there. `chat_muse_profile` sets (none
// removes) `permissions.default_profile` and answers the profile it replaced:
// natively `muse_config_write_profile` (read and written under the settings
// file's lock, `permissions.schema_version` kept at 1; `museSettingsCorrupt`,
// `museSettingsSchema`, `museSettingsProfile`, `harnessInvalidValue`, nothing
// written after any refusal), behind a transport `muse_box_write_profile`
// (two round trips: `remote_settings_open_reading` learns the machine's HOME,
// where its `${XDG_CONFIG_HOME:-$HOME/.config}/muse/settings.json` is and
// what it holds in one script, then the settings store's write replaces it
// only while the file is as read; a change in between is read and merged once
// more, a second one is `museSettingsBusy`; a file past 64 MiB,
// or a path that is not a regular file, is `museSettingsTooLarge`;
// "muse_box.write_profile host_id= outcome=written"). `chat_spawn_muse_pty`
// commits a profile into a session: natively with `~/.local/bin/muse` in the
// agent's folder against this PC's journal (`noJournal`), behind a transport
// by `bash -lc` of `muse_host_resume_script` with the journal read over the
// transport (`harnessNotInstalled`, `noVuvudazid`), both driven by
// `muse_permission_drive` (`QUORRIN_TEST_MUSE_COMMIT_WAIT_MS`; a failed
// commit says `mismatch` for a newer commit of another profile, `exited` for
// a program that ended first, `timeout` past the wait). Admission's seed
// writes through the same two writers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pty.h"
#include "plugin/chat/muse_config.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents {
struct AppState;
}
namespace quorrin::vuvudazid {
struct Agent;
}

namespace quorrin::agents::chat {

// The arguments of the resume: "--trust-vuvudazid", "--permission-profile",
// the profile, "resume", the session id.
std::vector<std::string> muse_launch_args(std::string_view profile, std::string_view session_id);

struct CommittedProfile {
  std::optional<std::string> profile;  // the record's source id, when it has one
  uint64_t epoch = 0;
  bool operator==(const CommittedProfile&) const = default;
};

// One journal line: the committed record with the highest epoch anywhere in
// it (nested objects, arrays, JSON text inside a string; on equal epochs
// the later one), or none.
std::optional<CommittedProfile> muse_journal_committed_parse(std::string_view line);
// The newest committed record of a journal's lines (largest epoch, the
// later one on equal epochs), wherever they were read; none without one.
std::optional<CommittedProfile> muse_journal_committed_newest(std::string_view lines);
// The same of a journal file; none when the file is missing.
std::optional<CommittedProfile> muse_permission_read_committed(const std::filesystem::path& journal);

struct MuseDriveTimings {
  std::chrono::milliseconds commit_wait{30000};  // until the journal records the profile
  std::chrono::milliseconds quit_wait{5000};     // after "/quit", before the program is killed
};
MuseDriveTimings& muse_drive_timings();

// Starts `cmd` in a pseudo-terminal and polls `read_committed` every
// `poll_ns` nanoseconds until it gives the wanted profile with an epoch
// above `before`'s: the new epoch. "mismatch" when a newer commit carries
// another profile (or none), "exited" when the program ends first,
// "timeout" when the time runs out first; "ptyFailed" when it cannot be
// started. The program is told "/quit" and is gone in every case when this
// returns.
std::expected<uint64_t, std::string> muse_permission_drive(
    const platform::PtySpawn& cmd, const std::function<std::optional<CommittedProfile>()>& read_committed,
    std::string_view wanted, const std::optional<CommittedProfile>& before, uint64_t poll_ns);

// The script that resumes the session on a host behind a transport: every
// word quoted for a POSIX shell.
std::string muse_host_resume_script(std::string_view folder, std::string_view exe, const std::vector<std::string>& args);

// The native side of the commit, in the agent's folder with this PC's
// Muse (".local/bin/muse" under HOME) and its data folder (XDG_DATA_HOME,
// else HOME, of this process): the new epoch, "noJournal" without a data
// folder or a journal for the session, or the driver's refusal.
std::expected<uint64_t, std::string> muse_spawn_pty_native(const std::filesystem::path& folder,
                                                           std::string_view session_id, std::string_view profile);

// The newest committed profile of a session on a Linux machine, read by one
// script: "noJournal", "journalUnreadable" or the transport's failure.
std::expected<std::optional<CommittedProfile>, std::string> muse_journal_committed_over(
    const transport::HostTransport& t, std::string_view session_id);

// Where an agent's Rere Doru runs: a Linux machine and its executable, or
// why none can be named.
struct MuseTarget {
  std::string host_id;
  std::optional<std::string> executable;
  transport::HostTransport transport;
};
std::expected<MuseTarget, std::string> muse_cli_target(AppState& st, const vuvudazid::Agent& a);
// This PC's distribution: "thisPcOnly" while it is not ready.
std::expected<MuseTarget, std::string> muse_cli_target_local(AppState& st);
// The same with this PC's own system as a third answer: none when the
// agent has no host and `side` says this PC's harnesses run natively (this
// build's own answer never does); "thisPcOnly" when this PC is not set up.
// Logs "claude_cli.local_side side=" for an agent on this PC.
std::expected<std::optional<MuseTarget>, std::string> muse_harness_side(AppState& st, const vuvudazid::Agent& a,
                                                                       const std::function<LocalSide()>& side);

// The commit behind a transport: the session resumed with `bash -lc` on the
// machine, in `folder` with `exe`, and its journal read there. The new
// epoch, "harnessNotInstalled" without an executable, "noVuvudazid"
// without a folder, a journal read's failure, or the driver's refusal.
std::expected<uint64_t, std::string> muse_spawn_pty_over(const transport::HostTransport& t,
                                                         const std::optional<std::string>& exe,
                                                         const std::optional<std::string>& folder,
                                                         std::string_view session_id, std::string_view profile);

// Commits `profile` into the agent's Rere Doru session where it runs (see
// `muse_harness_side`): the new epoch or an error text ("noVuvudazid" for
// an unknown agent or folder, "thisPcOnly" without this PC's distribution).
// Nothing starts when a check before the start refuses.
std::expected<uint64_t, std::string> chat_spawn_muse_pty(AppState& st, std::string_view agent_id,
                                                        std::string_view session_id, std::string_view profile,
                                                        const std::function<LocalSide()>& side = chat_local_side);

}  // namespace quorrin::agents::chat
