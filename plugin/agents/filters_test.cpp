// Path, text and settings filters; list and folder scans.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/agents/filters.h"
#include "plugin/agents/scans.h"

namespace quorrin::agents {
namespace {

using Opt = std::optional<std::string>;

// Desktop junk is judged by the last segment alone, case-sensitively.
TEST(PathFilters, OsJunkByLastSegment) {
  // A trailing slash leaves an empty last segment, so "Desktop.ini/" is not junk, and
  // ".DS_Store/inner" shows that a junk name higher up does not count.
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
    // A std::string and not a C string, so that the row with an embedded NUL byte keeps all three
    // of its bytes.
    std::string path;
    bool safe;
  };
  // Rows on both sides of a rule pin its edge: "com1" is refused while "COM0" and "COM10" pass,
  // and "con" is refused while "conx.txt" passes. A new rule needs a row on each side too.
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
}

TEST(TextFilters, CommitIdsOrphans) {
  EXPECT_EQ(commit_id_token("  abcdef0 subject"), "abcdef0");
  EXPECT_EQ(commit_id_token("ABCDEF0123"), "ABCDEF0123");
  // Six digits, one short of the minimum.
  EXPECT_EQ(commit_id_token("abcdef"), std::nullopt);
  // Only the first word is looked at; the valid id after it does not count.
  EXPECT_EQ(commit_id_token("commit abcdef0123"), std::nullopt);
  // Long enough with seven characters, but g is not a hexadecimal digit.
  EXPECT_EQ(commit_id_token("abcdefg"), std::nullopt);
  // Two of the four lines survive, in input order, and the last one needs no newline after it.
  EXPECT_EQ(commit_id_tokens("x\n1234567 a\ncommit 1234567\n89abcdef"), (std::vector<std::string>{"1234567", "89abcdef"}));

  EXPECT_EQ(orphan_clone_entry("/c/clones/a1"), (OrphanCloneEntry{"/c/clones/a1", "a1"}));
  // The byte 0xff cannot occur in UTF-8, so it turns into the replacement character in both the
  // path and the name.
  EXPECT_EQ(orphan_clone_entry("/c/\xff"), (OrphanCloneEntry{"/c/\xef\xbf\xbd", "\xef\xbf\xbd"}));
  // A path that ends in a slash has an empty filename in std::filesystem.
  EXPECT_EQ(orphan_clone_entry("/c/"), (OrphanCloneEntry{"/c/", ""}));
}

// The five files that must be passed over are named before the one good file, so finding a1's
// record proves that none of them ends the scan.
TEST(ModStatusScan, SizesAgentsAndBadFiles) {
  test_support::TempDir dir{"quorrin-mods"};
  auto write = [&](const std::string& name, const std::string& body) { std::ofstream(dir / name) << body; };
  std::string rec = R"({"agentId":"a1","plugin":"p","state":"ready","at":"2026-05-01T10:00:00Z"})";
  // Spaces after a JSON value are allowed, so padding changes the size and nothing else. The size
  // must not be below rec.size(), or the unsigned subtraction wraps.
  auto padded = [&](size_t size) { return rec + std::string(size - rec.size(), ' '); };
  write("0-other.json", R"({"agentId":"b","plugin":"p","state":"error","at":"2026-05-01T10:00:00Z"})");
  write("1-bad.json", "{not json");
  write("2-binary.json", "\xff\xfe");
  // This file and the next hold the same valid record for a1, at 65537 and 65536 bytes, so size
  // alone decides which one is taken.
  write("3-big.json", padded(kModStatusMax + 1));
  write("4-exact.json", padded(kModStatusMax));
  // Has to exist before the scan, whose warnings are counted below.
  test_support::LogCapture logs;
  auto found = mod_status_file_scan(dir.path(), {"missing.json", "0-other.json", "1-bad.json", "2-binary.json",
                                                  "3-big.json", "4-exact.json"},
                                    "a1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->state, ModState::ready);
  EXPECT_EQ(logs.matching("mod_status.oversize").size(), 1u);
  EXPECT_TRUE(logs.has("[vuvudazid] WARN mod_status.oversize file=3-big.json"));
  // A readable record of another agent gives no result.
  EXPECT_FALSE(mod_status_file_scan(dir.path(), {"0-other.json"}, "a1"));
}

TEST(SettingsFilters, HistoryUserSettings) {
  std::vector<HistorySession> sessions{{"Plain", "Fix the login", std::nullopt, {}}, {std::nullopt, std::nullopt, "other", {}}};
  // Found through ai_title, as the title is "Plain"; matched_in still says "title".
  auto fix = history_search_filter(sessions, {"fix"});
  ASSERT_EQ(fix.size(), 1u);
  EXPECT_EQ(fix[0].matched_in, "title");
  // Terms are compared as given, so a capital letter never meets the lowered text.
  EXPECT_TRUE(history_search_filter(sessions, {"Fix"}).empty());
  // Without terms both sessions come back, and matched_in stays unset.
  auto all = history_search_filter(sessions, {});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].matched_in);
  // Both terms must occur in the same session, in whichever field.
  EXPECT_EQ(history_search_filter(sessions, {"fix", "login"}).size(), 1u);
  // The haystack is lowered beyond ASCII too.
  std::vector<HistorySession> german{{"Überblick der ÄNDERUNGEN", std::nullopt, std::nullopt, {}}};
  EXPECT_EQ(history_search_filter(german, {"überblick", "änderungen"}).size(), 1u);

  auto settings = *json::parse_value(R"({"a":{"b":{"z":1,"c":2}},"n":null,"s":"x"})");
  // Six keys give three entries: n is null, s.t tries to step into a string, and missing is
  // absent. An object such as a.b comes back whole, and a.b.c can be asked for beside it.
  auto entries = user_setting_lookup(settings, {"a.b", "a.b.c", "n", "s.t", "missing", "s"});
  ASSERT_EQ(entries.size(), 3u);
  // Entries follow the order of the keys asked for, and z stays ahead of c as in the input.
  EXPECT_EQ(setting_entries_to_json(entries).value(),
            R"([{"key":"a.b","value":{"z":1,"c":2},"source":"user"},{"key":"a.b.c","value":2,"source":"user"},{"key":"s","value":"x","source":"user"}])");
}

TEST(Scans, FoldersSessionsCodexEntries) {
  test_support::TempDir dir{"quorrin-scan"};
  std::ofstream(dir / "file.txt") << "x";
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "file.txt", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto open_dir = [](const std::filesystem::path& p) { return os::Fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); };
  auto files = folder_file_names(open_dir(dir.path()));
  auto all = folder_entry_names(dir.path());
  // The file system decides the order of a listing, so the names are sorted before they are
  // compared.
  std::sort(all.begin(), all.end());
  // The link is left out although it points to a regular file: the entry's own type counts, not
  // its target's.
  EXPECT_EQ(files, (std::vector<std::string>{"file.txt"}));
  EXPECT_EQ(all, (std::vector<std::string>{"fifo", "file.txt", "link", "sub"}));
  // An empty folder is an empty list and not an error.
  EXPECT_EQ(folder_file_names(open_dir(dir / "sub")), std::vector<std::string>{});
  // An Fd that holds no descriptor is reported as an errno value, EBADF.
  EXPECT_EQ(folder_file_names(os::Fd{}).error(), EBADF);
  // The variant that takes a path gives an empty list for a missing folder, so its caller cannot
  // tell that from an empty one.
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
  // The agent "me" is left out by its id, not by its session: s1 is still listed because x has it
  // too. An agent without a session adds nothing, while the empty session of e is kept, and s2
  // appears twice because duplicates stay.
  EXPECT_EQ(other_agents_session_ids({p1, p2}, "me"), (std::vector<std::string>{"s1", "s2", "s2", ""}));
  // No agent has this id, so none is left out: the two s1 sessions count and y has none.
  EXPECT_EQ(other_agents_session_ids({p1}, "nobody").size(), 2u);

  auto data = json::parse_value(R"([{"name":"a","enabled":true,"stage":"beta","displayName":"A","description":"d"},
    {"name":"b","enabled":"true","stage":"s"},{"name":"c","enabled":false,"stage":""},{"name":"","enabled":true,"stage":"s"},
    {"name":"d","enabled":false,"stage":"ga","displayName":5},7])");
  auto entries = codex_config_entry_read(data->get_array());
  // Four of the six items are dropped: b has text for enabled, c an empty stage, one an empty
  // name, and 7 is no object.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (CodexConfigEntry{"a", true, "beta", "A", "d"}));
  // A displayName of the wrong type is treated as absent and does not cost the entry, unlike a
  // wrong type for enabled.
  EXPECT_EQ(entries[1], (CodexConfigEntry{"d", false, "ga", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace quorrin::agents
