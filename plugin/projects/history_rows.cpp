/*
 * Places a past session by its working folder, on this PC first against the project folders and
 * then against clone folder names, and turns it into a row; it also supplies the label, the
 * document edits and the log line of a reopen. Paths are matched by their text alone, two plain
 * ones as strings and others after lexical normalisation, so symbolic links are not followed and
 * the folders need not exist. Row building only reads the document, while the reopen edits change
 * the one they are handed. An empty optional from the path and row functions means the session
 * does not fit, not an error.
 */
#include "plugin/projects/history_rows.h"

#include <algorithm>

#include "base/text/space.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/projects/project_commands.h"
#include "plugin/harness/descriptor.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/records.h"
#include "plugin/vuvudazid/find.h"
#include "plugin/vuvudazid/record_ops.h"

namespace quorrin::agents {

namespace vz = quorrin::vuvudazid;
namespace stdfs = std::filesystem;

namespace {

// The first `n` characters (code points) of a UTF-8 text.
std::string history_text_head(std::string_view s, size_t n) {
  // The first byte of a character is taken whatever it is, then the continuation bytes (10xxxxxx)
  // after it, so a cut never splits a character: "é" is two bytes but counts as one. Malformed
  // text still moves on by at least one byte a round.
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(s.substr(0, i));
}

std::optional<std::string> history_trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = text::trim_unicode_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An absolute path with no empty, "." or ".." component but a trailing
// "/": the usual working folder, already in normal form. Such paths are
// compared as text; anything else goes through std::filesystem. A listing
// builds a row per session, so this saves splitting every path into parts.
bool history_path_plain(std::string_view p) {
  // Slashes alone, such as "//", would shrink to "/" in the next loop and pass as plain, so a
  // double slash at the front is turned away first.
  if (!p.starts_with('/') || p.starts_with("//")) return false;
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  for (size_t at = 1; at <= p.size();) {
    size_t next = std::min(p.find('/', at), p.size());
    std::string_view c = p.substr(at, next - at);
    // For "/a//b" the second round finds an empty part between the slashes, so the path is not
    // plain. "/" alone also gives one empty part, which its size of 1 lets through.
    if ((c.empty() && p.size() > 1) || c == "." || c == "..") return false;
    at = next + 1;
  }
  return true;
}
// A plain path without its trailing "/" ("/" stays).
std::string_view history_path_trimmed(std::string_view p) {
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  return p;
}
// What lies below `root` in `path`, both plain: none when `path` is not
// strictly inside it.
std::optional<std::string_view> history_path_below(std::string_view path, std::string_view root) {
  path = history_path_trimmed(path);
  root = history_path_trimmed(root);
  // The general test below expects a "/" right after the root's text, but this root already ends
  // with it.
  if (root == "/") return path.size() > 1 ? std::optional(path.substr(1)) : std::nullopt;
  // With root "/work/alpha" the path "/work/alphabet" starts alike but has "b" where the "/" must
  // be. The size test comes first and keeps the index in range.
  if (path.size() <= root.size() + 1 || !path.starts_with(root) || path[root.size()] != '/') return std::nullopt;
  return path.substr(root.size() + 1);
}

// Component by component: a subfolder is not the folder.
bool history_same_path(std::string_view a, std::string_view b) {
  if (history_path_plain(a) && history_path_plain(b)) return history_path_trimmed(a) == history_path_trimmed(b);
  return path_with_trailing_slash(stdfs::path(std::string(a)).lexically_normal()) ==
         path_with_trailing_slash(stdfs::path(std::string(b)).lexically_normal());
}

// The project id a clone folder names: the folder below the clones folder
// is "<slug>-<project id>".
std::optional<std::string> history_clone_project_id(std::string_view cwd, const stdfs::path& clones) {
  std::string first;
  // One level below the clones folder is enough here, while history_first_subfolder wants two:
  // below "/c", both "/c/alpha-p2" and "/c/alpha-p2/agent-1" give "alpha-p2".
  if (history_path_plain(cwd) && history_path_plain(clones.native())) {
    auto below = history_path_below(cwd, clones.native());
    if (!below) return std::nullopt;
    first = std::string(below->substr(0, below->find('/')));
  } else {
    stdfs::path c = stdfs::path(std::string(cwd)).lexically_normal();
    stdfs::path root = clones.lexically_normal();
    auto ci = c.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++ci) {
      if (ri->empty()) continue;
      if (ci == c.end() || *ci != *ri) return std::nullopt;
    }
    if (ci == c.end()) return std::nullopt;
    first = ci->string();
  }
  // The last dash divides slug from id, so the slug may hold dashes itself: "my-app-p2" gives
  // "p2".
  size_t dash = first.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string id = first.substr(dash + 1);
  // Only ASCII letters and digits pass, so "x-p_1" names no project. Whether the document holds
  // the id is not asked here.
  if (id.empty() || !std::ranges::all_of(id, [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      }))
    return std::nullopt;
  return id;
}

}  // namespace

bool label_is_auto_numbered(std::string_view label) {
  for (std::string_view word : {"agent ", "claude ", "codex ", "muse "}) {
    if (!label.starts_with(word)) continue;
    // "agent", "agent " and "agent 7b" are all ordinary labels. None of the words begins another,
    // so the first match settles the answer.
    std::string_view digits = label.substr(word.size());
    return !digits.empty() && std::ranges::all_of(digits, [](char ch) { return ch >= '0' && ch <= '9'; });
  }
  return false;
}

std::optional<HistoryRow> history_row_build(const vz::Vuvudazid& doc, const HistoryHostContext& host,
                                            const protocol::HistorySession& s, bool host_offline) {
  const vz::Project* project = nullptr;
  std::optional<std::string> project_id;
  // A host keeps an agent's clone at <base>/clones/<project id>/<agent id>,
  // and so does this PC's distribution: the first folder names a project
  // of the document as it stands; else the "<slug>-<id>" rule of this PC's
  // own clones folder.
  auto in_clones_of = [&](const stdfs::path& base) -> std::optional<std::string> {
    const stdfs::path clones(base.string() + "/clones");
    if (auto first = history_first_subfolder(s.cwd, clones))
      for (const auto& p : doc.projects)
        if (p.id == *first) return p.id;
    // "beta-p2" in "<clones>/beta-p2/b2" is no project's id as a whole, so the slug rule gets to
    // read "p2" from it.
    return history_clone_project_id(s.cwd, clones);
  };
  // On this PC an exact project folder wins over the clone rules, and the distribution's clones
  // are tried only when the app's own clones folder gave no id.
  if (!host.host_id) {
    for (const auto& p : doc.projects)
      if (history_same_path(p.path.string(), s.cwd)) {
        project = &p;
        break;
      }
    if (project) project_id = project->id;
    else if (host.local_clones) project_id = history_clone_project_id(s.cwd, *host.local_clones);
    if (!project_id && host.remote_base_root) project_id = in_clones_of(*host.remote_base_root);
  } else {
    if (!host.remote_base_root) return std::nullopt;
    project_id = in_clones_of(*host.remote_base_root);
  }
  if (!project_id) return std::nullopt;
  // The slug rule can yield an id the document does not hold. The project then stays null, and the
  // row keeps the id but has no project name.
  if (!project)
    for (const auto& p : doc.projects)
      if (p.id == *project_id) project = &p;

  HistoryRow r;
  r.session_id = s.session_id;
  r.host_id = host.host_id;
  r.project_id = project_id;
  if (project) r.project_name = project->name;
  // Agents of every project are searched, because one elsewhere may hold the session. Comparing
  // the optional host ids keeps the sides apart: for this PC both are empty, so a host's agent
  // with the same session id does not count.
  for (const auto& p : doc.projects) {
    for (const auto& a : p.agents) {
      if (a.host_id != host.host_id) continue;
      if (a.claude_session_id == s.session_id || std::ranges::find(a.session_history, s.session_id) != a.session_history.end()) {
        r.open_agent_id = a.id;
        break;
      }
    }
    if (r.open_agent_id) break;
  }
  // The first condition that holds wins, so an offline host hides whether the project is gone or
  // an agent holds the session; the agent's id is still in the row.
  r.state = host_offline ? "hostOffline" : !project ? "projectRemoved" : r.open_agent_id ? "open" : "closed";

  // The first usable of: the title (an automatic label is offered as the
  // default label instead), the AI title, the prompt or snippet's head.
  std::string shown = s.session_id;
  bool found = false;
  if (auto t = history_trimmed(s.title)) {
    // An automatic label leaves the search open: "agent 7" with an AI title shows the AI title and
    // keeps "agent 7" as the default label.
    if (label_is_auto_numbered(*t)) r.default_label = *t;
    else shown = *t, found = true;
  }
  if (!found)
    if (auto t = history_trimmed(s.ai_title)) shown = *t, found = true;
  if (!found) {
    auto t = history_trimmed(s.first_prompt);
    if (!t) t = history_trimmed(s.snippet);
    // Only this last fallback is cut; a title or AI title is shown in full.
    if (t) shown = history_text_head(*t, 60);
  }
  r.display_title = std::move(shown);
  if (host.host_id)
    for (const auto& h : doc.hosts)
      if (h.id == *host.host_id) r.host_name = text::trim_unicode_space(h.label).empty() ? h.alias : h.label;
  r.branch = s.branch;
  r.snippet = s.snippet;
  r.matched_in = s.matched_in;
  r.last_at = s.last_at;
  return r;
}

std::string history_reopen_label(const std::optional<protocol::HistorySession>& s,
                                 const std::vector<vz::Agent>& agents) {
  // Cuts first, so the name check sees at most 60 characters. A text the check refuses counts as
  // missing, and the next source is tried.
  auto usable = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    auto t = history_trimmed(text);
    if (!t) return std::nullopt;
    auto name = agent_validate_name(history_text_head(*t, 60));
    if (!name) return std::nullopt;
    return *name;
  };
  if (s) {
    if (auto t = history_trimmed(s->title); t && !label_is_auto_numbered(*t))
      if (auto l = usable(t)) return *l;
    if (auto l = usable(s->ai_title)) return *l;
  }
  // All four words share one count: "agent 2" and "codex 5" lead to "agent 6", and a list with no
  // numbered label gives "agent 1".
  uint64_t highest = 0;
  for (const auto& a : agents) {
    if (!label_is_auto_numbered(a.label)) continue;
    std::string_view digits = std::string_view(a.label).substr(a.label.find(' ') + 1);
    // A number too long to count cannot be the highest one can add to.
    if (digits.size() > 18) continue;
    highest = std::max<uint64_t>(highest, std::stoull(std::string(digits)));
  }
  return "agent " + std::to_string(highest + 1);
}

std::expected<vz::Agent, std::string> history_reopen_session_record(vz::Vuvudazid& doc, std::string_view agent_id,
                                                                    const std::string& session_id) {
  if (auto* a = vz::agent_find(doc, agent_id)) {
    // The session it ran until now goes to its history; the reopened one is current.
    vz::chat_session_history_push(*a, session_id);
    return *a;
  }
  return std::unexpected(std::string("agent not found"));
}

void history_reopen_agent_rollback(vz::Vuvudazid& doc, std::string_view project_id, std::string_view agent_id) {
  for (auto& p : doc.projects)
    if (p.id == project_id) std::erase_if(p.agents, [&](const vz::Agent& a) { return a.id == agent_id; });
}

void history_reopen_log(std::chrono::steady_clock::time_point start, std::string_view host_kind,
                        std::string_view outcome, std::string_view branch_kind) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Fractions of a millisecond are dropped, and a start later than now gives 0 instead of a
  // negative time.
  int64_t ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  kit::enginelog_write_line("[vuvudazid] " + kit::enginelog_timestamp_utc() + " INFO tillerd.history_reopen outcome=" +
                            std::string(outcome) + " host=" + std::string(host_kind) + " branch_kind=" +
                            std::string(branch_kind) + " duration_ms=" + std::to_string(ms));
}

std::string history_reopen_refuse(std::chrono::steady_clock::time_point start, std::string_view host_kind,
                                  std::string_view outcome) {
  history_reopen_log(start, host_kind, outcome, "default");
  return std::string(outcome);
}

std::optional<std::string> history_first_subfolder(std::string_view path, const stdfs::path& base) {
  if (history_path_plain(path) && history_path_plain(base.native())) {
    auto below = history_path_below(path, base.native());
    if (!below) return std::nullopt;
    size_t slash = below->find('/');
    // Nothing after the first folder means the path is that folder itself: below "/srv/q/clones",
    // "/srv/q/clones/p2" gives none and "/srv/q/clones/p2/b2" gives "p2".
    if (slash == std::string_view::npos) return std::nullopt;
    std::string first(below->substr(0, slash));
    if (!text::utf8_valid(first)) return std::nullopt;
    return first;
  }
  stdfs::path c = stdfs::path(std::string(path)).lexically_normal();
  stdfs::path root = base.lexically_normal();
  auto ci = c.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    // A base that ends in "/" has an empty last part, which must not be held against a real folder
    // name.
    if (ri->empty()) continue;
    if (ci == c.end() || *ci != *ri) return std::nullopt;
    ++ci;
  }
  while (ci != c.end() && ci->empty()) ++ci;
  if (ci == c.end()) return std::nullopt;
  std::string first = ci->string();
  auto next = std::next(ci);
  while (next != c.end() && next->empty()) ++next;
  // The empty part that a final "/" leaves was skipped above, so ".../p2/" does not count as two
  // levels.
  if (next == c.end() || first == "." || first == ".." || *next == "." || *next == "..") return std::nullopt;
  if (!text::utf8_valid(first)) return std::nullopt;
  return first;
}

std::string path_with_trailing_slash(const stdfs::path& p) {
  std::string s = text::utf8_lossy(p.string());
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

std::optional<stdfs::path> claude_transcript_dir_join(const std::optional<stdfs::path>& projects,
                                                      std::string_view cwd) {
  if (!projects) return std::nullopt;
  std::string name = text::utf8_lossy(cwd);
  // With each "/" replaced the name is relative, so the join below puts it under the projects
  // folder; an absolute name would take that folder's place. Different folders can share a name:
  // "/a.b" and "/a/b" both become "-a-b".
  for (char& ch : name)
    if (ch == '.' || ch == '/' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v')
      ch = '-';
  return *projects / name;
}

}  // namespace quorrin::agents
