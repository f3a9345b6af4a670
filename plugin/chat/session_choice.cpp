/*
 * Decides which session a chat takes up: the one the agent has stored, another found among the
 * working folder's transcripts, a fresh one, or an "unavailable" answer with a reason word. For a
 * host, a shell script lists the transcripts and its output is parsed; for a local folder the
 * directories are read directly. Both listings end up newest first, which the shared pick relies
 * on. The pick also needs the session ids held by other agents, copied out under the document
 * mutex so that no listing runs while it is locked.
 */
#include "plugin/chat/session_choice.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "engine/harness/claude/history/hydrate.h"
#include "engine/harness/claude/history/reopen.h"

#include <algorithm>
#include <charconv>

#include "kit/log.h"
#include "plugin/agents/scans.h"
#include "plugin/transport/exec.h"

namespace quorrin::agents::chat {

namespace {

// Two spellings of an unreachable host give one word, and any error text not known here becomes
// "listingFailed", so raw transport text never reaches the caller's answer.
std::string listing_reason_word(std::string_view err) {
  if (err == "hostUnreachable" || err == "host is unreachable over SSH") return "hostUnreachable";
  if (err == "malformed") return "malformed";
  if (err == "sshFailed") return "sshFailed";
  return "listingFailed";
}

}  // namespace

// None means the document is poisoned and nobody can tell which sessions are taken; an empty set
// means that none are. Callers must keep the two apart, or they could hand out another agent's
// session. The set is a copy, so changes made after the return are not seen.
std::optional<std::set<std::string>> session_roster_read(AppState& st, std::string_view agent_id) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return std::nullopt;
  auto ids = other_agents_session_ids(cell.doc.projects, agent_id);
  return std::set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

// Takes the first entry that passes, which is the newest only because the listing comes sorted.
// With created_at 100 and entries C at 130, B at 120 and A at 90, where C is in the roster, the
// answer is B; were B taken too, A is older than the agent and the answer is none.
std::optional<std::string> transcript_pick(const std::vector<TranscriptEntry>& listing,
                                           const std::set<std::string>& roster, int64_t created_at) {
  for (const auto& e : listing) {
    // A time equal to created_at still counts. A negative time is refused even if created_at is
    // negative as well.
    if (e.modified < 0 || e.modified < created_at) continue;
    if (roster.contains(e.session_id)) continue;
    return e.session_id;
  }
  return std::nullopt;
}

std::string host_transcripts_script(std::string_view folder) {
  // The CLI keeps a folder's sessions under its path with every character
  // but letters and digits turned into "-"; older ones turned only white
  // space, "." and "/". Both names are looked in.
  const std::string qf = transport::transport_shell_quote(folder);
  // A missing projects folder ends the script with success and no output, which parses as an empty
  // listing and not as a failure. For "/home/u/my_app.x" the two names are "-home-u-my-app-x" and
  // "-home-u-my_app-x"; when both come out equal, the folder is listed once.
  std::string s = "set -u\n"
                  "root=\"$HOME/.claude/projects\"\n"
                  "[ -d \"$root\" ] || exit 0\n"
                  "enc=$(printf '%s' " + qf + " | LC_ALL=C sed 's/[^A-Za-z0-9]/-/g')\n"
                  "old=$(printf '%s' " + qf + " | LC_ALL=C sed 's/[[:space:]./]/-/g')\n"
                  "dirs=\"$root/$enc\"; [ \"$old\" = \"$enc\" ] || dirs=\"$dirs\n$root/$old\"\n";
  // The -f test also drops the unexpanded pattern left when a folder has no match. A file that
  // vanishes before stat is passed over. Only the last 8192 bytes are searched and the last
  // entrypoint there wins; if there is none, the field stays empty but its tab is still printed,
  // as the parser needs it.
  s += "printf '%s\\n' \"$dirs\" | while IFS= read -r dir; do for f in \"$dir\"/*.jsonl; do\n"
       "  [ -f \"$f\" ] || continue\n"
       "  m=$(stat -c %Y \"$f\") || continue\n"
       "  e=$(tail -c 8192 \"$f\" | grep -ao '\"entrypoint\":\"[^\"]*\"' | tail -n 1 | sed 's/^\"entrypoint\":\"//; s/\"$//')\n"
       "  b=${f##*/}\n"
       "  printf 'T\\t%s\\t%s\\t%s\\n' \"${b%.jsonl}\" \"$m\" \"$e\"\n"
       "done; done\n";
  return s;
}

// One malformed line fails the whole listing, so a pick is never made from part of it. Empty
// output is a valid, empty listing.
std::expected<HostTranscripts, std::string> host_transcripts_parse(std::string_view out) {
  HostTranscripts h;
  std::set<std::string> seen;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!line.starts_with("T\t")) return std::unexpected(std::string("malformed"));
    line.remove_prefix(2);
    size_t a = line.find('\t');
    // A missing first tab carries over into b, so the one test below covers both tabs.
    size_t b = a == std::string_view::npos ? a : line.find('\t', a + 1);
    if (b == std::string_view::npos) return std::unexpected(std::string("malformed"));
    TranscriptEntry e;
    e.session_id = std::string(line.substr(0, a));
    std::string_view m = line.substr(a + 1, b - a - 1);
    if (std::from_chars(m.data(), m.data() + m.size(), e.modified).ec != std::errc())
      return std::unexpected(std::string("malformed"));
    e.entrypoint = std::string(line.substr(b + 1));
    if (!e.entrypoint.empty() && e.entrypoint != "cli" && e.entrypoint != "sdk-cli") continue;
    // The same id may lie under both folder names; the first one printed is kept, even if the
    // other is newer. As the entrypoint test comes before this, a copy dropped there does not
    // claim the id.
    if (!seen.insert(e.session_id).second) continue;
    h.entries.push_back(std::move(e));
  }
  // Newest first, equal times in the host's order (std::stable_sort's
  // buffer is deprecated in the library clang builds against).
  std::vector<size_t> order(h.entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    if (h.entries[x].modified != h.entries[y].modified) return h.entries[x].modified > h.entries[y].modified;
    return x < y;
  });
  std::vector<TranscriptEntry> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(h.entries[i]));
  h.entries = std::move(sorted);
  return h;
}

SessionPick chat_session_resolve(AppState& st, const ChatAgentContext& ctx, const transport::HostTransport& t,
                                std::string_view folder) {
  const vz::Agent& a = ctx.agent;
  const std::optional<std::string> stored = a.claude_session_id;
  // Failure here is not acted on yet: the roster matters only once the stored session turns out
  // not to be listed.
  auto roster = session_roster_read(st, a.id);
  auto out = transport::transport_run_script(t, host_transcripts_script(folder), 20);
  std::expected<HostTranscripts, std::string> listed =
      out ? host_transcripts_parse(*out) : std::expected<HostTranscripts, std::string>(std::unexpected(out.error()));
  if (!listed) {
    kit::warn("gui.remote_transcripts_unavailable").kv("agent", a.id).kv("reason", listed.error());
    // Without a listing nothing speaks against the stored session, so it is resumed unchecked.
    // With none stored, the answer is unavailable and not fresh, since earlier sessions may exist.
    if (stored) return SessionResume{*stored};
    return SessionUnavailable{listing_reason_word(listed.error())};
  }
  // The stored session is resumed while the working folder's listing holds it.
  if (stored && std::any_of(listed->entries.begin(), listed->entries.end(),
                            [&](const TranscriptEntry& e) { return e.session_id == *stored; }))
    return SessionResume{*stored};
  SessionPick pick;
  if (!roster) {
    pick = SessionUnavailable{"rosterUnreadable"};
  } else if (auto id = transcript_pick(listed->entries, *roster, a.created_at)) {
    kit::info("gui.session_recovered").kv("agent", a.id).kv("source", "remote-transcript");
    pick = SessionResume{*id};
  } else {
    kit::info("gui.session_fresh").kv("agent", a.id);
    pick = SessionFresh{};
  }
  // Reached only when the listing lacks the stored session, which includes one whose last
  // entrypoint is another client's. It is logged whatever was picked.
  if (stored) kit::warn("gui.resume_unresolvable").kv("agent", a.id).kv("remote", true).kv("action", "rescan");
  return pick;
}

namespace {

// The folder's transcripts under both names the CLI has used for it
// (every character but letters and digits as "-", and the older one),
// newest first; those another client wrote are not candidates.
std::vector<TranscriptEntry> bare_transcripts_list(const std::filesystem::path& projects, std::string_view folder) {
  // Works byte by byte, as sed does under LC_ALL=C, so a two-byte UTF-8 letter becomes two dashes.
  std::string alnum(folder);
  for (char& c : alnum)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  std::vector<TranscriptEntry> out;
  std::set<std::string> seen;
  for (const std::string& name : {alnum, history::project_dir_name(std::filesystem::path(folder))}) {
    std::error_code ec;
    // A folder that is missing or cannot be opened counts as empty; an error midway keeps what was
    // gathered so far.
    for (std::filesystem::directory_iterator it(projects / name, ec), end; !ec && it != end; it.increment(ec)) {
      const std::filesystem::path& f = it->path();
      if (f.extension() != ".jsonl") continue;
      std::string id = f.stem().string();
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }))
        continue;
      struct stat st{};
      // lstat does not follow links, so a symlinked transcript is left out. The insert comes last,
      // so only a regular file claims an id.
      if (::lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !seen.insert(id).second) continue;
      auto entry = history::transcript_entrypoint(f);
      if (entry && *entry != "cli" && *entry != "sdk-cli") continue;
      out.push_back(TranscriptEntry{id, static_cast<int64_t>(st.st_mtim.tv_sec), entry.value_or("")});
    }
  }
  // Newest first, equal times in listing order (no std::stable_sort, as above).
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    return out[x].modified != out[y].modified ? out[x].modified > out[y].modified : x < y;
  });
  std::vector<TranscriptEntry> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

}  // namespace

// The error means the roster could not be read; a value holding none means no transcript
// qualifies.
std::expected<std::optional<std::string>, std::string> session_pick_local(AppState& st, std::string_view agent_id,
                                                                         int64_t created_at, std::string_view folder,
                                                                         const std::filesystem::path& projects) {
  auto roster = session_roster_read(st, agent_id);
  if (!roster) return std::unexpected(std::string("rosterUnreadable"));
  return transcript_pick(bare_transcripts_list(projects, folder), *roster, created_at);
}

SessionPick chat_session_pick_bare(AppState& st, const ChatAgentContext& ctx, const std::filesystem::path& projects,
                                  std::string_view folder, bool borrowed) {
  const vz::Agent& a = ctx.agent;
  if (a.claude_session_id && history::find_transcript_for_session(projects, folder, *a.claude_session_id))
    return SessionResume{*a.claude_session_id};
  // Losing the stored transcript does not settle the answer: the search below may still recover
  // another session.
  if (a.claude_session_id)
    kit::warn("gui.resume_unresolvable").kv("agent", a.id).kv("bare", a.bare).kv("action", "fresh");
  auto picked = session_pick_local(st, a.id, a.created_at, folder, projects);
  if (!picked) return SessionUnavailable{picked.error()};
  if (*picked) {
    kit::info("gui.session_recovered").kv("agent", a.id).kv("source", "transcript");
    return SessionResume{**picked};
  }
  if (borrowed) kit::info("gui.session_fresh").kv("agent", a.id);
  return SessionFresh{};
}

bool agent_has_history(const vz::Agent& a) {
  return a.last_active_at.has_value() || a.claude_session_id.has_value() || !a.session_history.empty();
}

}  // namespace quorrin::agents::chat
