// The readers the mods check judges by: the mods of a working folder and
// the time of a status report.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.h"
#include "plugin/chat/mods_check.h"

namespace quorrin::agents::chat {
namespace {

namespace stdfs = std::filesystem;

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

}  // namespace
}  // namespace quorrin::agents::chat
