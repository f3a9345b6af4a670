// Which Claude Code session a chat spawn continues: the stored one while
// its host still lists its transcript, else the newest transcript of the
// working folder that no other agent holds and that is not older than the
// agent, else a fresh one; and when the host cannot be asked and nothing is
// stored, no guess at all for an agent that has been used.
//
// The spawn's session choice for Claude Code on this PC (`session_choice`):
// the distribution is asked over its transport which transcripts the working
// folder has (`$HOME/.claude/projects/<the folder, every character but
// letters and digits as "-", or the older name with only white space, "." and
// "/" so>/*.jsonl`, entrypoints `cli`, `sdk-cli` or none). The stored session
// is resumed while listed (or on trust when the distribution cannot be
// asked); else the newest transcript no other agent stores and not older than
// the agent (`gui.session_recovered`), else a fresh one, with
// `gui.resume_unresolvable` when a stored id was dropped. An agent that was
// used (`lastActiveAt`, a stored session or a history) whose distribution
// cannot be asked and that stores nothing is refused `resumeUnverified`
// rather than started fresh. A bare agent's choice is read on this machine
// from the user's transcripts folder, where its bare folder's `projects` link
// leads (`chat_session_pick_bare`): the stored session while its transcript
// is there, else ("gui.resume_unresolvable ... bare=true action=fresh") the
// newest free transcript of the folder under either name
// ("gui.session_recovered ... source=transcript"), else fresh
// ("gui.session_fresh" for a borrowed terminal agent); a roster that cannot
// be read counts as unavailable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugin/agent_place/chat_host.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents::chat {

struct TranscriptEntry {
  std::string session_id;
  int64_t modified = 0;  // whole seconds since the epoch
  std::string entrypoint;
};

struct SessionResume {
  std::string id;
};
struct SessionFresh {};
struct SessionUnavailable {
  std::string reason;  // hostUnreachable, malformed, sshFailed, listingFailed, rosterUnreadable
};
using SessionPick = std::variant<SessionResume, SessionFresh, SessionUnavailable>;

// The session ids every other agent holds; none while the document's mutex
// is poisoned.
std::optional<std::set<std::string>> session_roster_read(AppState& st, std::string_view agent_id);
// The first entry (the listing is newest first) not in the roster and not
// written before the agent was made.
std::optional<std::string> transcript_pick(const std::vector<TranscriptEntry>& listing,
                                           const std::set<std::string>& roster, int64_t created_at);

// What the host lists for a working folder: its candidates newest first
// (entrypoints "cli", "sdk-cli" or none).
struct HostTranscripts {
  std::vector<TranscriptEntry> entries;
};
// The listing script, and its output read back ("malformed" for lines it
// does not know).
std::string host_transcripts_script(std::string_view folder);
std::expected<HostTranscripts, std::string> host_transcripts_parse(std::string_view out);

// The choice over the host's transport for the working folder.
SessionPick chat_session_resolve(AppState& st, const ChatAgentContext& ctx, const transport::HostTransport& t,
                                std::string_view folder);

// The newest free transcript of `folder` under the transcripts folder
// `projects` of this machine (both names the CLI has used for it), not
// older than the agent; none when there is none, "rosterUnreadable" while
// the document cannot be read. The stored session plays no part here.
std::expected<std::optional<std::string>, std::string> session_pick_local(AppState& st, std::string_view agent_id,
                                                                         int64_t created_at, std::string_view folder,
                                                                         const std::filesystem::path& projects);

// The choice of a bare agent of this PC from the transcripts folder its
// harness writes to (`projects`): the stored session while its transcript
// is there, else the newest free one of the working folder, else fresh.
SessionPick chat_session_pick_bare(AppState& st, const ChatAgentContext& ctx, const std::filesystem::path& projects,
                                  std::string_view folder, bool borrowed);

// Whether the agent shows earlier activity: a session would be lost by
// starting fresh.
bool agent_has_history(const vz::Agent& a);

}  // namespace quorrin::agents::chat
