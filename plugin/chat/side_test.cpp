// The quota table's timing rules on a clock of the test's own with a
// refresher that records what it was asked, the cache file names, and the
// reading of the engine's Codex flag list.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <limits>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/kernel/app_state.h"
#include "plugin/chat/quota.h"
#include "plugin/command_run/runs.h"
#include "plugin/engine_link/conn_io.h"
#include "platform/shell/ipc.h"

#include <sys/socket.h>
#include <unistd.h>
#include "plugin/chat/side_commands.h"
#include "plugin/command_run/command_runs.h"

namespace quorrin::agents::chat {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

struct Recording final : QuotaRefresher {
  std::vector<std::pair<std::string, std::optional<std::string>>> asked;
  void run(QuotaTable&, const std::string& key, const std::optional<std::string>& config_dir,
           const std::optional<std::filesystem::path>&) override {
    asked.emplace_back(key, config_dir);
  }
};

struct QuotaRig {
  test_support::TempDir dir{"quorrin-quota"};
  QuotaTable table;
  Recording refresher;
  uint64_t wall = 1'800'000'000'000;
  std::chrono::steady_clock::time_point mono{};
  std::vector<std::function<void()>> threads;
  bool threads_fail = false;
  QuotaDeps deps() {
    QuotaDeps d;
    d.table = &table;
    d.clock = QuotaClock{[this] { return wall; }, [this] { return mono; }};
    d.refresher = &refresher;
    d.start = [this](std::function<void()> f) {
      if (threads_fail) return false;
      threads.push_back(std::move(f));
      return true;
    };
    d.quota_dir = dir.path();
    return d;
  }
  bj::value call(std::optional<std::string> config = std::nullopt) { return chat_quota_run(deps(), config); }
  void run_threads() {
    for (auto& t : threads) t();
    threads.clear();
  }
  void advance(std::chrono::milliseconds d) {
    wall += static_cast<uint64_t>(d.count());
    mono += d;
  }
  // What a refresh stores: a snapshot fetched now.
  void store(const std::string& key, double five_hour_percent) {
    std::lock_guard lk(table.mu);
    auto& s = table.entries[key];
    QuotaSnapshot snap;
    snap.five_hour = QuotaWindow{five_hour_percent, "soon", std::nullopt};
    s.snapshot = snap;
    s.fetched_at_ms = wall;
    s.fetched = mono;
    s.refreshing = false;
  }
};

TEST(Quota, FirstCallIsNullAndStartsOneRefreshThenTheTwoMinuteRule) {
  QuotaRig r;
  EXPECT_EQ(r.call(), nullptr);
  EXPECT_EQ(r.call(""), nullptr);  // the same account: still refreshing
  EXPECT_EQ(r.threads.size(), 1u);
  r.run_threads();
  ASSERT_EQ(r.refresher.asked.size(), 1u);
  EXPECT_EQ(r.refresher.asked[0], (std::pair<std::string, std::optional<std::string>>{"", std::nullopt}));
  r.store("", 42.5);
  EXPECT_EQ(bj::serialize(r.call()),
            R"({"fiveHour":{"percent":4.25E1,"resetsAt":"soon","label":null},"sevenDay":null,"scoped":null,"ageMs":0})");
  r.advance(119s);
  EXPECT_EQ(r.call().at("ageMs"), 119000u);
  EXPECT_TRUE(r.threads.empty());
  r.advance(1s);
  EXPECT_EQ(r.call().at("ageMs"), 120000u);
  EXPECT_EQ(r.threads.size(), 1u);
  // A retry-after time in the future holds the next refresh back.
  r.threads.clear();
  {
    std::lock_guard lk(r.table.mu);
    auto& s = r.table.entries[""];
    s.refreshing = false;
    s.retry_after = r.mono + 30s;
  }
  r.advance(10s);
  r.call();
  EXPECT_TRUE(r.threads.empty());
  r.advance(20s);
  r.call();
  EXPECT_EQ(r.threads.size(), 1u);
}

TEST(Quota, CacheFilesNamesMergeAndAThreadThatCannotStart) {
  // FNV-1a 64 known values.
  EXPECT_EQ(quota_fnv1a_hex(""), "cbf29ce484222325");
  EXPECT_EQ(quota_fnv1a_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(quota_fnv1a_hex("foobar"), "85944171f73967e8");
  EXPECT_EQ(quota_cache_file_name(""), "account.json");
  EXPECT_EQ(quota_cache_file_name("a"), "af63dc4c8601ec8c.json");
  EXPECT_NE(quota_cache_file_name("/home/u/.claude"), quota_cache_file_name("/home/u/.claude/"));

  QuotaRig r;
  // A snapshot on disk from a minute ago, one window not a finite number.
  std::ofstream(r.dir.path() / "af63dc4c8601ec8c.json")
      << R"({"fetchedAtMs":)" << r.wall - 60000 << R"(,"attemptedAtMs":)" << r.wall - 60000
      << R"(,"retryAfterMs":0,"failures":0,"snapshot":{"fiveHour":{"percent":12},"sevenDay":{"percent":3,"label":"Week"}}})";
  auto v = r.call("a");
  EXPECT_EQ(bj::serialize(v),
            R"({"fiveHour":{"percent":1.2E1,"resetsAt":null,"label":null},"sevenDay":{"percent":3E0,"resetsAt":null,"label":"Week"},"scoped":null,"ageMs":60000})")
      << bj::serialize(v);
  // A window whose figure is not a finite number has none.
  r.store("a", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(r.call("a").at("fiveHour").at("percent"), nullptr);
  EXPECT_TRUE(r.threads.empty());  // a minute old: no refresh yet
  // Older than 12 hours: not taken.
  std::ofstream(r.dir.path() / "account.json")
      << R"({"fetchedAtMs":)" << r.wall - 13ull * 3600 * 1000 << R"(,"snapshot":{"fiveHour":{"percent":1}}})";
  r.threads_fail = true;
  EXPECT_EQ(r.call(), nullptr);
  EXPECT_FALSE(r.table.entries[""].refreshing);  // not left set when the thread cannot start
  r.threads_fail = false;
  r.call();
  EXPECT_EQ(r.threads.size(), 1u);
}

TEST(CodexConfigEntries, MalformedElementsAreSkipped) {
  auto entries = [](std::string_view reply) { return bj::serialize(codex_config_entries(bj::parse(reply))); };
  EXPECT_EQ(entries(R"({"data":[)"
                    R"({"name":"a","enabled":true,"stage":"beta","displayName":"A","description":"d"},)"
                    R"({"name":"b","enabled":false,"stage":"stable","displayName":3},)"
                    R"({"name":"","enabled":true,"stage":"x"},)"
                    R"({"name":"c","enabled":"true","stage":"x"},)"
                    R"({"name":"d","enabled":true},)"
                    R"({"name":"e","enabled":true,"stage":""},)"
                    R"(7]})"),
            R"([{"name":"a","displayName":"A","description":"d","enabled":true,"stage":"beta"},)"
            R"({"name":"b","displayName":null,"description":null,"enabled":false,"stage":"stable"}])");
  for (auto none : {R"({})", R"({"data":{}})", R"([])", R"("x")"}) EXPECT_EQ(entries(none), "[]") << none;
}

// A Linux machine's Claude Code scopes in one script, run by a real bash
// with its own HOME: missing files, a folder where a file should be, and
// bytes split by the sizes the script printed.
TEST(ClaudeHostScopes, OneScriptReadsTheFourFilesAndItsOutputSplits) {
  test_support::TempDir dir{"side-scopes"};
  auto home = dir.path() / "home with space";
  auto clone = dir.path() / "it's a clone";
  std::filesystem::create_directories(home / ".claude");
  std::filesystem::create_directories(clone / ".claude/settings.local.json");  // a folder
  std::ofstream(home / ".claude/settings.json") << R"({"editorMode":"vim"})";
  std::ofstream(home / ".claude.json") << "{\"theme\":\"d\u00e4rk\"}\n";
  std::ofstream(dir.path() / "script") << claude_scopes_host_script(clone.string() + "/");
  std::string cmd = "HOME='" + home.string() + "' bash -s < '" + (dir.path() / "script").string() + "'";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(f);
  char buf[4096];
  for (size_t n; (n = ::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(f), 0) << out;
  auto r = claude_scopes_host_parse(out, clone.string() + "/");
  ASSERT_TRUE(r) << r.error().chain() << "\n" << out;
  EXPECT_EQ(r->home, home.string());
  ASSERT_EQ(r->scopes.size(), 4u);
  using vuvudazid::SettingsText;
  EXPECT_TRUE(std::holds_alternative<vuvudazid::SettingsUnreadable>(r->files.at(r->scopes[0].path))) << out;
  EXPECT_TRUE(std::holds_alternative<vuvudazid::SettingsAbsent>(r->files.at(r->scopes[1].path))) << out;
  EXPECT_EQ(std::get<SettingsText>(r->files.at(r->scopes[2].path)).text, R"({"editorMode":"vim"})");
  EXPECT_EQ(std::get<SettingsText>(r->files.at(r->scopes[3].path)).text, "{\"theme\":\"d\u00e4rk\"}\n");
  // Bytes that do not add up to the sizes (a file written meanwhile): every
  // file unreadable; a HOME that is not absolute: refused.
  auto torn = claude_scopes_host_parse("/h\nFILE 3\nFILE 2\nabcd", std::nullopt);
  ASSERT_TRUE(torn);
  ASSERT_EQ(torn->scopes.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<vuvudazid::SettingsUnreadable>(torn->files.at(torn->scopes[0].path)));
  EXPECT_EQ(claude_scopes_host_parse("h\nM\nM\n", std::nullopt).error(), Failure("remoteHomeUnknown"));
  EXPECT_EQ(claude_scopes_host_parse("", std::nullopt).error(), Failure("remoteHomeUnknown"));
}

TEST(MuseReviewVerdict, AnswersOfTheProbeSession) {
  for (auto [answer, word] : std::vector<std::pair<const char*, const char*>>{
           {R"({"id":"probe-start","result":{"session":null}})", "available"},
           {R"({"result":{"session":1},"error":{"message":"automated reviewer is unavailable"}})", "available"},
           {R"({"error":{"message":"profile: automated reviewer is unavailable here"}})", "unavailable"},
           {R"({"error":{"message":"something else"}})", "none"},
           {R"({"result":{}})", "none"},
           {R"({"error":"automated reviewer is unavailable"})", "none"},
           {R"(["result"])", "none"}})
    EXPECT_EQ(muse_review_verdict_word(bj::parse(answer)), word) << answer;
}

// The gates before a Codex settings exchange, on an engine link with a
// connection of the test's own: the engine's features, then some client
// holding the agent; nothing is sent when either refuses.
TEST(CodexConfigGates, UnsupportedEngineThenNoChild) {
  test_support::TempDir dir{"side-codex"};
  test_support::LogCapture logs;
  AppState st;
  CommandRuns runs;
  Dispatcher d{Dispatcher::Hooks{[&] { return &st; }, [&] { return &runs; }, nullptr, nullptr}};
  harness_config_commands_install(d);
  {
    vuvudazid::Project p;
    p.id = "p1";
    p.path = dir.path();
    vuvudazid::Agent a;
    a.id = "c1";
    a.kind = vuvudazid::HarnessKind::codex;
    a.in_place = true;
    p.agents = {a};
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(std::move(p));
  }
  auto call = [&](const std::string& name, bj::object args) {
    auto answer = std::make_shared<std::optional<platform::shell::IpcAnswer>>();
    platform::shell::Invocation inv;
    inv.cmd = "plugin:agents|" + name;
    inv.args = std::move(args);
    inv.responder = platform::shell::Responder([answer](platform::shell::IpcAnswer a) { *answer = std::move(a); });
    EXPECT_TRUE(d.invoke(name, inv));
    return answer->has_value() ? (*answer)->body : std::string("<no answer>");
  };
  const bj::object args{{"projectId", "p1"}, {"agentId", "c1"}};
  // This PC's link is there with no engine on it: it announced nothing.
  EXPECT_EQ(call("gui_codex_config", args), R"("codexConfigUnsupported")");
  EXPECT_TRUE(logs.has("INFO gui.codex_config agent=c1 sent=false outcome=codexConfigUnsupported"));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto io = std::make_shared<engine_link::EngineConnIo>();
  io->pump_idle = true;
  engine_link::engine_link_attach_connection(*st.engine, std::make_shared<engine_link::EngineConnection>("t", io, sv[0]));
  st.engine->features.set({"setEffort", "mcp"});
  EXPECT_EQ(call("gui_codex_config", args), R"("codexConfigUnsupported")");
  EXPECT_TRUE(logs.has("INFO gui.codex_config agent=c1 sent=false outcome=codexConfigUnsupported"));
  st.engine->features.set({"codexConfig"});
  bj::object set = args;
  set["key"] = "features.fast_mode";
  set["enabled"] = true;
  EXPECT_EQ(call("gui_codex_config_set", set), R"("noChild")");
  EXPECT_TRUE(logs.has("INFO gui.codex_config_set agent=c1 keys=features.fast_mode outcome=noChild"));
  // Nothing went out on the engine's side of the socket.
  char buf[64];
  EXPECT_EQ(::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), -1);
  engine_link::engine_link_attach_connection(*st.engine, nullptr);
  ::close(sv[1]);
}

// Rere Doru's settings read, on the side where the app reads the file
// itself (named by the test): dotted keys, nulls, whole objects, the 500
// keys, and files it refuses.
TEST(MuseSettingsRead, DottedKeysOnTheNativeSideAndNothingElsewhere) {
  test_support::TempDir dir{"side-muse"};
  test_support::LogCapture logs;
  AppState st;
  {
    vuvudazid::Project p;
    p.id = "p1";
    p.path = dir.path();
    vuvudazid::Agent local, remote;
    local.id = "m1";
    local.kind = vuvudazid::HarnessKind::muse;
    local.in_place = true;
    remote = local;
    remote.id = "m2";
    remote.host_id = "h1";
    p.agents = {local, remote};
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(std::move(p));
  }
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "cfg").c_str(), 1);
  auto file = dir.path() / "cfg/muse/settings.json";
  std::filesystem::create_directories(file.parent_path());
  auto native = [] { return LocalSide::native; };
  auto read = [&](std::vector<std::string> keys, const char* agent = "m1",
                  std::function<LocalSide()> side = nullptr) -> std::string {
    auto r = muse_config_read_execute(st, "p1", agent, keys, side ? side : native);
    if (!r) return "error " + r.error().chain();
    return bj::serialize(bj::parse(*setting_entries_to_json(*r)));
  };
  EXPECT_EQ(read({"model"}), "[]");  // no file yet
  std::ofstream(file) << R"({"model":"muse-spark-1.3","tui":{"voice_enabled":true,"editor_mode":null},"tools":{"web_search":{"mode":"live"}}})";
  EXPECT_EQ(read({"model", "tui.voice_enabled", "tui.editor_mode", "tools", "tui.voice_enabled.deeper", "none"}),
            R"([{"key":"model","value":"muse-spark-1.3","source":"user"},)"
            R"({"key":"tui.voice_enabled","value":true,"source":"user"},)"
            R"({"key":"tools","value":{"web_search":{"mode":"live"}},"source":"user"}])");
  std::vector<std::string> many(599, "none");
  many.push_back("model");
  EXPECT_EQ(read(many), "[]");
  EXPECT_EQ(logs.matching("muse_config.read keys=500 found=0").size(), 1u);
  EXPECT_EQ(read({"model"}, "m1", [] { return LocalSide::thisPc; }), "[]");
  EXPECT_EQ(read({"model"}, "m2"), "[]");
  EXPECT_EQ(logs.matching("gui.muse_config agent=m2 outcome=skipped reason=museSettingsRemote").size(), 1u);
  EXPECT_EQ(read({"model"}, "m9"), "error agent not found");
  // Files it will not read leave the answer empty, and say why.
  std::ofstream(file) << "{not json";
  EXPECT_EQ(read({"model"}), "[]");
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(read({"model"}), "[]");
  EXPECT_EQ(logs.matching("muse_config.read_refused file=settings.json reason=museSettingsCorrupt").size(), 2u);
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quorrin::agents::chat
