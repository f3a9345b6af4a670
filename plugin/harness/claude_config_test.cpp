#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/fs/fs.h"
#include "base/json/tape.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/harness/claude_config.h"

namespace quorrin::harness {
namespace {

std::string read(const std::filesystem::path& p) { return fs::read_file(p).value_or("<missing>"); }
size_t entries(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(ClaudeConfig, AtomicWritesAndTheirLock) {
  test_support::TempDir tmp("claude-config");
  test_support::LogCapture logs;
  auto p = tmp / "deep/er/settings.json";
  ASSERT_TRUE(claude_config_write_atomic(p, "{\"a\":1}"));
  EXPECT_EQ(read(p), "{\"a\":1}");
  struct stat st{};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(claude_config_write_atomic(tmp / "hook.sh", "", AtomicConfigWrite{true, std::nullopt, {}}));
  ::stat((tmp / "hook.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(read(tmp / "hook.sh"), "");

  // Four taken temporary names in a row: the target keeps its content.
  AtomicConfigWrite taken;
  taken.temp_hex = [] { return std::string(32, 'a'); };
  std::ofstream(tmp / ("deep/er/settings.json." + std::string(32, 'a') + ".tmp")) << "x";
  auto r = claude_config_write_atomic(p, "new", taken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::file_exists);
  EXPECT_EQ(read(p), "{\"a\":1}");
  EXPECT_TRUE(logs.has("config.write_failed file=settings.json kind="));

  // Paths without a file name.
  for (std::filesystem::path bad : {std::filesystem::path("/"), tmp / "x/.."}) {
    logs.clear();
    auto e = claude_config_write_atomic(bad, "x");
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message, "config path has no file name");
    EXPECT_TRUE(logs.has("config.write_failed file= kind=")) << logs.lines().size();
    EXPECT_FALSE(claude_config_lock(bad));
  }
  // A trailing separator still names the file.
  ASSERT_TRUE(claude_config_write_atomic(tmp.path().string() + "/named/", "n"));
  EXPECT_EQ(read(tmp / "named"), "n");

  // The lock file of ~/.claude.json begins with two dots, and excludes.
  {
    auto held = claude_config_lock(tmp / ".claude.json");
    ASSERT_TRUE(held);
    EXPECT_TRUE(std::filesystem::exists(tmp / "..claude.json.vuvudazid-lock"));
    EXPECT_FALSE(fs::LockFile::try_acquire(tmp / "..claude.json.vuvudazid-lock"));
  }
  EXPECT_TRUE(fs::LockFile::try_acquire(tmp / "..claude.json.vuvudazid-lock"));
}

TEST(ClaudeConfig, TrustProjectEdits) {
  test_support::TempDir home("claude-home");
  auto cfg = home / ".claude.json";
  TrustOptions o{home.path(), {}};
  ASSERT_TRUE(claude_trust_project("/w/p", o));
  EXPECT_EQ(read(cfg), "{\n  \"projects\": {\n    \"/w/p\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}");
  // Already trusted: nothing is written.
  auto stamp = fs::file_stamp(cfg);
  ASSERT_TRUE(claude_trust_project("/w/p", o));
  EXPECT_EQ(fs::file_stamp(cfg), stamp);
  // false, or a string, is set in place; order and other members stay.
  std::ofstream(cfg) << R"({"z":1,"projects":{"/w/q":{"a":1,"hasTrustDialogAccepted":"no","b":2}},"y":2})";
  ASSERT_TRUE(claude_trust_project("/w/q", o));
  EXPECT_EQ(read(cfg), "{\n  \"z\": 1,\n  \"projects\": {\n    \"/w/q\": {\n      \"a\": 1,\n      "
                       "\"hasTrustDialogAccepted\": true,\n      \"b\": 2\n    }\n  },\n  \"y\": 2\n}");
  // Shapes it does not know are left alone.
  for (std::string text : {"[1,2]", R"({"projects":"x"})", R"({"projects":{"/w/p":7}})"}) {
    std::ofstream(cfg) << text;
    ASSERT_TRUE(claude_trust_project("/w/p", o)) << text;
    EXPECT_EQ(read(cfg), text);
  }
  std::ofstream(cfg) << "";
  auto bad = claude_trust_project("/w/p", o);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("updating trust in " + cfg.string() + ": invalid JSON")) << bad.error();
  EXPECT_EQ(read(cfg), "");
  EXPECT_EQ(entries(home.path()), 2u);  // the file and its lock file: no temporary file left
}

// Claude Code rewrites its file between the app's read and its rename: the
// edit is made again on what Claude Code wrote, and neither change is lost.
TEST(ClaudeConfig, TrustEditKeepsAConcurrentRewrite) {
  test_support::TempDir home("claude-race");
  auto cfg = home / ".claude.json";
  std::ofstream(cfg) << R"({"numStartups":1})";
  int rewrites = 0;
  TrustOptions o{home.path(), [&] {
                   if (rewrites++ < 2)
                     std::ofstream(cfg) << R"({"numStartups":)" << rewrites + 1 << R"(,"tipsHistory":{}})";
                 }};
  ASSERT_TRUE(claude_trust_project("/w/p", o));
  EXPECT_EQ(rewrites, 3);
  auto v = json::parse_value(read(cfg));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("numStartups"), 3);
  EXPECT_TRUE(v->as_object().contains("tipsHistory"));
  EXPECT_EQ(v->at("projects").at("/w/p").at("hasTrustDialogAccepted"), true);
  // A file that never holds still is given up on, and left as it was written.
  TrustOptions restless{home.path(), [&] { std::ofstream(cfg) << R"({"n":)" << rewrites++ << "}"; }};
  auto r = claude_trust_project("/w/other", restless);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("kept changing"), std::string::npos);
  EXPECT_FALSE(json::parse_value(read(cfg))->as_object().contains("projects"));
}

TEST(CodexConfigKeys, OnlyFeatureFlags) {
  for (auto ok : {"features.abc_1", "features.a-b", "features.X9"}) EXPECT_TRUE(codex_config_feature_key_check(ok)) << ok;
  for (auto bad : {"features.", "features.a.b", "features.a b", "features.\xc3\xa9", "Features.x", "feature.x", "",
                   "model"})
    EXPECT_FALSE(codex_config_feature_key_check(bad)) << bad;
}

}  // namespace
}  // namespace quorrin::harness
