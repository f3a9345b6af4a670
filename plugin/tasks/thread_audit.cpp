/*
 * Builds one shell script per host, reads its tab-separated output back into transcript lists, and
 * turns these and the local transcripts into one row per agent. audit_threads_run drives the
 * whole: audit_threads_rows probes the hosts, then judges the agents, and thread_audit_json lays
 * the rows out for the file. Script and reader must agree on field order and on the key, the agent
 * id that ties a host's line to its agent. The JSON totals and the log line both count by
 * comparing bucket words. Failing to look is kept apart from finding nothing.
 */
#include "plugin/tasks/thread_audit.h"

#include <cctype>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>

#include "base/fs/fs.h"
#include "base/time/clock.h"
#include "engine/fleet/text.h"
#include "engine/harness/claude/history/hydrate.h"
#include "engine/harness/claude/history/reopen.h"
#include "kit/dirs.h"
#include "kit/env.h"
#include "kit/log.h"
#include "platform/folders.h"
#include "plugin/kernel/app_state.h"
#include "plugin/agents/scans.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/remote_paths.h"

namespace quorrin::agents {

namespace stdfs = std::filesystem;
namespace vz = vuvudazid;

namespace {

constexpr uint64_t kProbeTimeoutSecs = 600;

// Used on file stems a host reports. Plain ASCII ranges keep the test independent of the locale; a
// stem with a dot or a space fails, and so does an empty one.
bool session_id_ok(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Whole seconds whose time point can be represented.
std::optional<int64_t> epoch_secs(std::string_view s) {
  auto v = fleet::unsigned_decimal(s, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// Stable, so transcripts with the same second keep the order in which the host printed them.
void sort_newest_first(std::vector<SessionFile>& v) {
  std::stable_sort(v.begin(), v.end(), [](const SessionFile& a, const SessionFile& b) { return a.modified_secs > b.modified_secs; });
}

// Both pointers are to string literals; the row copies them into its own strings.
struct Verdict {
  const char* bucket;
  const char* reason;
};

// Gives the log a short word instead of a message. The value is compared with errno numbers, so
// the code must come from a system call's error.
std::string io_kind(std::error_code ec) {
  switch (ec.value()) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOSPC:
    case EDQUOT: return "StorageFull";
    case EEXIST: return "AlreadyExists";
    case EROFS: return "ReadOnlyFilesystem";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    default: return "Other";
  }
}

// A clock set before 1970 gives 0 rather than a negative time.
int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Serializing through the library adds the quotes and escapes, so a project name or label holding
// a quote or a line break still gives valid JSON.
std::string json_text(std::string_view s) { return boost::json::serialize(boost::json::value(boost::json::string(s))); }

}  // namespace

std::string hydrate_project_dir_name(std::string_view path) { return history::project_dir_name(stdfs::path(std::string(path))); }

// Each entry adds one block that prints a line per transcript: key, file stem, modification time,
// entry point, parted by tabs. A folder that does not exist prints nothing.
std::string audit_host_probe_script(const std::vector<ProbeEntry>& entries) {
  std::string s;
  for (const auto& e : entries) {
    // The CLI names a folder's sessions by its path with every byte but
    // letters and digits turned into "-"; older ones turned only white
    // space, "." and "/". Both names are looked in.
    const std::string older = hydrate_project_dir_name(e.clone_path);
    // For "/srv/my_app.v2" the older name is "-srv-my_app-v2" and the current one
    // "-srv-my-app-v2". Going byte by byte, a two-byte UTF-8 letter becomes two dashes in the C
    // locale.
    std::string current = e.clone_path;
    for (char& c : current)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    s += "agent=" + transport::transport_shell_quote(e.key) + "\n";
    s += "for dir in \"$HOME/.claude/projects/\"" + transport::transport_shell_quote(older);
    // When both names are equal the folder is listed once. $HOME stays in double quotes so that
    // the host's shell expands it, while the folder name is quoted apart from it.
    if (current != older) s += " \"$HOME/.claude/projects/\"" + transport::transport_shell_quote(current);
    s += "; do\n";
    // Only the last 8192 bytes of a transcript are searched, and the last entry point there wins.
    // Cutting "entrypoint":"cli" at its quotes makes cli the fourth piece. With no match the field
    // is empty, which the reader accepts.
    s += "if [ -d \"$dir\" ]; then\n"
         "find \"$dir\" -maxdepth 1 -name '*.jsonl' -print | while IFS= read -r f; do\n"
         "b=$(basename -- \"$f\")\n"
         "stem=${b%.jsonl}\n"
         "mtime=$(stat -c %Y -- \"$f\")\n"
         "entrypoint=$(tail -c 8192 -- \"$f\" | grep -o '\"entrypoint\"[[:space:]]*:[[:space:]]*\"[^\"]*\"' | tail -n 1 | cut "
         "-d'\"' -f4)\n"
         "printf '%s\\t%s\\t%s\\t%s\\n' \"$agent\" \"$stem\" \"$mtime\" \"$entrypoint\"\n"
         "done\n"
         "fi\n"
         "done\n";
  }
  return s;
}

HostTranscripts audit_host_probe_read(std::string_view out) {
  HostTranscripts res;
  // Key and session pairs already taken; a session may turn up under both folder names, and the
  // first line read is the one kept.
  std::set<std::pair<std::string, std::string>> seen;
  size_t start = 0;
  while (start < out.size()) {
    size_t lf = out.find('\n', start);
    std::string_view line = out.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? out.size() : lf + 1;
    // A carriage return is dropped only before a line feed; a last line without a line feed is
    // still read, as it stands.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string_view f[4];
    size_t n = 0;
    std::string_view rest = line;
    // Splits at the first three tabs only. Further tabs stay in the fourth field, which then
    // matches no known entry point, so the line is dropped.
    while (n < 3) {
      size_t tab = rest.find('\t');
      if (tab == std::string_view::npos) break;
      f[n++] = rest.substr(0, tab);
      rest.remove_prefix(tab + 1);
    }
    if (n < 3) continue;
    f[3] = rest;
    if (!session_id_ok(f[1])) continue;
    auto secs = epoch_secs(f[2]);
    if (!secs) continue;
    // An empty entry point passes, since the end of a transcript need not name one.
    if (!f[3].empty() && f[3] != "cli" && f[3] != "sdk-cli") continue;
    // Comes after the other checks, so a dropped line does not block a later good one for the same
    // session.
    if (!seen.emplace(std::string(f[0]), std::string(f[1])).second) continue;
    // The key is created only here, so a key in the result has at least one transcript.
    res[std::string(f[0])].push_back(SessionFile{std::string(f[1]), {}, *secs});
  }
  for (auto& [key, list] : res) sort_newest_first(list);
  return res;
}

std::expected<HostTranscripts, std::string> audit_host_probe(const transport::HostTransport& target,
                                                             const std::vector<ProbeEntry>& entries) {
  return audit_host_probe_within(target, entries, kProbeTimeoutSecs);
}

std::expected<HostTranscripts, std::string> audit_host_probe_within(const transport::HostTransport& target,
                                                                    const std::vector<ProbeEntry>& entries,
                                                                    uint64_t timeout_secs) {
  auto out = transport::transport_run_script(target, audit_host_probe_script(entries), timeout_secs);
  // Compares the transport's exact error text; if that wording changes, an unreachable host is
  // reported as "malformed".
  if (!out) return std::unexpected(std::string(out.error() == "host is unreachable over SSH" ? "hostUnreachable" : "malformed"));
  return audit_host_probe_read(*out);
}

std::vector<ThreadAuditRow> audit_threads_rows(const ThreadAuditContext& ctx, const vz::Vuvudazid& doc) {
  // Phase 1: every host with agents, probed once, one after another.
  std::map<std::string, std::expected<HostTranscripts, std::string>> hosts;
  for (const auto& h : doc.hosts) {
    if (!h.remote_base_root) continue;
    std::vector<ProbeEntry> entries;
    // The folder is put together from the host's root, "clones", the project id and the agent id.
    // The agent's own clone_path is not used for it, and later only tells whether a remote agent
    // has a clone.
    for (const auto& p : doc.projects)
      for (const auto& a : p.agents)
        if (a.host_id && *a.host_id == h.id)
          entries.push_back({a.id, transport::remote_path_join(transport::PathFlavour::Transport, *h.remote_base_root,
                                                               {"clones", p.id, a.id})
                                       .generic_string()});
    if (entries.empty()) continue;
    auto target = ctx.host_target ? ctx.host_target(h) : std::unexpected(std::string("no transport"));
    if (!target) {
      hosts.insert_or_assign(h.id, std::unexpected(std::string("hostUnreachable")));
      continue;
    }
    // A failed probe is stored too, and does not stop the hosts after it.
    hosts.insert_or_assign(h.id, ctx.host_probe(transport::HostTransport{target->ssh}, entries));
  }

  // Where this PC's agents keep their transcripts: where their harness runs
  // (`agents_home`), beside the app under HOME when none is given.
  std::optional<ThisPcHarnessHome> local_home = harness_home_beside_app(ctx.home);
  // Asked only when an agent of this PC's harnesses needs it: finding the
  // distribution's home may cost a run in it, which a start with no such
  // agent need not pay.
  bool local_agents = false;
  for (const auto& p : doc.projects)
    for (const auto& a : p.agents) local_agents = local_agents || (!a.host_id && !a.bare);
  if (ctx.agents_home && local_agents) {
    auto at = ctx.agents_home();
    // On an error the home beside the app is dropped as well: looking there would judge these
    // agents by the wrong folder. Without a home they end as "unreadable".
    if (at) local_home = std::move(*at);
    else local_home.reset();
  }
  std::optional<stdfs::path> local_root;
  if (local_home) local_root = local_home->claude_projects();
  // Dereferences local_home unchecked, so it may be called only when local_root is set, which
  // implies a home.
  auto harness_cwd = [&](const stdfs::path& folder) { return local_home->cwd_of(folder); };

  std::vector<ThreadAuditRow> rows;
  for (const auto& p : doc.projects) {
    for (const auto& a : p.agents) {
      // Sessions recorded for other agents. Agents working in place share the project's folder, so
      // without this one could be judged by another's transcript.
      const auto others = other_agents_session_ids(doc.projects, a.id);
      const std::set<std::string> claimed(others.begin(), others.end());
      const bool active = a.last_active_at.has_value();
      const bool remote = a.host_id.has_value();
      bool has_clone = false;
      // Unset means the transcripts could not be looked up; an empty list means they were, and
      // none was found. The verdicts below depend on that difference.
      std::optional<std::vector<SessionFile>> listing;
      bool stash = false;
      if (!remote) {
        std::optional<stdfs::path> root;
        if (a.bare) {
          if (ctx.bare_config_dir) root = *ctx.bare_config_dir / "projects";
        } else {
          root = local_root;
        }
        std::optional<stdfs::path> clone;
        if (a.in_place) clone = p.path;
        else if (a.clone_path) clone = *a.clone_path;
        has_clone = clone.has_value();
        if (root && clone) {
          // A bare agent's harness runs beside the app, on its own names.
          const std::string cwd = a.bare ? clone->string() : harness_cwd(*clone);
          std::vector<SessionFile> list;
          for (auto& t : history::list_attributable_transcripts(*root, cwd))
            list.push_back({t.session_id, t.path, static_cast<int64_t>(t.modified.tv_sec)});
          listing = std::move(list);
          // Looked up by id on its own, so the agent's recorded session counts whether or not it
          // appears in the list above.
          if (a.claude_session_id)
            stash = history::find_transcript_for_session(*root, cwd, *a.claude_session_id).has_value();
        }
      } else {
        has_clone = a.clone_path.has_value();
        if (auto it = hosts.find(*a.host_id); it != hosts.end() && it->second) {
          auto k = it->second->find(a.id);
          // A probed host has no key for an agent without transcripts, so a missing key is an
          // empty list and not a failure.
          listing = k == it->second->end() ? std::vector<SessionFile>{} : k->second;
          if (a.claude_session_id)
            stash = std::any_of(listing->begin(), listing->end(),
                                [&](const SessionFile& s) { return s.session_id == *a.claude_session_id; });
        }
      }
      // Stands when there is a clone, an empty list and no recorded activity. The order of the
      // tests matters: a missing clone is settled before the list is looked at, and the recorded
      // session wins over any other transcript.
      Verdict v{"neverUsed", "noTranscript"};
      if (!has_clone) {
        v = active ? Verdict{"atRisk", "noCloneButActive"} : Verdict{"neverUsed", "noClone"};
      } else if (!listing) {
        v = remote ? Verdict{"unknown", "hostUnreachable"} : Verdict{"unknown", "unreadable"};
      } else if (stash) {
        v = {"resumable", "stash"};
      } else if (std::any_of(listing->begin(), listing->end(), [&](const SessionFile& s) {
                   // Skips transcripts older than the agent, as a folder may hold earlier ones:
                   // with created_at 1000, one modified at 999 does not count and one at 1000
                   // does.
                   return !claimed.contains(s.session_id) && s.modified_secs >= 0 && s.modified_secs >= a.created_at;
                 })) {
        v = {"resumable", "transcript"};
      } else if (!listing->empty()) {
        // Transcripts exist, but each is claimed by another agent or too old; the reason tells
        // whether the agent had a recorded session that was not found.
        v = a.claude_session_id ? Verdict{"atRisk", "stashMissingOthersExist"} : Verdict{"atRisk", "noneAdoptable"};
      } else if (active) {
        v = {"atRisk", "activeButNoTranscript"};
      }
      rows.push_back({a.id, p.name, a.label, remote, v.bucket, v.reason});
    }
  }
  return rows;
}

std::string thread_audit_json(const ThreadAuditReport& r) {
  // The last slot takes any bucket not named above it, so the four counts always add up to the
  // total.
  uint64_t counts[4] = {0, 0, 0, 0};
  for (const auto& row : r.agents) {
    if (row.bucket == "resumable") ++counts[0];
    else if (row.bucket == "neverUsed") ++counts[1];
    else if (row.bucket == "atRisk") ++counts[2];
    else ++counts[3];
  }
  std::string s = "{\n";
  s += "  \"generatedAt\": " + std::to_string(r.generated_at) + ",\n";
  s += "  \"flavor\": " + json_text(r.flavor) + ",\n";
  s += "  \"totals\": {\n";
  s += "    \"total\": " + std::to_string(r.agents.size()) + ",\n";
  s += "    \"resumable\": " + std::to_string(counts[0]) + ",\n";
  s += "    \"neverUsed\": " + std::to_string(counts[1]) + ",\n";
  s += "    \"atRisk\": " + std::to_string(counts[2]) + ",\n";
  s += "    \"unknown\": " + std::to_string(counts[3]) + "\n";
  s += "  },\n";
  if (r.agents.empty()) {
    s += "  \"agents\": []\n}";
    return s;
  }
  s += "  \"agents\": [\n";
  for (size_t i = 0; i < r.agents.size(); ++i) {
    const auto& a = r.agents[i];
    s += "    {\n";
    s += "      \"agentId\": " + json_text(a.agent_id) + ",\n";
    s += "      \"projectName\": " + json_text(a.project_name) + ",\n";
    s += "      \"label\": " + json_text(a.label) + ",\n";
    s += std::string("      \"remote\": ") + (a.remote ? "true" : "false") + ",\n";
    s += "      \"bucket\": " + json_text(a.bucket) + ",\n";
    s += "      \"reason\": " + json_text(a.reason) + "\n";
    // A comma follows each agent but the last: with two agents, i = 0 writes "}," and i = 1 writes
    // "}".
    s += i + 1 < r.agents.size() ? "    },\n" : "    }\n";
  }
  s += "  ]\n}";
  return s;
}

void audit_threads_run(const ThreadAuditContext& ctx, const vz::Vuvudazid& doc) {
  const auto started = std::chrono::steady_clock::now();
  ThreadAuditReport report;
  report.agents = audit_threads_rows(ctx, doc);
  // Taken after the rows, so it is the time the probes ended, not when the audit began.
  report.generated_at = unix_now();
  report.flavor = ctx.flavor;
  const std::string text = thread_audit_json(report);
  auto dir = ctx.logs_dir ? ctx.logs_dir() : std::unexpected(std::string("none"));
  // Either failure returns before the summary, so "audit.threads" is logged only once the file is
  // written.
  if (!dir) {
    kit::warn("audit.threads_failed").kv("err", "logDirUnavailable");
    return;
  }
  if (auto w = fs::atomic_write(*dir / "thread-audit.json", text); !w) {
    kit::warn("audit.threads_failed").kv("err", io_kind(w.error()));
    return;
  }
  // Counts in the same order as thread_audit_json; a new bucket word has to be added in both
  // places.
  uint64_t counts[4] = {0, 0, 0, 0};
  for (const auto& row : report.agents)
    ++counts[row.bucket == "resumable" ? 0 : row.bucket == "neverUsed" ? 1 : row.bucket == "atRisk" ? 2 : 3];
  kit::info("audit.threads")
      .kv("total", static_cast<uint64_t>(report.agents.size()))
      .kv("resumable", counts[0])
      .kv("never_used", counts[1])
      .kv("at_risk", counts[2])
      .kv("unknown", counts[3])
      .kv("dur_ms", time::ms_since(started));
}

ThreadAuditContext thread_audit_context_of(AppState& st) {
  ThreadAuditContext ctx;
  // An unset HOME leaves the string empty; a null pointer must not be assigned to it.
  if (const char* h = std::getenv("HOME")) ctx.home = h;
  // A failure here is kept in the context instead of ending the audit: bare agents on this PC that
  // have a clone are then reported as "unreadable".
  if (!st.folders) ctx.bare_config_dir = std::unexpected(std::string("no app folders"));
  else if (auto agents = st.folders->private_dir("agents")) ctx.bare_config_dir = *agents / "bare-claude";
  else ctx.bare_config_dir = std::unexpected(agents.error().chain());
  // Runs when the audit asks for the folder, after the rows are made. Neither this callable nor
  // the host one captures st.
  ctx.logs_dir = []() -> std::expected<stdfs::path, std::string> {
    platform::RoamingPathResolver resolver{std::string(kit::kNightlyIdentifier)};
    auto d = kit::kit_create_logs_dir(resolver);
    if (!d) return std::unexpected(d.error().chain());
    return *d;
  };
  ctx.host_target = [](const vz::Host& h) { return transport::host_target_resolve(h); };
  ctx.flavor = std::string(kit::kFlavour);
  return ctx;
}

}  // namespace quorrin::agents
