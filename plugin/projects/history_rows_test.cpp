/*
 * Checks row building, the reopen edits and the path helpers, mostly against one small document
 * that doc_of builds afresh, and also the offline search of cached sessions. Row building is
 * tested with two tables: the first varies the session's folder, its holder and the listing side,
 * the second only the texts a title can come from. A failure therefore points either at placement
 * or at the choice of title, and the text passed along names the entry.
 */
#include "plugin/projects/history_rows.h"
#include "plugin/projects/history_backend.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

namespace quorrin::agents {
namespace {

namespace vz = quorrin::vuvudazid;
using protocol::HistorySession;

vz::Agent agent_of(std::string id, std::string label, std::optional<std::string> session = std::nullopt,
                   std::optional<std::string> host = std::nullopt) {
  vz::Agent a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.claude_session_id = std::move(session);
  a.host_id = std::move(host);
  return a;
}

// Two projects on this PC and one host. The session ids are spread so that each way of holding one
// occurs: as the current session, in a history, under another project and on the host.
vz::Vuvudazid doc_of() {
  vz::Vuvudazid d;
  vz::Project p1;
  p1.id = "p1";
  p1.name = "Alpha";
  p1.path = "/work/alpha";
  p1.agents = {agent_of("a1", "agent 2", "s-open"), agent_of("a2", "Reviewer")};
  p1.agents[1].session_history = {"s-old"};
  vz::Project p2;
  p2.id = "p2";
  p2.name = "Beta";
  p2.path = "/work/beta";
  // Holds a session listed under another project.
  p2.agents = {agent_of("b1", "codex 5", "s-elsewhere"), agent_of("b2", "x", "s-remote", "h1")};
  d.projects = {p1, p2};
  vz::Host h;
  h.id = "h1";
  h.alias = "box";
  // A blank label, so rows of this host have to show the alias "box".
  h.label = "  ";
  h.remote_base_root = "/srv/q";
  d.hosts = {h};
  return d;
}

// Title, prompt and snippet stay unset, so a row built from this as it stands shows the session id
// as its title.
HistorySession session_of(std::string id, std::string cwd) {
  HistorySession s;
  s.session_id = std::move(id);
  s.cwd = std::move(cwd);
  s.last_at = 9;
  return s;
}

TEST(HistoryRows, PlaceTitleAndStateOfASession) {
  const auto doc = doc_of();
  // Three sides to list from: this PC alone, the host, and this PC with a base folder in the
  // distribution. The last has no host id, so its rows still count as this PC's.
  HistoryHostContext here{std::nullopt, std::nullopt, "/home/u/.quorrin/projects"};
  HistoryHostContext host{"h1", "/srv/q", std::nullopt};
  HistoryHostContext in_distro{std::nullopt, "/d/home/q/.quorrin", "/home/u/.quorrin/projects"};
  std::string prompt(200, 'p');
  // An entry without a project expects no row at all; its empty state and title are then not
  // compared.
  struct Case {
    const char* what;
    HistoryHostContext ctx;
    HistorySession s;
    bool offline;
    std::optional<std::string> project, agent, default_label;
    std::string state, title;
  } cases[] = {
      {"the project folder", here, session_of("s1", "/work/alpha/"), false, "p1", {}, {}, "closed", "s1"},
      {"a subfolder is not the project", here, session_of("s1", "/work/alpha/src"), false, {}, {}, {}, "", ""},
      {"the project folder spelt with . and ..", here, session_of("s1", "/work/./beta/../alpha"), false, "p1", {}, {},
       "closed", "s1"},
      {"the project folder spelt with //", here, session_of("s1", "/work//alpha//"), false, "p1", {}, {}, "closed", "s1"},
      {"a sibling whose name starts alike", here, session_of("s1", "/work/alphabet"), false, {}, {}, {}, "", ""},
      {"a clone of the project", here, session_of("s1", "/home/u/.quorrin/projects/alpha-p2/agent-1-zz"), false, "p2",
       {}, {}, "closed", "s1"},
      {"a clone of a removed project", here, session_of("s1", "/home/u/.quorrin/projects/gone-p9/a-x"), false, "p9",
       {}, {}, "projectRemoved", "s1"},
      {"a clone folder with a hostile id", here, session_of("s1", "/home/u/.quorrin/projects/x-p_1/a"), false, {}, {},
       {}, "", ""},
      {"held by its agent", here, session_of("s-open", "/work/alpha"), false, "p1", "a1", {}, "open", "s-open"},
      {"in an agent's history", here, session_of("s-old", "/work/alpha"), false, "p1", "a2", {}, "open", "s-old"},
      {"held in another project", here, session_of("s-elsewhere", "/work/alpha"), false, "p1", "b1", {}, "open",
       "s-elsewhere"},
      {"held on a host, listed here", here, session_of("s-remote", "/work/alpha"), false, "p1", {}, {}, "closed",
       "s-remote"},
      {"on the host", host, session_of("s-remote", "/srv/q/clones/beta-p2/b2"), false, "p2", "b2", {}, "open",
       "s-remote"},
      {"in a host's clone of the project", host, session_of("s-remote", "/srv/q/clones/p2/b2"), false, "p2", "b2", {},
       "open", "s-remote"},
      {"in a host's clone spelt with ..", host, session_of("s-remote", "/srv/q/x/../clones/p2/b2/"), false, "p2", "b2",
       {}, "open", "s-remote"},
      {"in a host's clones folder itself", host, session_of("s-remote", "/srv/q/clones/p2"), false, {}, {}, {}, "", ""},
      {"a host without a base", HistoryHostContext{"h1", std::nullopt, std::nullopt},
       session_of("s-remote", "/srv/q/clones/beta-p2/b2"), false, {}, {}, {}, "", ""},
      {"host offline", host, session_of("s9", "/srv/q/clones/beta-p2/b2"), true, "p2", {}, {}, "hostOffline", "s9"},
      // This PC's agents in the distribution: their clones as a host's.
      {"in a clone in the distribution", in_distro, session_of("s1", "/d/home/q/.quorrin/clones/p2/b9"), false, "p2",
       {}, {}, "closed", "s1"},
      {"the project folder, its agents in the distribution", in_distro, session_of("s1", "/work/alpha"), false, "p1",
       {}, {}, "closed", "s1"},
      {"a distribution's clone, the distribution not in use", here, session_of("s1", "/d/home/q/.quorrin/clones/p2/b9"),
       false, {}, {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    auto r = history_row_build(doc, c.ctx, c.s, c.offline);
    if (!c.project) {
      EXPECT_FALSE(r) << c.what;
      continue;
    }
    // Ends the test when there is no row, since the checks below read through the optional.
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->project_id, c.project) << c.what;
    EXPECT_EQ(r->open_agent_id, c.agent) << c.what;
    EXPECT_EQ(r->state, c.state) << c.what;
    EXPECT_EQ(r->display_title, c.title) << c.what;
    EXPECT_EQ(r->host_id, c.ctx.host_id) << c.what;
    // A blank label names the host by its alias.
    EXPECT_EQ(r->host_name, c.ctx.host_id ? std::optional<std::string>("box") : std::nullopt) << c.what;
  }

  // The sources stand in their order of preference. In the third entry the automatic label is set
  // aside and no AI title exists, so the 200 "p" of the prompt are cut to 60. In the sixth,
  // "agent" has no number and is a title like any other.
  struct Title {
    std::optional<std::string> title, ai, prompt, snippet;
    std::string shown;
    std::optional<std::string> default_label;
  } titles[] = {
      {" Fix the build ", "ai", {}, {}, "Fix the build", {}},
      {"agent 7", " The AI title ", "p", {}, "The AI title", "agent 7"},
      {"muse 12", {}, prompt, {}, std::string(60, 'p'), "muse 12"},
      {{}, "  ", {}, " a snippet ", "a snippet", {}},
      {{}, {}, std::string(70, 'x') + "é", {}, std::string(60, 'x'), {}},
      {"agent", {}, {}, {}, "agent", {}},
      {{}, {}, {}, {}, "s1", {}},
  };
  // The folder is a project's own throughout, so a row must exist and only the texts decide what
  // it shows.
  for (const auto& t : titles) {
    auto s = session_of("s1", "/work/alpha");
    s.title = t.title;
    s.ai_title = t.ai;
    s.first_prompt = t.prompt;
    s.snippet = t.snippet;
    auto r = history_row_build(doc, here, s, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->display_title, t.shown) << t.shown;
    EXPECT_EQ(r->default_label, t.default_label) << t.shown;
  }
}

TEST(HistoryRows, ReopenLabelsAndEdits) {
  auto doc = doc_of();
  // agent 2 and codex 5 count, Reviewer does not.
  auto with_labels = doc.projects[0].agents;
  with_labels.push_back(agent_of("c", "codex 5"));
  EXPECT_EQ(history_reopen_label(std::nullopt, with_labels), "agent 6");
  EXPECT_EQ(history_reopen_label(std::nullopt, {}), "agent 1");
  auto s = session_of("s1", "/work/alpha");
  // The automatic title is passed over, and the AI title is used with its outer spaces removed.
  s.title = "agent 3";
  s.ai_title = "  Port the parser  ";
  EXPECT_EQ(history_reopen_label(s, {}), "Port the parser");
  // One character over the limit: the label keeps the first 60 and does not fall back to the AI
  // title, which is still set from above.
  s.title = std::string(61, 't');
  EXPECT_EQ(history_reopen_label(s, {}), std::string(60, 't'));
  // A session with no usable text ends at the numbered label, just as having no session does.
  s.title = "   ";
  s.ai_title.reset();
  EXPECT_EQ(history_reopen_label(s, with_labels), "agent 6");

  // The session the agent ran until now moves to its history; the reopened one is current.
  doc.projects[0].agents[1].claude_session_id = "s-cur";
  // The agent starts with "s-old" in its history and "s-cur" as current. The returned copy must
  // already show "s-cur" added at the end and "s-new" in its place.
  auto rec = history_reopen_session_record(doc, "a2", "s-new");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->session_history, (std::vector<std::string>{"s-old", "s-cur"}));
  EXPECT_EQ(rec->claude_session_id, "s-new");
  // Recording the session that is already current must not add to the history, which stays at two
  // entries.
  ASSERT_TRUE(history_reopen_session_record(doc, "a2", "s-new"));
  EXPECT_EQ(doc.projects[0].agents[1].session_history.size(), 2u);
  EXPECT_EQ(history_reopen_session_record(doc, "zz", "s").error(), "agent not found");

  // The list is now a1, a1, a2. The rollback has to take out both agents with the id, not just the
  // first.
  doc.projects[0].agents.insert(doc.projects[0].agents.begin() + 1, agent_of("a1", "dup"));
  history_reopen_agent_rollback(doc, "p1", "a1");
  ASSERT_EQ(doc.projects[0].agents.size(), 1u);
  EXPECT_EQ(doc.projects[0].agents[0].id, "a2");
  // The agent exists but the project id does not, so nothing may be removed.
  history_reopen_agent_rollback(doc, "nope", "a2");
  EXPECT_EQ(doc.projects[0].agents.size(), 1u);
}

// The search is expected to look at the title, the AI title and the first prompt, to ignore case
// beyond ASCII as well, and to accept an ideographic space between words.
TEST(HistoryRows, OfflineSearchOfTheCachedSessions) {
  std::vector<HistorySession> cached{session_of("s1", "/w"), session_of("s2", "/w"), session_of("s3", "/w")};
  cached[0].title = "Überblick";
  cached[0].snippet = "old snippet";
  cached[1].ai_title = "fix login page";
  cached[2].first_prompt = "ÉTAT du build";
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // "fix overview" finds nothing because one session has "fix" but none has "overview"; a single
  // matching word is not enough.
  for (const auto& c : std::vector<Case>{{"ÜBERBLICK", {"s1"}},
                                          {"überblick", {"s1"}},
                                          {"Fix\u3000 LOGIN", {"s2"}},
                                          {"état", {"s3"}},
                                          {"fix overview", {}},
                                          {"  ", {"s1", "s2", "s3"}}}) {
    auto found = history_cached_matches(cached, c.query);
    std::vector<std::string> ids;
    for (const auto& s : found) {
      ids.push_back(s.session_id);
      // The first cached session has a snippet, yet it must come back without one.
      EXPECT_FALSE(s.snippet) << c.query;
      // Three ids occur only for the blank query, which lists every session and so names no place
      // of a match. A real match says "title", even when the text was an AI title or a first
      // prompt.
      EXPECT_EQ(s.matched_in, c.ids.size() == 3 ? std::nullopt : std::optional<std::string>("title")) << c.query;
    }
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

TEST(HistoryRows, ReopenLineAndPathHelpers) {
  // Set up before the refusal, whose log line is looked for below.
  test_support::LogCapture cap;
  EXPECT_EQ(history_reopen_refuse(std::chrono::steady_clock::now(), "remote", "historyIo"), "historyIo");
  // The text looked for leaves out the timestamp before it and the number after it, as both change
  // from run to run.
  EXPECT_TRUE(cap.has(" INFO tillerd.history_reopen outcome=historyIo host=remote branch_kind=default duration_ms="));
  EXPECT_EQ(path_with_trailing_slash(""), "/");
  EXPECT_EQ(path_with_trailing_slash("/a/b"), "/a/b/");
  EXPECT_EQ(path_with_trailing_slash("/a/b/"), "/a/b/");
  EXPECT_EQ(claude_transcript_dir_join(std::nullopt, "/x"), std::nullopt);
  // The leading "-" comes from the first "/"; the space and the dot turn into "-" as well.
  EXPECT_EQ(claude_transcript_dir_join("/h/.claude/projects", "/home/u/my proj.v2"),
            std::filesystem::path("/h/.claude/projects/-home-u-my-proj-v2"));
}

}  // namespace
}  // namespace quorrin::agents
