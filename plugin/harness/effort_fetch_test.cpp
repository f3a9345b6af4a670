// The effort-defaults task against a real HTTPS server on loopback, fetched
// with the real curl: the cache load, a fetch that changes the table, one
// that does not, and the answers that must leave table and cache alone.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/harness/effort_defaults.h"
#include "tests/support/https_files.h"

namespace quorrin::harness {
namespace {

// The last test checks that the built-in address ends with this same path.
constexpr std::string_view kPath = "/agents/v1/effort-defaults.json";

// The task's callbacks capture this, so a Rig must stay where it was built for as long as its task
// is used.
struct Rig {
  test_support::HttpsFiles server;
  test_support::TempDir app{"effort-app"};
  EffortModelMap table;
  std::vector<EffortModelMap> emitted;
  EffortDefaultsTask task;
  // The CA bundle variable is set for the whole process, so the curl child inherits it and accepts
  // the loopback server's certificate. A later Rig overwrites it with its own server's file.
  Rig() {
    ::setenv("CURL_CA_BUNDLE", server.ca_file().c_str(), 1);
    task.dir = app.path();
    // No lock is needed: the tests call the load and the passes directly, on their own thread,
    // rather than starting the endless task body.
    task.store = [this](const EffortModelMap& m) { return effort_defaults_swap(table, m); };
    task.emit = [this](const EffortModelMap& m) -> std::expected<void, std::string> {
      emitted.push_back(m);
      return {};
    };
    task.url_setting = [this] { return std::optional<std::string>(server.url(kPath)); };
  }
  std::string cache() const { return fs::read_file(app / "effort-defaults.json").value_or("<none>"); }
};

TEST(EffortDefaultsFetch, CacheFirstThenAFetchThatChangesAndOneThatDoesNot) {
  Rig r;
  test_support::LogCapture logs;
  const std::string one = R"({"schemaVersion":1,"models":{"claude-opus-4":"high"}})";
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
  // before the load reads it.
  std::ofstream(r.app / "effort-defaults.json") << one;
  effort_defaults_cache_load(r.task);
  EXPECT_TRUE(logs.has("INFO effort_defaults.cache_loaded models=1"));
  ASSERT_EQ(r.emitted.size(), 1u);
  EXPECT_EQ(r.table, (EffortModelMap{{"claude-opus-4", "high"}}));

  // The same table: nothing written, nothing told.
  r.server.put(kPath, one);
  effort_defaults_fetch_pass(r.task);
  EXPECT_EQ(logs.matching("INFO effort_defaults.fetched models=1 changed=false duration_ms=").size(), 1u);
  EXPECT_EQ(r.emitted.size(), 1u);

  // A new table with a key of its own: stored, cached without that key, told once.
  r.server.put(kPath, R"({"models":{"claude-sonnet-4-5":"medium","claude-opus-4":"xhigh"},"schemaVersion":1,"x":[1]})");
  effort_defaults_fetch_pass(r.task);
  EXPECT_EQ(logs.matching("INFO effort_defaults.fetched models=2 changed=true").size(), 1u);
  const EffortModelMap two{{"claude-opus-4", "xhigh"}, {"claude-sonnet-4-5", "medium"}};
  EXPECT_EQ(r.table, two);
  ASSERT_EQ(r.emitted.size(), 2u);
  EXPECT_EQ(r.emitted[1], two);
  EXPECT_EQ(r.cache(), R"({"schemaVersion":1,"models":{"claude-opus-4":"xhigh","claude-sonnet-4-5":"medium"}})");
  // A temporary file left behind by the cache write would show up in this listing.
  for (const auto& e : std::filesystem::directory_iterator(r.app.path()))
    EXPECT_EQ(e.path().filename(), "effort-defaults.json");
}

TEST(EffortDefaultsFetch, RefusedAnswersKeepTableAndCache) {
  Rig r;
  const std::string good = R"({"schemaVersion":1,"models":{"claude-opus-4":"high"}})";
  r.server.put(kPath, good);
  effort_defaults_fetch_pass(r.task);
  // Byte equality holds because this text is already in the compact form and key order the cache
  // writer produces.
  ASSERT_EQ(r.cache(), good);
  std::string many = R"({"schemaVersion":1,"models":{)";
  // Ids run from claude-a-0 to claude-a-256: 257 distinct, well-formed entries with a valid level,
  // one over the limit, so the count alone causes the refusal.
  for (int i = 0; i < 257; ++i) many += (i ? "," : "") + std::string("\"claude-a-") + std::to_string(i) + "\":\"low\"";
  many += "}}";
  struct Row {
    std::string body;
    // Matched as part of a log line. The 70000-byte row gives only the common prefix, so it passes
    // whichever step refuses the body.
    std::string line;  // what the log says
  } rows[] = {
      {R"({"schemaVersion":2,"models":{"claude-opus-4":"high"}})",
       "WARN effort_defaults.invalid reason=unsupported schemaVersion 2 bytes=53"},
      {R"({"schemaVersion":1,"models":{}})", "WARN effort_defaults.invalid reason=implausible model count 0"},
      {many, "WARN effort_defaults.invalid reason=implausible model count 257"},
      {R"({"schemaVersion":1,"models":{"claude-opus-4":"high","gpt-4":"high"}})",
       "WARN effort_defaults.invalid reason=malformed model id"},
      {R"({"schemaVersion":1,"models":{"claude-opus-4":"ultra"}})",
       "WARN effort_defaults.invalid reason=unknown level for claude-opus-4"},
      {R"({"schemaVersion":1,"models":{"claude-opus-4":"hi)" "\xff" R"("}})",
       "WARN effort_defaults.fetch_failed reason=response is not UTF-8 duration_ms="},
      {std::string(70000, ' '), "WARN effort_defaults."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    // A fresh capture for each row, so a line logged for an earlier row cannot satisfy this one.
    test_support::LogCapture logs;
    r.server.put(kPath, row.body);
    effort_defaults_fetch_pass(r.task);
    EXPECT_TRUE(logs.has(row.line)) << (logs.lines().empty() ? "" : logs.lines().back());
    EXPECT_EQ(r.table, (EffortModelMap{{"claude-opus-4", "high"}}));
    EXPECT_EQ(r.cache(), good);
    // The single event is the one from the good answer fetched before the loop.
    EXPECT_EQ(r.emitted.size(), 1u);
  }
  // No server at all: curl's own exit code.
  r.server.stop();
  test_support::LogCapture logs;
  effort_defaults_fetch_pass(r.task);
  EXPECT_TRUE(logs.has("WARN effort_defaults.fetch_failed reason=curl exit 7 duration_ms=")) << logs.lines().back();
  EXPECT_EQ(r.cache(), good);
}

TEST(EffortDefaultsFetch, NoAppFolderStillStoresAndTells) {
  Rig r;
  // Only the task forgets the folder. It still exists on disk, so the last check can show that
  // nothing was written there.
  r.task.dir.reset();
  r.server.put(kPath, R"({"schemaVersion":1,"models":{"claude-opus-4":"low"}})");
  // Returns at once without a folder, hence no event before the fetch.
  effort_defaults_cache_load(r.task);
  EXPECT_TRUE(r.emitted.empty());
  effort_defaults_fetch_pass(r.task);
  EXPECT_EQ(r.table, (EffortModelMap{{"claude-opus-4", "low"}}));
  EXPECT_EQ(r.emitted.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(r.app / "effort-defaults.json"));
}

TEST(EffortDefaultsFetch, OnlyAnHttpsSettingReplacesTheBuiltInAddress) {
  const std::string built_in(kEffortDefaultsBuiltInUrl);
  EXPECT_TRUE(built_in.starts_with("https://") && built_in.ends_with(kPath));
  // No Rig here: choosing the address is a pure function of the setting, so nothing is fetched.
  // The rows cover an absent, an empty, a plain http, an upper-case and a non-UTF-8 setting.
  struct Row {
    std::optional<std::string> setting;
    std::string want;
  } rows[] = {
      {std::nullopt, built_in},
      {"https://127.0.0.1:9/x.json", "https://127.0.0.1:9/x.json"},
      {"http://127.0.0.1:9/x.json", built_in},
      {"HTTPS://127.0.0.1:9/x.json", built_in},
      {std::string("https://h/\xff"), built_in},
      {"", built_in},
  };
  for (const auto& row : rows) EXPECT_EQ(effort_defaults_source(row.setting), row.want) << row.setting.value_or("-");
}

}  // namespace
}  // namespace quorrin::harness
