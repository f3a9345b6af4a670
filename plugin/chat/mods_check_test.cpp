// The readers the mods check judges by: the mods of a working folder and
// the time of a status report.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/agents/filters.h"
#include "plugin/chat/mods_check.h"
#include "plugin/chat/side_commands.h"
#include "plugin/vuvudazid/folder_watcher.h"
#include "plugin/vuvudazid/test_support.h"

namespace quorrin::agents::chat {
namespace {

namespace stdfs = std::filesystem;

// One watcher result at a time: lost changes ask for the folder read
// whole, another watcher error is logged and asks for nothing, and only
// visible records count among the changed names.
TEST(ModsCheck, AWatchResultAsksForTheNamesItChangedOrAWholeRead) {
  namespace vz = quorrin::vuvudazid;
  struct Case {
    const char* name;
    vz::WatchResult result;
    bool something;
    bool rescan;
    std::set<std::string> names;
    bool logged;
  };
  const std::vector<Case> cases{
      {"lost changes", std::unexpected(std::string(vz::kWatchQueueOverflowed)), true, true, {}, false},
      {"a watcher error", std::unexpected(std::string("poll: Bad file descriptor")), false, false, {}, true},
      {"changed names",
       vz::WatchEvent{vz::WatchEvent::Kind::close_write, {"/d/a1.fmt.json", "/d/.a1.x.json.part", "/d/notes.txt"}},
       true, false, {"a1.fmt.json"}, false},
      {"nothing of ours", vz::WatchEvent{vz::WatchEvent::Kind::remove, {"/d/notes.txt"}}, false, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs;
    ModBurst burst;
    EXPECT_EQ(mod_status_watch_event(c.result, burst), c.something);
    EXPECT_EQ(burst.rescan, c.rescan);
    EXPECT_EQ(burst.names, c.names);
    EXPECT_EQ(logs.has("[vuvudazid] WARN mod_status.watch event_error err="), c.logged);
  }
}

TEST(ModsCheck, ReportTimesReadAsRfc3339Seconds) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> secs;
  };
  for (const Case& c : std::vector<Case>{
           {"2026-05-01T10:00:00Z", 1777629600},
           {"2026-05-01T12:00:00+02:00", 1777629600},
           {"2026-05-01T10:00:00.987Z", 1777629600},
           {"2026-05-01T05:30:00-04:30", 1777629600},
           {"2026-02-31T00:00:00Z", 1772496000},  // March 3
           {"1970-01-01T00:00:60Z", 60},           // a leap second
           {"+2026-05-01T10:00:00Z", 1777629600},
           {"2026-05-01t10:00:00Z", std::nullopt},
           {"2026-13-01T10:00:00Z", std::nullopt},
           {"2026-05-01T10:00Z", std::nullopt},
           {"2026-05-01T10:00:00", std::nullopt},
           {"2026-05-01 10:00:00Z", std::nullopt},
           {"2026-05-01T24:00:00Z", std::nullopt},
           {"2026-05-01T10:00:00+24:00", std::nullopt},
           {"2026--05-01T10:00:00Z", std::nullopt},
           {"-2026-05-01T10:00:00Z", std::nullopt},
           {"2026-05-01TZ", std::nullopt},
           {"99999999999999999999-01-01T00:00:00Z", std::nullopt},
       }) {
    EXPECT_EQ(mod_status_parse_time(c.text), c.secs) << c.text;
  }
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1777629600042));
  EXPECT_EQ(mod_status_time_text(t), "2026-05-01T10:00:00.042Z");
  EXPECT_EQ(mod_status_parse_time(mod_status_time_text(t)), 1777629600);
  EXPECT_EQ(mod_status_time_text(std::chrono::system_clock::time_point(std::chrono::seconds(-5))),
            "1970-01-01T00:00:00.000Z");
}

TEST(ModsCheck, ScanFindsNamedModsWithHooksOnceEach) {
  test_support::TempDir dir{"quorrin-mods"};
  EXPECT_TRUE(mod_status_scan(dir.path()).empty());  // no .claude/skills
  auto mod = [&](const std::string& folder, std::string_view manifest, bool hooks_file) {
    auto d = dir.path() / ".claude/skills" / folder;
    stdfs::create_directories(d / ".claude-plugin");
    if (hooks_file) {
      stdfs::create_directories(d / "hooks");
      std::ofstream(d / "hooks/hooks.json") << "{}";
    } else {
      stdfs::create_directories(d / "hooks/hooks.json");  // a folder is no hooks file
    }
    std::ofstream(d / ".claude-plugin/plugin.json") << manifest;
  };
  mod("b", R"({"name":"same"})", true);
  mod("a", R"({"name":"same"})", true);
  mod("c", R"({"name":""})", true);
  mod("d", R"({"name":"folder-hooks"})", false);
  mod("e", R"({"name":7})", true);
  mod("f", "not json", true);
  mod("g", R"({"name":"zeta","version":"1"})", true);
  auto found = mod_status_scan(dir.path());
  std::vector<ProjectMod> want{{"", dir.path() / ".claude/skills/c"},
                               {"same", dir.path() / ".claude/skills/a"},
                               {"zeta", dir.path() / ".claude/skills/g"}};
  EXPECT_EQ(found, want);
}

// The mod-status watch on a real folder: reports other processes write
// reach the page once per new text, in name order, and only from files
// this user owns and others cannot write.
struct ModWatch : testing::Test {
  vuvudazid::testing::TestApp app;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  stdfs::path dir;
  test_support::LogCapture logs;
  void SetUp() override {
    st->vuvudazid = app.state;
    st->folders = std::make_shared<vuvudazid::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                               app.dir.path() / "home");
    st->events = app.events;
    dir = *mod_status_dir(*st);
    std::thread([s = st.get()] { mod_status_watch_task(*s); }).detach();
    for (int i = 0; i < 500 && !vuvudazid::testing::any_line(logs.lines(), "mod_status.watch started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The state's teardown ends the watch and waits for it.
  void TearDown() override { st.reset(); }
  static std::string rec(std::string_view plugin, std::string_view state = "ready", std::string_view extra = "") {
    return R"({"agentId":"a1","plugin":")" + std::string(plugin) + R"(","state":")" + std::string(state) + "\"" +
           std::string(extra) + R"(,"at":"2026-05-01T10:00:00Z"})";
  }
  // Written whole and renamed, as a mod's hook does.
  void put(const std::string& name, std::string_view text) {
    const auto tmp = dir / ("." + name + ".part");
    std::ofstream(tmp, std::ios::binary) << text;
    stdfs::rename(tmp, dir / name);
  }
  // What reached the page before a fence: a record of its own, written
  // last and named after every other, so that it is read after them (in
  // the same burst or a later one). The fence's own report is left out.
  int fences = 0;
  std::vector<std::string> settled() {
    const std::string at = "fence-" + std::to_string(++fences);
    put("zz.fence.json", R"({"agentId":"zz","plugin":"fence","state":"ready","at":")" + at + "\"}");
    std::vector<std::string> got;
    auto seen = [&] {
      return std::any_of(got.begin(), got.end(), [&](const std::string& e) { return e.find(at) != std::string::npos; });
    };
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         !seen() && std::chrono::steady_clock::now() < end;) {
      for (auto& e : app.events->take()) got.push_back(std::move(e));
      if (!seen()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(seen()) << "the fence never arrived";
    std::erase_if(got, [](const std::string& e) { return e.find(R"("agentId":"zz")") != std::string::npos; });
    return got;
  }
  // With the folder open to others nothing is read, the fence neither: the
  // burst it ends in is the one that is turned away.
  std::vector<std::string> settled_untrusted() {
    const size_t before = logs.matching("mod_status.untrusted_dir").size();
    put("zz.fence.json", R"({"agentId":"zz","plugin":"fence","state":"ready","at":"untrusted"})");
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         logs.matching("mod_status.untrusted_dir").size() == before && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(logs.matching("mod_status.untrusted_dir").size(), before);
    return app.events->take();
  }
};

TEST_F(ModWatch, EachNewTextIsSentOnce) {
  struct stat s {};
  ASSERT_EQ(::lstat(dir.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  put("a1.fmt.json", rec("fmt"));
  auto ready = settled();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], R"(agents:mod-status {"agentId":"a1","plugin":"fmt","state":"ready","event":null,"message":null,"sessionId":null,"at":"2026-05-01T10:00:00Z"})");
  put("a1.fmt.json", rec("fmt"));  // the same text again
  EXPECT_TRUE(settled().empty());
  // Deleted, then the same text in a later burst: sent again.
  stdfs::remove(dir / "a1.fmt.json");
  EXPECT_TRUE(settled().empty());
  put("a1.fmt.json", rec("fmt"));
  EXPECT_EQ(settled().size(), 1u);
}

TEST_F(ModWatch, SizesBadTextsAndErrors) {
  const std::string exact = rec("big");
  put("a1.big.json", exact + std::string(kModStatusMax - exact.size(), ' '));
  put("a1.huge.json", exact + std::string(kModStatusMax + 1 - exact.size(), ' '));
  auto sent = settled();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("plugin":"big")"), std::string::npos);
  EXPECT_TRUE(logs.has("[vuvudazid] WARN mod_status.oversize file=a1.huge.json"));
  // Not a record: logged once per text; the fixed text is sent.
  put("a1.bad.json", "{not json");
  EXPECT_TRUE(settled().empty());
  put("a1.bad.json", "{not json");
  EXPECT_TRUE(settled().empty());
  EXPECT_EQ(logs.matching("mod_status.unreadable file=a1.bad.json").size(), 1u);
  put("a1.bad.json", rec("bad", "error"));
  EXPECT_EQ(settled().size(), 1u);
  EXPECT_TRUE(logs.has("[vuvudazid] WARN mod_status.error agent=a1 plugin=bad event=-"));
  // A duplicate key or another state word is no record.
  put("a1.dup.json", R"({"agentId":"a1","agentId":"a2","plugin":"p","state":"ready","at":"t"})");
  put("a1.word.json", rec("w", "loaded"));
  EXPECT_TRUE(settled().empty());
}

TEST_F(ModWatch, TenFilesAtOnceAreOneBurstInNameOrder) {
  for (int i = 9; i >= 0; --i) put("a1.m" + std::to_string(i) + ".json", rec("m" + std::to_string(i)));
  auto sent = settled();
  ASSERT_EQ(sent.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_NE(sent[i].find("\"plugin\":\"m" + std::to_string(i) + "\""), std::string::npos) << i;
}

TEST_F(ModWatch, FilesAndFoldersOthersCouldWriteAreNotBelieved) {
  put("a1.other.json", rec("other"));
  ASSERT_EQ(::chown((dir / "a1.other.json").c_str(), test_support::kNobodyId, test_support::kNobodyId), 0);
  ::chmod((dir / "a1.other.json").c_str(), 0644);
  std::ofstream(app.dir.path() / "elsewhere.json") << rec("link");
  stdfs::create_symlink(app.dir.path() / "elsewhere.json", dir / "a1.link.json");
  put("a1.gw.json", rec("gw"));
  ::chmod((dir / "a1.gw.json").c_str(), 0664);
  // chmod and chown are changes too: whatever the watch saw, nothing is sent.
  EXPECT_TRUE(settled().empty());
  EXPECT_TRUE(mod_status_list(dir, "a1").empty());
  // The folder opened to others: nothing is read until it is private again.
  ::chmod(dir.c_str(), 0777);
  put("a1.fine.json", rec("fine"));
  EXPECT_TRUE(settled_untrusted().empty());
  EXPECT_TRUE(logs.has("[vuvudazid] WARN mod_status.untrusted_dir err="));
}

}  // namespace
}  // namespace quorrin::agents::chat
