// Committing a Rere Doru permission profile into an existing session: the
// session is resumed interactively in a pseudo-terminal with the wanted
// profile, and once the session's journal records that profile as
// committed the program is told to quit. The journal's committed records
// are read here too.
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
// The newest committed record of a journal file (largest epoch); none when
// the file or such a record is missing.
std::optional<CommittedProfile> muse_permission_read_committed(const std::filesystem::path& journal);

struct MuseDriveTimings {
  std::chrono::milliseconds commit_wait{30000};  // until the journal records the profile
  std::chrono::milliseconds quit_wait{3000};     // after "/quit", before the program is killed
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
std::expected<MuseTarget, std::string> muse_cli_target_local();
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
