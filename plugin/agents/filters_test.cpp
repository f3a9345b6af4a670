// Path, text and settings filters; list and folder scans; selection steps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/agents/filters.h"
#include "plugin/agents/scans.h"
#include "plugin/agents/selections.h"

namespace quorrin::agents {
namespace {

using Opt = std::optional<std::string>;

TEST(PathFilters, SeedIgnoredAndCarried) {
  struct Case {
    std::string in;
    Opt seed, carried;
  };
  Case cases[] = {
      {"web/.next/", std::nullopt, std::nullopt},
      {"docs/target-notes.md", "docs/target-notes.md", "docs/target-notes.md"},
      {"assets/Thumbs.db", std::nullopt, std::nullopt},
      {"Desktop.ini", std::nullopt, "Desktop.ini"},
      {"src/build/x.js", "src/build/x.js", std::nullopt},
      {"src/builder/x.js", "src/builder/x.js", "src/builder/x.js"},
      {"a/node_modules/b", "a/node_modules/b", std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {"../outside/x", std::nullopt, std::nullopt},
      {"a/../../x", std::nullopt, std::nullopt},
      {"/etc/passwd", std::nullopt, std::nullopt},
      {std::string("a\0b", 3), std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {".env/", ".env", ".env/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seed_ignored_path_filter(c.in, {}), c.seed) << c.in;
    EXPECT_EQ(carried_path_filter(c.in), c.carried) << c.in;
  }
  EXPECT_EQ(seed_ignored_path_filter(".env/", {".env"}), std::nullopt);
  EXPECT_EQ(seed_ignored_path_filter(".env.local", {".env"}), ".env.local");
}

// Desktop junk is judged by the last segment alone, case-sensitively.
TEST(PathFilters, OsJunkByLastSegment) {
  struct Case {
    const char* rel;
    bool junk;
  } cases[] = {
      {".DS_Store", true},       {"a/b/Thumbs.db", true},      {"x/Desktop.ini", true},
      {"thumbs.db", false},      {".DS_Store/inner", false},   {"a/.DS_Store.bak", false},
      {"", false},               {"dir/", false},              {"Desktop.ini/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_os_junk(c.rel), c.junk) << c.rel;
}

TEST(PathFilters, SafeRelativePathsOnly) {
  struct Case {
    std::string path;
    bool safe;
  };
  Case cases[] = {
      {"a/b.txt", true},    {".env", true},          {"a/.hidden/x", true},  {"", false},
      {"..", false},        {"../x", false},          {"a/../../x", false},   {"a/..", false},
      {"/etc/passwd", false}, {"\\\\server\\x", false}, {"C:\\x", false},       {"c:x", false},
      {"a//b", false},      {"./a", false},           {"a\\..\\b", false},    {std::string("a\0b", 3), false},
      // Accepted names that look close to refused ones.
      {"config/.npmrc", true}, {"com0.txt", true}, {"lpt", true}, {"x/com", true}, {"my notes/a b.md", true},
      {"\xc3\xbc" "ber/na\xc3\xaf" "ve.txt", true}, {"COM10", true}, {"COM0", true}, {"conx.txt", true},
      // Shape.
      {"/a", false}, {"a/", false}, {"a/./b", false}, {"a/../b", false},
      // Last character.
      {"file.", false}, {"dir./x", false}, {"...", false}, {"a /b", false}, {"a ", false},
      // Characters Windows keeps out of names, and control bytes.
      {"a\\b", false}, {"C:x", false}, {"a?b", false}, {"a|b", false}, {"a*b", false}, {"a<b", false},
      {"a>b", false}, {"a\"b", false}, {"a\tb", false}, {"a\nb", false}, {"a\x1f", false}, {"x/a:b/c", false},
      // Device names in any segment and case, whatever follows the first dot.
      {"con", false}, {"aux.txt", false}, {"nul.tar.gz", false}, {"CON  .txt", false}, {"com1", false},
      {"COM9.log", false}, {"lpt3", false}, {"com\xc2\xb9", false}, {"LPT\xc2\xb3.x", false}, {"conin$", false},
      {"CONOUT$", false}, {"x/prn.md", false}, {"Nul/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(relpath_is_safe(c.path), c.safe) << c.path;
  auto kept = spare_config_entries({"a/.env", "../up", "/abs", "b"}, "carry");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].relpath, "a/.env");
  EXPECT_EQ(kept[1].carried, "carry");
}

TEST(TextFilters, CommitIdsRenderedLinesOrphans) {
  EXPECT_EQ(commit_id_token("  abcdef0 subject"), "abcdef0");
  EXPECT_EQ(commit_id_token("ABCDEF0123"), "ABCDEF0123");
  EXPECT_EQ(commit_id_token("abcdef"), std::nullopt);
  EXPECT_EQ(commit_id_token("commit abcdef0123"), std::nullopt);
  EXPECT_EQ(commit_id_token("abcdefg"), std::nullopt);
  EXPECT_EQ(commit_id_tokens("x\n1234567 a\ncommit 1234567\n89abcdef"), (std::vector<std::string>{"1234567", "89abcdef"}));

  EXPECT_EQ(rendered_output_line("abc\rX"), "Xbc");
  EXPECT_EQ(rendered_output_line("abc\b\bZ"), "aZc");
  EXPECT_EQ(rendered_output_line("\b\bq"), "q");
  EXPECT_EQ(rendered_output_line("  lead  \t"), "  lead");
  EXPECT_EQ(rendered_output_lines("a\n\nb\r\n"), (std::vector<std::string>{"a", "", "b", ""}));

  EXPECT_EQ(orphan_clone_entry("/c/clones/a1"), (OrphanCloneEntry{"/c/clones/a1", "a1"}));
  EXPECT_EQ(orphan_clone_entry("/c/\xff"), (OrphanCloneEntry{"/c/\xef\xbf\xbd", "\xef\xbf\xbd"}));
  EXPECT_EQ(orphan_clone_entry("/c/"), (OrphanCloneEntry{"/c/", ""}));
}

TEST(ModStatusScan, SizesAgentsAndBadFiles) {
  test_support::TempDir dir{"quorrin-mods"};
  auto write = [&](const std::string& name, const std::string& body) { std::ofstream(dir / name) << body; };
  std::string rec = R"({"agentId":"a1","plugin":"p","state":"ready","at":"2026-05-01T10:00:00Z"})";
  auto padded = [&](size_t size) { return rec + std::string(size - rec.size(), ' '); };
  write("0-other.json", R"({"agentId":"b","plugin":"p","state":"error","at":"2026-05-01T10:00:00Z"})");
  write("1-bad.json", "{not json");
  write("2-binary.json", "\xff\xfe");
  write("3-big.json", padded(kModStatusMax + 1));
  write("4-exact.json", padded(kModStatusMax));
  test_support::LogCapture logs;
  auto found = mod_status_file_scan(dir.path(), {"missing.json", "0-other.json", "1-bad.json", "2-binary.json",
                                                  "3-big.json", "4-exact.json"},
                                    "a1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->state, ModState::ready);
  EXPECT_EQ(logs.matching("mod_status.oversize").size(), 1u);
  EXPECT_TRUE(logs.has("[vuvudazid] WARN mod_status.oversize file=3-big.json"));
  EXPECT_FALSE(mod_status_file_scan(dir.path(), {"0-other.json"}, "a1"));
}

TEST(SettingsFilters, HistoryUserSettingsEnvScopes) {
  std::vector<HistorySession> sessions{{"Plain", "Fix the login", std::nullopt, {}}, {std::nullopt, std::nullopt, "other", {}}};
  auto fix = history_search_filter(sessions, {"fix"});
  ASSERT_EQ(fix.size(), 1u);
  EXPECT_EQ(fix[0].matched_in, "title");
  EXPECT_TRUE(history_search_filter(sessions, {"Fix"}).empty());
  auto all = history_search_filter(sessions, {});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].matched_in);
  EXPECT_EQ(history_search_filter(sessions, {"fix", "login"}).size(), 1u);

  auto settings = *json::parse_value(R"({"a":{"b":{"z":1,"c":2}},"n":null,"s":"x"})");
  auto entries = user_setting_lookup(settings, {"a.b", "a.b.c", "n", "s.t", "missing", "s"});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(setting_entries_to_json(entries).value(),
            R"([{"key":"a.b","value":{"z":1,"c":2},"source":"user"},{"key":"a.b.c","value":2,"source":"user"},{"key":"s","value":"x","source":"user"}])");

  ::setenv("QUORRIN_TEST_PRESENT_EMPTY", "", 1);
  ::setenv("QUORRIN_TEST_PRESENT_BAD", "\xff", 1);
  ::unsetenv("QUORRIN_TEST_PRESENT_UNSET");
  auto env = present_env_vars({"QUORRIN_TEST_PRESENT_UNSET", "QUORRIN_TEST_PRESENT_BAD", "QUORRIN_TEST_PRESENT_EMPTY"});
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"QUORRIN_TEST_PRESENT_EMPTY", ""}));
  EXPECT_EQ(env_values_snapshot({"QUORRIN_TEST_PRESENT_EMPTY"}), env);

  std::vector<std::tuple<std::string, std::string, int>> scopes{{"absent", "user", 1}, {"bad", "project", 2}, {"ok", "legacy", 3}};
  auto read = settings_scope_read<std::string, std::string, int>(
      scopes, [](const std::string& s) -> std::optional<std::string> {
        if (s == "absent") return std::nullopt;
        return s == "bad" ? "{" : R"({"k":1})";
      });
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(std::get<1>(read[0]), "legacy");

  EXPECT_EQ(vuvudazid_read_error_text({VuvudazidReadError::Kind::unparseable, "trailing characters", 0, 0}),
            "unparseable vuvudazid: trailing characters");
  EXPECT_EQ(vuvudazid_read_error_text({VuvudazidReadError::Kind::newer, "", 3, 1}),
            "vuvudazid schema 3 is newer than this app reads (1)");
}

TEST(Scans, FoldersSessionsCodexEntries) {
  test_support::TempDir dir{"quorrin-scan"};
  std::ofstream(dir / "file.txt") << "x";
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "file.txt", dir / "link");
  auto files = folder_file_names(dir.path());
  auto all = folder_entry_names(dir.path());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(files, (std::vector<std::string>{"file.txt"}));
  EXPECT_EQ(all, (std::vector<std::string>{"file.txt", "link", "sub"}));
  EXPECT_TRUE(folder_file_names(dir / "sub").empty());
  EXPECT_TRUE(folder_entry_names(dir / "nope").empty());

  auto agent = [](std::string id, Opt session) {
    vuvudazid::Agent a;
    a.id = std::move(id);
    a.claude_session_id = std::move(session);
    return a;
  };
  vuvudazid::Project p1, p2;
  p1.agents = {agent("me", "s1"), agent("x", "s1"), agent("y", std::nullopt)};
  p2.agents = {agent("z", "s2"), agent("w", "s2"), agent("e", "")};
  EXPECT_EQ(other_agents_session_ids({p1, p2}, "me"), (std::vector<std::string>{"s1", "s2", "s2", ""}));
  EXPECT_EQ(other_agents_session_ids({p1}, "nobody").size(), 2u);

  auto data = json::parse_value(R"([{"name":"a","enabled":true,"stage":"beta","displayName":"A","description":"d"},
    {"name":"b","enabled":"true","stage":"s"},{"name":"c","enabled":false,"stage":""},{"name":"","enabled":true,"stage":"s"},
    {"name":"d","enabled":false,"stage":"ga","displayName":5},7])");
  auto entries = codex_config_entry_read(data->get_array());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (CodexConfigEntry{"a", true, "beta", "A", "d"}));
  EXPECT_EQ(entries[1], (CodexConfigEntry{"d", false, "ga", std::nullopt, std::nullopt}));
}

class FakeClient : public EngineClientView {
 public:
  std::vector<std::string> ids;
  std::set<std::string> turn, flow, tasks, shells;
  std::optional<uint16_t> p;
  bool ssh = false;
  std::vector<std::string> agent_ids() const override { return ids; }
  bool agent_turn_open(std::string_view id) const override { return turn.count(std::string(id)); }
  bool agent_workflow_running(std::string_view id) const override { return flow.count(std::string(id)); }
  bool agent_tasks_open(std::string_view id) const override { return tasks.count(std::string(id)); }
  bool agent_shells_running(std::string_view id) const override { return shells.count(std::string(id)); }
  std::optional<uint16_t> port() const override { return p; }
  bool serves_ssh_host() const override { return ssh; }
};

TEST(Selections, EngineClientSteps) {
  FakeClient c;
  c.ids = {"b", "a", "idle", "s"};
  c.turn = {"b"};
  c.flow = {"b", "a"};
  c.shells = {"s"};
  EXPECT_EQ(client_busy_agents(c),
            (std::vector<BusyAgent>{{"b", BusyWork::turn}, {"a", BusyWork::workflow}, {"s", BusyWork::shell}}));

  auto now = Clock::now();
  std::map<std::string, std::string> words{{"old", "busy"}, {"young", "busy"}, {"flow", "busy"}, {"idle", "idle"},
                                           {"held", "busy"}, {"future", "busy"}, {"unknown", "busy"}};
  std::map<std::string, Clock::time_point> since{{"old", now - std::chrono::seconds(300)},
                                                 {"young", now - std::chrono::seconds(299)},
                                                 {"flow", now - std::chrono::hours(1)},
                                                 {"idle", now - std::chrono::hours(1)},
                                                 {"held", now - std::chrono::hours(1)},
                                                 {"future", now + std::chrono::hours(1)}};
  auto stale = stale_busy_agents(words, {"held"}, {}, [](std::string_view id) { return id == "flow"; }, since, now);
  EXPECT_EQ(stale, (std::vector<std::string>{"old"}));

  auto r1 = std::make_shared<FakeClient>(), r2 = std::make_shared<FakeClient>(), r3 = std::make_shared<FakeClient>();
  r2->p = 3045;
  r3->p = 3044;
  r3->ssh = true;
  auto first = retiring_client_with_port({r1, r2, r3});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, 3045);
  EXPECT_FALSE(retiring_client_with_port({r1}));
  EXPECT_EQ(remote_history_client({r1, r2, r3}), r3);
  EXPECT_EQ(remote_history_client({r1}), nullptr);

  EXPECT_EQ(activity_merge({true, false, true, false}, std::nullopt), (ActivityFlags{true, false, false, false}));
  EXPECT_EQ(activity_merge({false, false, false, true}, ActivityFlags{true, true, true, false}),
            (ActivityFlags{false, true, true, true}));
  EXPECT_EQ(route_class_name(RouteClass::observer), "Observer");
}

TEST(Selections, VuvudazidSteps) {
  vuvudazid::Project on, off, local;
  on.id = "p1";
  on.path = "/p1";
  on.agents.resize(1);
  on.agents[0].id = "a";
  on.agents[0].last_active_at = 5;
  on.agents[0].created_at = 1;
  off.id = "p2";
  off.available = false;
  local.id = "p3";
  local.agents.resize(1);
  local.agents[0].id = "r";
  local.agents[0].host_id = "h9";
  vuvudazid::Host seeded, bare;
  seeded.id = "h1";
  seeded.remote_base_root = "/srv";
  seeded.seeded_projects = {"p1", "p2"};
  bare.id = "h2";
  bare.seeded_projects = {"p1"};
  std::vector<vuvudazid::Project> projects{on, off, local};
  std::vector<vuvudazid::Host> hosts{seeded, bare};

  auto avail = available_projects(projects);
  ASSERT_EQ(avail.size(), 2u);
  EXPECT_EQ(avail[1].id, "p3");
  auto siblings = [](const std::vector<vuvudazid::Agent>& a) { return std::vector<std::string>(a.size(), "s"); };
  auto gc = gc_project_candidates(projects, hosts, std::nullopt, siblings);
  ASSERT_EQ(gc.size(), 2u);  // p1 seeded, p3 has a remote agent; p2 unavailable
  EXPECT_EQ(gc[0].project_id, "p1");
  EXPECT_EQ(gc[0].baseline_globs, (std::vector<std::string>{".env*"}));
  EXPECT_EQ(gc_project_candidates(projects, hosts, "p2", siblings).size(), 0u);
  EXPECT_EQ(gc_project_candidates(projects, hosts, "p3", siblings).size(), 1u);

  auto ph = project_hosts(hosts, "p1", [](const vuvudazid::Host& h) { return h.id != "h9"; });
  ASSERT_EQ(ph.size(), 2u);
  EXPECT_EQ(ph[0].remote_base_root, std::filesystem::path("/srv"));
  EXPECT_FALSE(ph[1].remote_base_root);

  auto merge = merge_check_hosts(hosts, "p1", "proj", {"/srv/clones/projx/a"});
  EXPECT_EQ(merge, (std::vector<std::pair<std::string, bool>>{{"h1", true}, {"h2", false}}));
  EXPECT_EQ(merge_check_hosts(hosts, "p1", "proj", {"/srv/clones/proj/a"})[0].second, false);

  vuvudazid::Agent extra;
  extra.id = "x";
  auto cands = reaper_candidates({on, local}, {{"p9", extra}});
  ASSERT_EQ(cands.size(), 3u);
  EXPECT_EQ(cands[0].session, "quorrin-p1-a");
  EXPECT_EQ(cands[0].last_active_at, 5);
  EXPECT_TRUE(cands[1].remote);
  EXPECT_EQ(cands[2].session, "quorrin-p9-x");
  EXPECT_TRUE(cands[2].listed);

  std::vector<std::pair<std::filesystem::path, int>> found{
      {"/w/release/bin", 1}, {"/w/feature-login/src", 2}, {"/roots/r1/x", 3}};
  EXPECT_EQ(process_inside_removed<int>(found, {}, {}, {{"/w", "feature-"}}), 2);
  EXPECT_EQ(process_inside_removed<int>(found, {"/roots/r1"}, {}, {}), 3);
  EXPECT_EQ(process_inside_removed<int>({{"/w", 1}}, {}, {}, {{"/w", ""}}), std::nullopt);
  EXPECT_EQ(process_inside_removed<int>({{"/w/any", 1}}, {}, {}, {{"/w", ""}}), 1);
  EXPECT_EQ(process_inside_removed<int>({{"/roots/r10", 1}}, {"/roots/r1"}, {}, {}), std::nullopt);

  EXPECT_EQ(grown_disk_usage_keys({{"a", 1}, {"b", 5}, {"c", 0}, {"d", 9}}, {{"b", 6}, {"d", 8}}),
            (std::vector<std::string>{"a", "d"}));

  auto entries = cleanup_marker_entries<int>({"1,2", "bad", "3"}, {9}, [](std::string_view t) -> std::optional<std::vector<int>> {
    if (t == "bad") return std::nullopt;
    std::vector<int> v;
    for (char c : t)
      if (c != ',') v.push_back(c - '0');
    return v;
  });
  EXPECT_EQ(entries, (std::vector<int>{1, 2, 3, 9}));

  HistoryOpens<int> opens;
  opens.open[{std::nullopt, "t"}] = 1;
  history_open_release(opens, {std::nullopt, "t"});
  history_open_release(opens, {"h", "t"});
  EXPECT_TRUE(opens.open.empty());
}

}  // namespace
}  // namespace quorrin::agents
