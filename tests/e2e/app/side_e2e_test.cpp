// The chat pane's side tools through the real quorrin and its page IPC:
// the model pickers' lists (a stand-in `codex` on PATH answering its
// version and its app-server's model list), Claude Code's settings scopes
// as real files, a session's own title against the rename marker, the
// user's slash commands, the mods' statuses and the branch of real git
// repositories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "plugin/chat/quota.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/fakes/fake_model.h"
#include "tests/support/distro_marker.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::app {
namespace {

using test_support::write_file;
using Answer = std::pair<std::string, std::string>;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

struct Sandbox : test_support::AppSandbox {
  stdfs::path app_data() const { return data() / "com.quorrin.nightly"; }
  stdfs::path kit_data() const { return data() / "quorrin"; }
  stdfs::path bin() const { return root / "bin"; }
  stdfs::path project() const { return root / "src/alpha"; }
  stdfs::path clones() const { return root / "clones"; }
  Sandbox() : AppSandbox("quorrin-side") {
    stdfs::create_directories(project());
    stdfs::create_directories(clones());
    std::string git = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main ";
    std::string p = "'" + project().string() + "'";
    sh(git + "init -q " + p + " && " + git + "-C " + p + " commit -q --allow-empty -m one && " + git + "-C " + p +
       " checkout -q -b feature/login && " + git + "-C " + p + " worktree add -q -b wt-branch '" +
       (clones() / "linked").string() + "' 2>&1");
    // A detached clone, one on a remote-tracking ref, one git cannot read.
    sh(git + "clone -q " + p + " '" + (clones() / "detached").string() + "' && " + git + "-C '" +
       (clones() / "detached").string() + "' checkout -q --detach 2>&1");
    write_file(clones() / "remote-ref/.git/HEAD", "ref: refs/remotes/origin/main\n");
    write_file(clones() / "plain-ref/.git/HEAD", "ref: main\n");
    write_file(clones() / "odd/.git/HEAD", "what is this\n");
    auto agent = [](const char* id, const char* kind) {
      return bj::object{{"id", id}, {"kind", kind}, {"label", id}, {"createdAt", 1}, {"uiMode", "gui"}};
    };
    bj::array agents;
    auto in_place = agent("a1", "claude");
    in_place["inPlace"] = true;
    agents.push_back(in_place);
    auto bare = agent("a2", "claude");
    bare["bare"] = true;
    agents.push_back(bare);
    for (auto [id, folder] : {std::pair{"b1", "linked"}, std::pair{"b2", "detached"}, std::pair{"b3", "remote-ref"},
                              std::pair{"b4", "plain-ref"}, std::pair{"b5", "odd"}}) {
      auto a = agent(id, "claude");
      a["clonePath"] = (clones() / folder).string();
      agents.push_back(a);
    }
    agents.push_back(agent("b6", "claude"));  // no clone yet
    auto remote = agent("r1", "claude");
    remote["hostId"] = "h1";
    remote["clonePath"] = project().string();
    agents.push_back(remote);
    auto muse = agent("m1", "muse");
    muse["inPlace"] = true;
    muse["claudeSessionId"] = "019b76da-a800-7000-8000-000000000001";
    muse["permissionMode"] = "askMe";
    agents.push_back(muse);
    auto muse_new = agent("m2", "muse");
    muse_new["inPlace"] = true;
    agents.push_back(muse_new);
    auto muse_host = agent("m3", "muse");
    muse_host["hostId"] = "h1";
    agents.push_back(muse_host);
    auto codex = agent("c1", "codex");
    codex["inPlace"] = true;
    agents.push_back(codex);
    bj::object project_rec{{"id", "p1"}, {"name", "Alpha"}, {"path", project().string()}, {"agents", agents},
                           {"createdAt", 1}};
    bj::object host{{"id", "h1"}, {"alias", "nowhere.invalid"}, {"label", "Nowhere"}, {"createdAt", 1}};
    stdfs::create_directories(doc().parent_path());
    std::ofstream(doc()) << bj::serialize(
        bj::object{{"schemaVersion", 1}, {"projects", bj::array{project_rec}}, {"hosts", bj::array{host}}});
    codex_write();
  }
  // A stand-in codex: its version from a file, its model list as the
  // app-server answers it, every call recorded.
  void codex_write() const {
    write_file(root / "codex-version", "0.9.1");
    write_file(bin() / "codex",
          "#!/bin/bash\necho \"$*\" >> '" + (root / "codex-calls").string() +
              "'\nif [ \"$1\" = --version ]; then echo \"codex-cli $(cat '" + (root / "codex-version").string() +
              "')\"; exit 0; fi\n[ -e '" + (root / "codex-broken").string() +
              "' ] && exit 3\nread l1; read l2; read l3\necho '{\"id\":1,\"result\":{}}'\n"
              "echo '{\"id\":2,\"result\":{\"data\":[{\"model\":\"gpt-5.1-sol\"},{\"model\":\"gpt-5.2-sol\","
              "\"defaultReasoningEffort\":\"high\"},{\"model\":\"o-mini\"}]}}'\nread rest\n");
    ::chmod((bin() / "codex").c_str(), 0755);
  }
  std::string calls() const { return fs::read_file(root / "codex-calls").value_or(""); }
};

Child start(const Sandbox& s, test_support::AppEnv extra = {}) {
  test_support::AppStart a = s.start_of(QUORRIN_BIN);
  // wsl.exe's stand-in is there; this PC's distribution only where a test
  // names its folder.
  std::string path = s.bin().string() + ":" + STANDINS_DIR + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  // No start-up CLI syncs: they read this PC's CLIs beside the app, and
  // these cases count the calls the commands make of them.
  a.env = {{"PATH", path}, {"SHELL", "/bin/bash"}, {"QUORRIN_TEST_CLI_SYNC_LAUNCH", "off"}};
  for (auto& e : extra) a.env.push_back(e);
  auto child = test_support::app_start(a);
  EXPECT_TRUE(child);
  return std::move(*child);
}


size_t count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

struct App {
  Sandbox s;
  Child child;
  Page page;
  explicit App(test_support::AppEnv extra = {}) : child(start(s, std::move(extra))), page(page_ready(s.url_file())) {}
  ~App() {
    ::kill(child.pid(), SIGKILL);
    (void)child.wait_for(10s);
  }
  Answer call(std::string_view cmd, const bj::object& args) { return agents_call(page, cmd, args); }
};

TEST(QuorrinSideTools, ModelListsAreTheCataloguesOrAskedOfCodexOncePerVersion) {
  App app;
  EXPECT_EQ(app.call("gui_harness_models", {{"kind", "claude"}, {"hostId", "h1"}}),
            (Answer{"ok", R"({"rows":[)"
                          R"({"value":"fable","label":"Fable","sublabel":null,"efforts":["low","medium","high","xhigh","max"],"defaultEffort":"high"},)"
                          R"({"value":"opus","label":"Opus","sublabel":null,"efforts":["low","medium","high","xhigh","max"],"defaultEffort":"medium"},)"
                          R"({"value":"sonnet","label":"Sonnet","sublabel":null,"efforts":["low","medium","high","xhigh","max"],"defaultEffort":"medium"}],)"
                          R"("source":"static","version":null})"}));
  const std::string muse_efforts = R"(["minimal","low","medium","high","xhigh","max"])";
  EXPECT_EQ(app.call("gui_harness_models", {{"kind", "muse"}}),
            (Answer{"ok", R"({"rows":[)"
                          R"({"value":"muse-spark-1.3","label":"Muse Spark 1.3","sublabel":null,"efforts":)" + muse_efforts + R"(,"defaultEffort":"max"},)"
                          R"({"value":"muse-wonder-1.0","label":"Muse Wonder 1.0","sublabel":null,"efforts":)" + muse_efforts + R"(,"defaultEffort":"high"},)"
                          R"({"value":"muse-wonder-full-1.0","label":"Muse Wonder 1.0","sublabel":"Full","efforts":)" + muse_efforts + R"(,"defaultEffort":"high"}],)"
                          R"("source":"static","version":null})"}));
  for (auto bad : {"Claude", "cursor"})
    EXPECT_EQ(app.call("gui_harness_models", {{"kind", bad}}), (Answer{"error", R"("harnessInvalidValue")"})) << bad;
  EXPECT_EQ(app.call("gui_harness_models", {{"kind", "codex"}, {"hostId", "nope"}}), (Answer{"error", R"("hostUnknown")"}));
  EXPECT_EQ(app.call("gui_harness_models", {{"hostId", "h1"}}).first, "error");
  EXPECT_TRUE(app.s.calls().empty());

  // Live from this PC's codex, then from the cache: the version is still asked.
  auto first = app.call("gui_harness_models", {{"kind", "codex"}});
  ASSERT_EQ(first.first, "ok") << first.second << app.s.log_text();
  bj::value v = bj::parse(first.second);
  EXPECT_EQ(v.at("source"), "live");
  EXPECT_EQ(v.at("version"), "0.9.1");
  ASSERT_EQ(v.at("rows").as_array().size(), 2u) << first.second;
  EXPECT_EQ(v.at("rows").at(0).at("value"), "sol");
  EXPECT_EQ(v.at("rows").at(0).at("sublabel"), "gpt-5.2-sol");
  EXPECT_EQ(v.at("rows").at(1).at("value"), "o-mini");
  EXPECT_EQ(app.call("gui_harness_models", {{"kind", "codex"}}), first);
  EXPECT_EQ(app.s.calls(), "--version\napp-server\n--version\n");
  auto log = app.s.log_text();
  EXPECT_NE(log.find("INFO harness_models.read harness=codex host=local version=0.9.1 rows=2 cached=false"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO harness_models.read harness=codex host=local version=0.9.1 rows=2 cached=true"), std::string::npos) << log;

  // A new version whose app-server fails: an empty live list, one warning,
  // and nothing cached, so the next ask tries again.
  write_file(app.s.root / "codex-version", "0.9.2");
  write_file(app.s.root / "codex-broken", "");
  const std::string empty = R"({"rows":[],"source":"live","version":null})";
  EXPECT_EQ(app.call("gui_harness_models", {{"kind", "codex"}}), (Answer{"ok", empty}));
  log = app.s.log_text();
  EXPECT_EQ(count(log, "WARN harness_models.failed harness=codex host=local reason="), 1u) << log;
  EXPECT_EQ(count(log, "WARN harness_models.failed harness=codex host=local reason=exchange"), 1u) << log;
  stdfs::remove(app.s.root / "codex-broken");
  auto again = bj::parse(app.call("gui_harness_models", {{"kind", "codex"}}).second);
  EXPECT_EQ(again.at("version"), "0.9.2");
  // A host that cannot be reached is a failure of the list, not of the command.
  EXPECT_EQ(app.call("gui_harness_models", {{"kind", "codex"}, {"hostId", "h1"}}), (Answer{"ok", empty}));
  EXPECT_NE(app.s.log_text().find("WARN harness_models.failed harness=codex host=Nowhere reason=unreachable"),
            std::string::npos) << app.s.log_text();
}

TEST(QuorrinSideTools, ClaudeSettingsAreReadScopeByScope) {
  App app;
  auto& s = app.s;
  write_file(s.project() / ".claude/settings.local.json", R"({"spinnerTipsEnabled":null,"model":"opus"})");
  write_file(s.project() / ".claude/settings.json", R"({"spinnerTipsEnabled":false,"ui":{"theme":"dark"},"permissionMode":"plan"})");
  auto bare_dir = s.kit_data() / "apps/agents/bare-claude";
  write_file(bare_dir / "settings.json", R"({"spinnerTipsEnabled":true,"editorMode":"vim","permissions":{"defaultMode":"acceptEdits"}})");
  write_file(bare_dir / ".claude.json", R"({"theme":"light","nested":{"deep":1}} trailing)");
  // The HOME files are not the bare agent's.
  write_file(s.home() / ".claude/settings.json", R"({"editorMode":"emacs"})");

  bj::object storage{{"theme", bj::array{"ui", "theme"}}, {"deep", bj::array{"nested", "deep"}}};
  auto r = app.call("gui_claude_config", {{"projectId", "p1"}, {"agentId", "a2"},
                                          {"keys", bj::array{"tips", "editor", "theme", "model", "permissionMode", "deep", "none"}},
                                          {"storage", storage}});
  EXPECT_EQ(r, (Answer{"ok", R"([{"key":"tips","value":false,"source":"project"},)"
                             R"({"key":"editor","value":"vim","source":"user"},)"
                             R"({"key":"theme","value":"dark","source":"project"},)"
                             R"({"key":"model","value":"opus","source":"projectLocal"},)"
                             R"({"key":"permissionMode","value":"plan","source":"project"}])"}))
      << s.log_text();
  EXPECT_EQ(app.call("gui_claude_config", {{"projectId", "p1"}, {"agentId", "a2"}, {"keys", bj::array{}}, {"storage", bj::object{}}}),
            (Answer{"ok", "[]"}));
  // Without storage paths, left out or null: each key at the top level
  // only ("theme" stands under "ui" alone).
  for (bool null : {false, true}) {
    bj::object args{{"projectId", "p1"}, {"agentId", "a2"}, {"keys", bj::array{"tips", "theme"}}};
    if (null) args["storage"] = nullptr;
    EXPECT_EQ(app.call("gui_claude_config", args), (Answer{"ok", R"([{"key":"tips","value":false,"source":"project"}])"}))
        << null;
  }
  // 501 keys that all have a value: the first 500 are answered.
  bj::object many;
  bj::array keys;
  for (int i = 0; i < 501; ++i) {
    many["k" + std::to_string(i)] = i;
    keys.push_back(bj::value("k" + std::to_string(i)));
  }
  write_file(bare_dir / "settings.json", bj::serialize(many));
  auto big = app.call("gui_claude_config", {{"projectId", "p1"}, {"agentId", "a2"}, {"keys", keys}, {"storage", bj::object{}}});
  ASSERT_EQ(big.first, "ok");
  EXPECT_EQ(bj::parse(big.second).as_array().size(), 500u);

  EXPECT_EQ(app.call("gui_claude_config_schema", {}), (Answer{"ok", "null"}));
  EXPECT_EQ(app.call("gui_claude_config", {{"projectId", "p9"}, {"agentId", "a2"}, {"keys", bj::array{}}, {"storage", bj::object{}}}),
            (Answer{"error", R"("project not found")"}));
  // Not bare, and this PC has no Linux side set up here.
  EXPECT_EQ(app.call("gui_claude_config", {{"projectId", "p1"}, {"agentId", "a1"}, {"keys", bj::array{"tips"}}, {"storage", bj::object{}}}),
            (Answer{"error", R"("thisPcOnly")"}));
  EXPECT_NE(s.log_text().find("INFO claude_cli.local_side side=notSetUp"), std::string::npos);
  // Rere Doru's settings dialog on this PC without the distribution: wsl.exe
  // alone sets nothing up, both commands say the side is not set up.
  EXPECT_EQ(app.call("gui_muse_config", {{"projectId", "p1"}, {"agentId", "m1"}, {"keys", bj::array{"model"}}}),
            (Answer{"ok", "[]"}));
  EXPECT_EQ(app.call("gui_muse_config_set", {{"projectId", "p1"}, {"agentId", "m1"}, {"changes", bj::object{{"model", "x"}}}}),
            (Answer{"error", R"("thisPcOnly")"}));
  EXPECT_EQ(s.log_text().find("claude_cli.local_side side=thisPc"), std::string::npos) << s.log_text();
  // A change that is not a [name, value] pair of texts is the shell's
  // argument error naming `changes`; nothing is applied.
  for (const bj::value& bad : {bj::parse(R"([["tips"]])"), bj::parse(R"([["tips","on","x"]])"),
                               bj::parse(R"([["tips",true]])"), bj::value(bj::object{})}) {
    auto refused = app.call("gui_claude_config_apply", {{"projectId", "p1"}, {"agentId", "a2"}, {"changes", bad}});
    EXPECT_EQ(refused.first, "error") << bj::serialize(bad);
    EXPECT_NE(refused.second.find("invalid args `changes` for command `gui_claude_config_apply`"), std::string::npos)
        << refused.second;
  }
  EXPECT_EQ(s.log_text().find("gui.config_apply agent=a2"), std::string::npos) << s.log_text();
  // A body that cannot be joined is the command's failure, not a hang.
  App failing(test_support::AppEnv{{"QUORRIN_TEST_TASK_JOIN_FAIL", std::string("gui_claude_config")}});
  auto joined = failing.call("gui_claude_config", {{"projectId", "p1"}, {"agentId", "a2"}, {"keys", bj::array{}},
                                                    {"storage", bj::object{}}});
  EXPECT_EQ(joined.first, "error");
  EXPECT_NE(joined.second.find("gui_claude_config task failed to join: "), std::string::npos) << joined.second;
}

TEST(QuorrinSideTools, CodexSettingsWithoutAnEngineAndTheQuotaFromItsCache) {
  App app;
  // This PC's link, with no engine on it, announced no Codex features.
  EXPECT_EQ(app.call("gui_codex_config", {{"projectId", "p1"}, {"agentId", "c1"}}),
            (Answer{"error", R"("codexConfigUnsupported")"}));
  // The quota: nothing known, then the cached snapshot of the account.
  EXPECT_EQ(app.call("gui_quota", {}), (Answer{"ok", "null"}));
  EXPECT_EQ(app.call("gui_quota", {{"configDir", nullptr}}), (Answer{"ok", "null"}));
  auto bad = app.call("gui_quota", {{"configDir", 5}});
  EXPECT_EQ(bad.first, "error");
  EXPECT_NE(bad.second.find("configDir"), std::string::npos) << bad.second;
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  write_file(app.s.kit_data() / "quota/af63dc4c8601ec8c.json",
        R"({"fetchedAtMs":)" + std::to_string(now_ms - 5000) + R"(,"snapshot":{"scoped":{"percent":50,"label":"Fable"}}})");
  auto q = app.call("gui_quota", {{"configDir", "a"}});
  ASSERT_EQ(q.first, "ok") << q.second;
  EXPECT_EQ(bj::parse(q.second).at("scoped").at("label"), "Fable") << q.second;
  EXPECT_GE(bj::parse(q.second).at("ageMs").to_number<int64_t>(), 5000);
  EXPECT_EQ(app.call("gui_codex_config_set", {{"projectId", "p1"}, {"agentId", "c1"}, {"key", "features.Bad.key"}, {"enabled", true}}),
            (Answer{"error", R"("harnessInvalidValue")"}));
  EXPECT_NE(app.s.log_text().find("WARN gui.codex_config_set agent=c1 keys=features.Bad.key outcome=harnessInvalidValue"),
            std::string::npos);
  EXPECT_EQ(app.call("gui_codex_config", {{"projectId", "p1"}, {"agentId", "c9"}}), (Answer{"error", R"("agent not found")"}));
}

// The quota's refresh through the real quorrin: each account's sign-in
// token read in this PC's distribution and handed to the real curl, which
// asks a stand-in of the usage service; a success, a refusal, an answer
// that is no usage document and an account without a token.
TEST(QuorrinSideTools, QuotaRefreshAsksTheUsageServiceWithTheAccountsTokenAndBacksOff) {
  test_support::WslSandbox wsl;
  test_support::FakeModelServer usage(R"({"rules":[],"default":{"text":"-"},"usage":[
    {"status":200,"body":{"limits":[{"kind":"session","percent":12.5,"resets_at":"2026-12-28T01:00:00Z"}]}},
    {"status":429,"body":{"error":"slow down"}},
    {"status":200,"raw":"<html>maintenance</html>"}]})");
  ASSERT_TRUE(usage.ok());
  auto creds = [](std::string_view token) {
    return bj::serialize(bj::object{{"claudeAiOauth", bj::object{{"accessToken", token}}}});
  };
  const std::string token = "sk-\"quota\"\\secret";
  write_file(wsl.home() / ".claude/.credentials.json", creds(token));
  const std::string b = (wsl.home() / "b").string(), c = (wsl.home() / "c").string(), d = (wsl.home() / "d").string();
  write_file(wsl.home() / "b/.credentials.json", creds("tok-b"));
  write_file(wsl.home() / "c/.credentials.json", creds("tok-c"));
  App app({{"QUORRIN_QUOTA_API_BASE", usage.base_url()}});
  auto quota = [&](std::optional<std::string> dir) {
    bj::object args;
    if (dir) args["configDir"] = *dir;
    return app.call("gui_quota", args);
  };
  auto usage_requests = [&] {
    size_t n = 0;
    for (auto& r : usage.requests()) n += r.at("path") == "/api/oauth/usage";
    return n;
  };
  // The default account: null at first, then the service's figures.
  EXPECT_EQ(quota(std::nullopt), (Answer{"ok", "null"}));
  Answer got;
  ASSERT_TRUE(wait_for([&] { return (got = quota(std::nullopt)).second != "null"; }, 10s)) << app.s.log_text();
  EXPECT_EQ(bj::parse(got.second).at("fiveHour"),
            (bj::parse(R"({"percent":12.5,"resetsAt":"2026-12-28T01:00:00Z","label":null})")));
  EXPECT_NE(app.s.log_text().find("INFO gui.quota outcome=ok token=present five_hour=true seven_day=false scoped=false"),
            std::string::npos);
  auto first = usage.requests().back();
  EXPECT_EQ(first.at("authorization"), bj::value("Bearer " + token));  // unchanged through curl's config
  EXPECT_EQ(first.at("beta"), "oauth-2025-04-20");
  EXPECT_EQ(app.s.log_text().find("quota\"\\secret"), std::string::npos);
  auto cache = bj::parse(fs::read_file(app.s.kit_data() / "quota/account.json").value_or("null"));
  ASSERT_TRUE(cache.is_object());
  EXPECT_TRUE(cache.at("fetchedAtMs").is_number());
  EXPECT_EQ(cache.at("failures"), 0);
  // Fresh figures: polling asks the service no more.
  quota(std::nullopt);
  EXPECT_EQ(usage_requests(), 1u);

  // A refusal backs off a minute; polling meanwhile asks nothing.
  EXPECT_EQ(quota(b), (Answer{"ok", "null"}));
  ASSERT_TRUE(wait_for([&] {
    return app.s.log_text().find("WARN gui.quota outcome=refused status=429 token=present failures=1 retry_in_s=60") !=
           std::string::npos;
  }, 10s)) << app.s.log_text();
  EXPECT_EQ(usage.requests().back().at("authorization"), "Bearer tok-b");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(quota(b), (Answer{"ok", "null"}));
  EXPECT_EQ(usage_requests(), 2u);
  auto barred = bj::parse(fs::read_file(app.s.kit_data() / ("quota/" + agents::chat::quota_fnv1a_hex(b) + ".json")).value_or("null"));
  ASSERT_TRUE(barred.is_object());
  EXPECT_TRUE(barred.at("fetchedAtMs").is_null());
  EXPECT_GT(barred.at("retryAfterMs").to_number<int64_t>(), barred.at("attemptedAtMs").to_number<int64_t>() + 59'000);
  // A 200 that is no usage document, and an account with no token at all.
  quota(c);
  ASSERT_TRUE(wait_for([&] {
    return app.s.log_text().find("WARN gui.quota outcome=unparsed token=present failures=1 retry_in_s=5") != std::string::npos;
  }, 10s)) << app.s.log_text();
  quota(d);
  ASSERT_TRUE(wait_for([&] {
    return app.s.log_text().find("INFO gui.quota outcome=no-token token=absent failures=1 retry_in_s=5") != std::string::npos;
  }, 10s)) << app.s.log_text();
  EXPECT_EQ(usage_requests(), 3u);
  EXPECT_EQ(quota(d), (Answer{"ok", "null"}));
}

// The Windows user's skills, plugins and status line go into the
// distribution's ~/.claude with their modes, again on a second run, and
// nothing else there is touched; a file that cannot be read stops the copy
// after what was written before it.
TEST(QuorrinSideTools, TheClaudeSubsetIsCopiedIntoTheDistribution) {
  test_support::WslSandbox wsl;
  test_support::TempDir profile{"quorrin-subset-profile"};
  const stdfs::path src = profile / ".claude";
  write_file(src / "skills/review/SKILL.md", "review\n");
  write_file(src / "plugins/tool/run.sh", "#!/bin/sh\n");
  write_file(src / "plugins/tool/README.md", "readme");
  write_file(src / "plugins/tool/.sh", "x");
  write_file(src / "statusline.sh", "echo hi\n");
  write_file(src / "settings.json", "{}");  // not part of the subset
  stdfs::create_directory_symlink("..", src / "skills/review/loop");
  write_file(wsl.home() / ".claude/settings.json", "mine");
  App app({{"USERPROFILE", profile.path().string()}});
  const Answer want{"ok", R"({"files":5,"bytes":32})"};
  EXPECT_EQ(app.call("claude_subset_sync", {}), want) << app.s.log_text();
  const stdfs::path dst = wsl.home() / ".claude";
  auto mode = [](const stdfs::path& p) { return stdfs::status(p).permissions() & stdfs::perms::all; };
  const auto x755 = stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                    stdfs::perms::others_read | stdfs::perms::others_exec;
  const auto r644 = stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read | stdfs::perms::others_read;
  EXPECT_EQ(fs::read_file(dst / "skills/review/SKILL.md").value_or(""), "review\n");
  EXPECT_EQ(mode(dst / "plugins/tool/run.sh"), x755);
  EXPECT_EQ(mode(dst / "statusline.sh"), x755);
  EXPECT_EQ(mode(dst / "plugins/tool/README.md"), r644);
  EXPECT_EQ(mode(dst / "plugins/tool/.sh"), r644);
  EXPECT_FALSE(stdfs::exists(dst / "skills/review/loop"));
  EXPECT_EQ(fs::read_file(dst / "settings.json").value_or(""), "mine");
  EXPECT_NE(app.s.log_text().find("INFO claude_subset.sync files=5 bytes=32 dur_ms="), std::string::npos);
  EXPECT_EQ(app.call("claude_subset_sync", {}), want);

  // A link whose target is gone sorts last and cannot be read.
  write_file(src / "skills/review/SKILL.md", "changed\n");
  stdfs::create_symlink(profile / "gone", src / "skills/zz");
  auto failed = app.call("claude_subset_sync", {});
  EXPECT_EQ(failed.first, "error");
  EXPECT_TRUE(failed.second.starts_with("\"read subset file: ")) << failed.second;
  EXPECT_EQ(fs::read_file(dst / "skills/review/SKILL.md").value_or(""), "changed\n");
  EXPECT_EQ(count(app.s.log_text(), "INFO claude_subset.sync"), 2u);
}

TEST(QuorrinSideTools, SessionTitleCountsOnlyWhenNewerThanTheLastRename) {
  App app;
  auto& s = app.s;
  // The CLI keeps the folder's transcripts under a name made of the path.
  std::string dir = s.project().string();
  for (char& c : dir)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  auto session = s.home() / ".claude/projects" / dir;
  write_file(session / "s-1.jsonl", "{\"cwd\":\"" + s.project().string() + "\"}\n");
  auto title_file = session / "s-1/custom-title.json";
  auto title = [&](std::string_view sid = "s-1") {
    return app.call("gui_session_title", {{"projectId", "p1"}, {"agentId", "a1"}, {"sessionId", sid}});
  };
  struct Case {
    std::string file;
    std::string answer;
  };
  const std::string t200(200, 'x');
  std::string pad_to_limit = R"({"customTitle":"ok","pad":")";
  pad_to_limit += std::string(65536 - pad_to_limit.size() - 2, ' ') + "\"}";
  for (const Case& c : std::vector<Case>{
           {R"({"customTitle":"  Fix the login  "})", R"("Fix the login")"},
           // Every Unicode white space goes at both ends.
           {R"({"customTitle":"\u3000\u2028Fix the login\u00a0\u0085"})", R"("Fix the login")"},
           {R"({"customTitle":")" + t200 + R"("})", "\"" + t200 + "\""},
           {R"({"customTitle":"x)" + t200 + R"("})", "null"},
           {R"({"customTitle":"   "})", "null"},
           {R"({"customTitle":7})", "null"},
           {R"(["customTitle"])", "null"},
           {pad_to_limit, R"("ok")"},
           {pad_to_limit + " ", "null"},
       }) {
    write_file(title_file, c.file);
    EXPECT_EQ(title(), (Answer{"ok", c.answer})) << c.file.substr(0, 60) << " (" << c.file.size() << " bytes)";
  }
  // Characters are counted as code points: 200 two-byte letters pass, 201 do not.
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "é";
  write_file(title_file, R"({"customTitle":")" + e200 + R"("})");
  EXPECT_EQ(title(), (Answer{"ok", "\"" + e200 + "\""}));
  write_file(title_file, R"({"customTitle":")" + e200 + R"(é"})");
  EXPECT_EQ(title(), (Answer{"ok", "null"}));
  // A folder or a link in the file's place is no title.
  stdfs::remove(title_file);
  stdfs::create_directories(title_file);
  EXPECT_EQ(title(), (Answer{"ok", "null"}));
  stdfs::remove(title_file);
  write_file(session / "elsewhere.json", R"({"customTitle":"Through a link"})");
  stdfs::create_symlink(session / "elsewhere.json", title_file);
  EXPECT_EQ(title(), (Answer{"ok", "null"}));
  stdfs::remove(title_file);
  write_file(title_file, R"({"customTitle":"Named in the CLI"})");
  EXPECT_EQ(title("../s-1"), (Answer{"ok", "null"}));
  EXPECT_EQ(title("s-2"), (Answer{"ok", "null"}));
  // A rename with a session sync marks its time: the older title is hidden.
  auto marker = s.kit_data() / "runtime/label-intents/a1.stamp";
  std::this_thread::sleep_for(20ms);
  auto r = app.call("agent_rename", {{"projectId", "p1"}, {"agentId", "a1"}, {"label", "Renamed"}, {"syncSession", true}});
  ASSERT_TRUE(stdfs::exists(marker)) << r.second << s.log_text();
  EXPECT_EQ(title(), (Answer{"ok", "null"}));
  std::this_thread::sleep_for(20ms);
  write_file(title_file, R"({"customTitle":"Named again"})");
  EXPECT_EQ(title(), (Answer{"ok", R"("Named again")"}));
  // A marker that is a folder does not hide it either way.
  stdfs::remove(marker);
  stdfs::create_directories(marker);
  EXPECT_EQ(title(), (Answer{"ok", R"("Named again")"}));
  // An agent on a host: null, whatever this PC has.
  EXPECT_EQ(app.call("gui_session_title", {{"projectId", "p1"}, {"agentId", "r1"}, {"sessionId", "s-1"}}), (Answer{"ok", "null"}));
}

TEST(QuorrinSideTools, LocalSlashCommandsComeFromTheProjectThenTheUser) {
  App app;
  auto& s = app.s;
  write_file(s.project() / ".claude/skills/review/SKILL.md", "---\nname: other\ndescription: \"Review the diff\"\n---\n");
  write_file(s.project() / ".claude/skills/nodoc/README.md", "x");
  write_file(s.project() / ".claude/skills/.hidden/SKILL.md", "x");
  write_file(s.project() / ".claude/commands/git/commit.md", "---\ndescription: >\n  Commit what\n  is staged\nnot: indented\n---\n");
  write_file(s.project() / ".claude/commands/a/b/c.md", "x");
  write_file(s.project() / ".claude/commands/Build.MD", "x");
  write_file(s.project() / ".claude/commands/plain.md", "description: not front matter\n");
  write_file(s.home() / ".claude/commands/review.md", "---\ndescription: user one\n---\n");
  write_file(s.home() / ".claude/commands/mine.md", "---\n  description: indented\ndescription: ''\n---\n");
  EXPECT_EQ(app.call("gui_local_commands", {{"projectId", "p1"}, {"agentId", "a1"}}),
            (Answer{"ok", R"([{"name":"git:commit","description":"Commit what is staged","scope":"project"},)"
                          R"({"name":"mine","description":null,"scope":"user"},)"
                          R"({"name":"plain","description":null,"scope":"project"},)"
                          R"({"name":"review","description":"Review the diff","scope":"project"}])"}));
  EXPECT_EQ(app.call("gui_local_commands", {{"projectId", "p1"}, {"agentId", "r1"}}), (Answer{"ok", "[]"}));
  EXPECT_NE(s.log_text().find("DEBUG gui.local_commands agent=r1 outcome=skipped reason=remote"), std::string::npos);
  EXPECT_EQ(app.call("gui_local_commands", {{"projectId", "p1"}, {"agentId", "b6"}}), (Answer{"error", R"("cloneNotReady")"}));
}

TEST(QuorrinSideTools, LocalSlashCommandsStopAt500NamesAnd4000EntriesAndSaySo) {
  App app;
  auto& s = app.s;
  // 600 commands: the first 500 by name, the rest never read.
  for (int i = 0; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "c%03d.md", i);
    write_file(s.project() / ".claude/commands" / name, "---\ndescription: d\n---\n");
  }
  auto got = app.call("gui_local_commands", {{"projectId", "p1"}, {"agentId", "a1"}});
  ASSERT_EQ(got.first, "ok") << got.second;
  auto list = bj::parse(got.second).as_array();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().at("name"), "c000");
  EXPECT_EQ(list.back().at("name"), "c499");
  EXPECT_NE(s.log_text().find("WARN discovery.truncated kind=commands entries=600 results=500"), std::string::npos)
      << s.log_text();
  // 4,100 entries in the first folder listed spend the whole budget: the
  // commands are never listed, and the warning says so with no name found.
  stdfs::remove_all(s.project() / ".claude/commands");
  for (int i = 0; i < 4100; ++i) write_file(s.project() / ".claude/skills" / ("f" + std::to_string(i)), "");
  EXPECT_EQ(app.call("gui_local_commands", {{"projectId", "p1"}, {"agentId", "a1"}}), (Answer{"ok", "[]"}));
  EXPECT_NE(s.log_text().find("WARN discovery.truncated kind=commands entries=4000 results=0"), std::string::npos)
      << s.log_text();
}

TEST(QuorrinSideTools, WorkflowScriptsAreReadOnlyInsideTheAgentsFolder) {
  App app;
  auto& s = app.s;
  auto script = [&](const stdfs::path& p, const char* agent = "a1") {
    return app.call("gui_workflow_script", {{"projectId", "p1"}, {"agentId", agent}, {"path", p.string()}});
  };
  write_file(s.project() / "wf/limit.js", std::string(524288, 'a'));
  write_file(s.project() / "wf/over.js", std::string(524289, 'a'));
  write_file(s.project() / "wf/small.js", "run();\n");
  write_file(s.project() / "wf/bad.js", "\xff\xfe");
  write_file(s.root / "src/alpha2/wf.js", "sibling");
  write_file(s.root / "outside.js", "outside");
  stdfs::create_symlink(s.root / "outside.js", s.project() / "wf/out-link.js");
  stdfs::create_symlink(s.project() / "wf/small.js", s.project() / "wf/in-link.js");
  EXPECT_EQ(script(s.project() / "wf/limit.js").second.size(), 524290u);
  EXPECT_EQ(script(s.project() / "wf/small.js"), (Answer{"ok", R"("run();\n")"}));
  EXPECT_EQ(script(s.project() / "wf/in-link.js"), (Answer{"ok", R"("run();\n")"}));
  for (auto p : {s.project() / "wf/over.js", s.project() / "wf/out-link.js", s.root / "src/alpha2/wf.js",
                 s.project() / "wf", s.project() / "wf/none.js", s.project() / "wf/bad.js"})
    EXPECT_EQ(script(p), (Answer{"ok", "null"})) << p;
  EXPECT_EQ(script(s.project() / "wf/small.js", "r1"), (Answer{"ok", "null"}));
  auto log = s.log_text();
  EXPECT_NE(log.find("WARN gui.workflow_script outcome=refused agent=a1"), std::string::npos) << log;
  EXPECT_NE(log.find("DEBUG gui.workflow_script agent=r1 outcome=skipped reason=remote"), std::string::npos);
  EXPECT_EQ(script(s.project() / "wf/small.js", "b6"), (Answer{"error", R"("cloneNotReady")"}));
}

// Rere Doru's side: its settings are its own system's, which no agent here
// uses; a committed profile in a session's journal on this PC's Linux side
// is adopted once into the record.
TEST(QuorrinSideTools, MuseSettingsAndACommittedProfileAdoptedOnce) {
  test_support::TempDir wsl("quorrin-side-wsl");
  test_support::StandinTmuxGuard wsl_tmux{wsl.path() / "Quorrin"};
  // The distribution's Rere Doru: its version, and a serve that opens the
  // probe's session; every start recorded.
  auto calls = wsl.path() / "muse-calls";
  write_file(wsl.path() / "Quorrin/usr/local/bin/muse",
        "#!/bin/bash\necho \"$*\" >> '" + calls.string() + "'\n"
        "if [ \"$1\" = --version ]; then echo 'muse 2.0.0'; exit 0; fi\n"
        "[ \"$(cat \"$XDG_CONFIG_HOME/muse/settings.json\")\" = '{\"schema_version\":1,\"permissions\":{\"schema_version\":1,\"default_profile\":\":auto-review\"}}' ] || exit 4\n"
        "read a; read b; read c\ncase \"$c\" in *'\"vuvudazidRoot\":\"/'*) ;; *) exit 5;; esac\n"
        "echo '{\"jsonrpc\":\"2.0\",\"id\":\"probe-init\",\"result\":{}}'\n"
        "echo '{\"jsonrpc\":\"2.0\",\"id\":\"probe-start\",\"result\":{\"session\":{\"id\":\"s\"}}}'\n");
  ::chmod((wsl.path() / "Quorrin/usr/local/bin/muse").c_str(), 0755);
  test_support::distro_marker_write(wsl.path() / "Quorrin");
  // The start-up version sync would read this Rere Doru too: only the
  // reviewer's probe is counted here.
  App app({{"QUORRIN_WSL_STANDIN_ROOT", wsl.path().string()}, {"QUORRIN_TEST_CLI_SYNC_LAUNCH", "off"}});
  auto& s = app.s;
  EXPECT_EQ(app.call("gui_muse_config", {{"projectId", "p1"}, {"agentId", "m1"}, {"keys", bj::array{"model"}}}),
            (Answer{"ok", "[]"}));
  EXPECT_NE(s.log_text().find("DEBUG gui.muse_config agent=m1 outcome=skipped reason=museSettingsRemote"), std::string::npos)
      << s.log_text();
  auto state = [&](const char* id) {
    return app.call("gui_muse_permission_state", {{"projectId", "p1"}, {"agentId", id}});
  };
  EXPECT_EQ(state("c1"), (Answer{"ok", R"({"autoReview":true,"agent":null})"}));
  EXPECT_EQ(state("m2"), (Answer{"ok", R"({"autoReview":true,"agent":null})"})) << s.log_text();
  EXPECT_EQ(state("m1"), (Answer{"ok", R"({"autoReview":true,"agent":null})"}));  // no journal yet
  // One probe for this PC's distribution and its Rere Doru version.
  EXPECT_EQ(fs::read_file(calls).value_or(""), "--version\nserve --provider echo --no-session-log\n--version\n");
  EXPECT_EQ(count(s.log_text(), "INFO muse_permission.auto_review_probe host_id=this-pc verdict=available"), 1u);
  // A host that has no recorded Rere Doru: no reviewer.
  EXPECT_EQ(state("m3"), (Answer{"ok", R"({"autoReview":false,"agent":null})"}));
  auto journal = s.data() / "muse/sessions/2026/01/01/019b76da-a800-7000-8000-000000000001/session.jsonl";
  auto committed = [](const char* profile, int epoch) {
    return bj::serialize(bj::object{{"payload_type", "runtime.session.permission_profile_committed"},
                                    {"permission_epoch", epoch}, {"source", bj::object{{"id", profile}}}});
  };
  // The newest epoch wins, also when it stands inside another record's text.
  write_file(journal, committed(":read-only", 3) + "\n{\"x\":1}\n" +
                     bj::serialize(bj::object{{"wrapped", committed(":auto-review", 7)}}) + "\n" +
                     committed(":unrestricted", 5) + "\nnot json permission_profile_committed\n");
  auto adopted = state("m1");
  ASSERT_EQ(adopted.first, "ok") << adopted.second << s.log_text();
  auto v = bj::parse(adopted.second);
  EXPECT_EQ(v.at("agent").at("permissionMode"), "auto") << adopted.second;
  EXPECT_NE(s.log_text().find("INFO gui.muse_profile_adopted agent=m1 from=askMe to=auto source=journal epoch=7"),
            std::string::npos) << s.log_text();
  EXPECT_EQ(state("m1"), (Answer{"ok", R"({"autoReview":true,"agent":null})"}));
  // As the document stores it (agents.json, or the engine's store).
  const std::string stored = app.call("vuvudazid_load", {}).second;
  EXPECT_NE(stored.find(R"("id":"m1")"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("permissionMode":"auto")"), std::string::npos) << stored;
  // A profile outside the table is left alone.
  write_file(journal, committed(":custom", 9) + "\n");
  EXPECT_EQ(state("m1"), (Answer{"ok", R"({"autoReview":true,"agent":null})"}));
}

// A Rere Doru agent's permission change where its Rere Doru runs (this PC's
// distribution): the default profile is written; a session also gets the
// profile committed (the journal says so) before the record changes, and a
// commit that never lands puts the old profile back.
TEST(QuorrinSideTools, ARereDoruPermissionChangeCommitsTheProfileIntoTheSession) {
  test_support::TempDir wsl("quorrin-side-wsl");
  test_support::StandinTmuxGuard wsl_tmux{wsl.path() / "Quorrin"};
  const auto refuse = wsl.path() / "refuse";
  write_file(wsl.path() / "Quorrin/usr/local/bin/muse",
        "#!/bin/bash\n"
        "if [ \"$1\" = --version ]; then echo 'muse 2.0.0'; exit 0; fi\n"
        "[ \"$4\" = resume ] || exit 2\n"
        "[ -e '" + refuse.string() + "' ] && { sleep 30; exit 1; }\n"
        "j=\"$XDG_DATA_HOME/muse/sessions/2026/01/01/$5/session.jsonl\"\n"
        "mkdir -p \"$(dirname \"$j\")\"\n"
        "n=$(grep -c permission_profile_committed \"$j\" 2>/dev/null); n=$(( ${n:-0} + 1 ))\n"
        "echo \"{\\\"payload_type\\\":\\\"runtime.session.permission_profile_committed\\\",\\\"permission_epoch\\\":$n,\\\"source\\\":{\\\"id\\\":\\\"$3\\\"}}\" >> \"$j\"\n"
        "while read -r l; do case \"$l\" in */quit*) exit 0;; esac; done\n");
  ::chmod((wsl.path() / "Quorrin/usr/local/bin/muse").c_str(), 0755);
  test_support::distro_marker_write(wsl.path() / "Quorrin");
  // The session is resumed by a login shell, whose profile puts the
  // distribution's own programs on its PATH, as a distribution's does.
  write_file(wsl.path() / "Quorrin/home/quorrin/.profile",
        "PATH='" + (wsl.path() / "Quorrin/usr/local/bin").string() + "':\"$PATH\"\n");
  App app({{"QUORRIN_WSL_STANDIN_ROOT", wsl.path().string()}, {"QUORRIN_TEST_MUSE_COMMIT_WAIT_MS", "2000"}});
  auto& s = app.s;
  const auto settings = wsl.path() / "Quorrin/home/quorrin/.config/muse/settings.json";
  write_file(settings, R"({"schema_version":1,"theme":"dark"})");
  // The session's journal as Rere Doru keeps it, before any commit.
  write_file(s.data() / "muse/sessions/2026/01/01/019b76da-a800-7000-8000-000000000001/session.jsonl", "{\"x\":1}\n");
  auto set = [&](const char* id, const char* mode) {
    return app.call("gui_set_permission_mode", {{"projectId", "p1"}, {"agentId", id}, {"mode", mode}});
  };
  auto profile = [&] {
    boost::system::error_code ec;
    auto v = bj::parse(fs::read_file(settings).value_or(""), ec);
    if (ec || !v.as_object().contains("permissions")) return std::string("none");
    return std::string(v.at("permissions").at("default_profile").as_string());
  };
  // No session: written and recorded.
  auto fresh = set("m2", "readOnly");
  ASSERT_EQ(fresh.first, "ok") << fresh.second << s.log_text();
  EXPECT_EQ(bj::parse(fresh.second).at("permissionMode"), "readOnly");
  EXPECT_EQ(profile(), ":read-only");
  EXPECT_EQ(bj::parse(fs::read_file(settings).value_or("")).at("theme"), "dark");
  EXPECT_NE(s.log_text().find("INFO gui.permission_switch agent=m2 from=auto to=readOnly epoch=- dur_ms="), std::string::npos)
      << s.log_text();
  EXPECT_NE(s.log_text().find(" outcome=recorded"), std::string::npos);
  // A session: committed with a new epoch, then recorded.
  auto live = set("m1", "auto");
  ASSERT_EQ(live.first, "ok") << live.second << s.log_text();
  EXPECT_EQ(bj::parse(live.second).at("permissionMode"), "auto");
  EXPECT_EQ(profile(), ":auto-review");
  EXPECT_NE(s.log_text().find("INFO gui.permission_switch agent=m1 from=askMe to=auto epoch=1 dur_ms="), std::string::npos)
      << s.log_text();
  EXPECT_NE(s.log_text().find(" outcome=switched"), std::string::npos);
  // The child's exit and respawn around the commit are the switch's own.
  EXPECT_NE(s.log_text().find(" INFO tillerd.internal_switch agent=m1 on=true"), std::string::npos) << s.log_text();
  EXPECT_NE(s.log_text().find(" INFO tillerd.internal_switch agent=m1 on=false"), std::string::npos);
  // The same mode again: nothing to commit.
  EXPECT_EQ(set("m1", "auto").first, "ok");
  EXPECT_NE(s.log_text().find("to=auto epoch=- dur_ms="), std::string::npos) << s.log_text();
  // A commit that never lands: refused, the old profile back, the record kept.
  write_file(refuse, "");
  EXPECT_EQ(set("m1", "unrestricted"), (Answer{"error", R"("musePermissionSwitchFailed")"}));
  EXPECT_EQ(profile(), ":auto-review");
  EXPECT_NE(s.log_text().find("WARN gui.permission_switch agent=m1 from=auto to=unrestricted epoch=- dur_ms="), std::string::npos)
      << s.log_text();
  // As the document stores it (agents.json, or the engine's store).
  const std::string stored = app.call("vuvudazid_load", {}).second;
  EXPECT_NE(stored.find(R"("id":"m1")"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("permissionMode":"auto")"), std::string::npos) << stored;
  EXPECT_EQ(set("m1", "Auto"), (Answer{"error", R"("harnessInvalidValue")"}));
}

// An agent on an SSH host (a real sshd here): its Claude Code settings are
// the host's files, read in one script; its host's codex answers the list.
TEST(QuorrinSideTools, SettingsAndModelsOfAHostAgentComeFromTheHost) {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-side-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  sshd.write_client_config(wsl.home(), {"box"});
  auto host_home = sshd_dir.path() / "home";
  auto clone = sshd_dir.path() / "clone";
  write_file(host_home / ".claude/settings.json", R"({"spinnerTipsEnabled":true,"editorMode":"vim"})");
  write_file(host_home / ".claude.json", R"({"theme":"dark"})");
  write_file(clone / ".claude/settings.json", R"({"editorMode":"normal"})");
  auto bin = sshd_dir.path() / "bin";
  write_file(bin / "codex", "#!/bin/bash\nif [ \"$1\" = --version ]; then echo 'codex-cli 1.2.3'; exit 0; fi\n"
                       "read l1; read l2; read l3\necho '{\"id\":2,\"result\":{\"data\":[{\"model\":\"gpt-5.2-luna\"}]}}'\n");
  ::chmod((bin / "codex").c_str(), 0755);
  write_file(host_home / ".bashrc", "export PATH=" + bin.string() + ":$PATH\n");

  Sandbox s;
  {
    auto doc = bj::parse(fs::read_file(s.doc()).value());
    doc.at("hosts").as_array().push_back(bj::object{{"id", "h2"}, {"alias", "box"}, {"label", "Box"}, {"createdAt", 1}});
    bj::object a{{"id", "r2"}, {"kind", "claude"}, {"label", "r2"}, {"createdAt", 1}, {"uiMode", "gui"},
                 {"hostId", "h2"}, {"clonePath", clone.string()}};
    doc.at("projects").at(0).at("agents").as_array().push_back(a);
    std::ofstream(s.doc()) << bj::serialize(doc);
  }
  Child child = start(s);
  Page page = page_ready(s.url_file());
  auto r = agents_call(page, "gui_claude_config", {{"projectId", "p1"}, {"agentId", "r2"},
                                              {"keys", bj::array{"tips", "editor", "theme"}}, {"storage", bj::object{}}});
  EXPECT_EQ(r, (Answer{"ok", R"([{"key":"tips","value":true,"source":"user"},)"
                             R"({"key":"editor","value":"normal","source":"project"},)"
                             R"({"key":"theme","value":"dark","source":"legacy"}])"}))
      << s.log_text();
  auto m = agents_call(page, "gui_harness_models", {{"kind", "codex"}, {"hostId", "h2"}});
  EXPECT_EQ(m, (Answer{"ok", R"({"rows":[{"value":"luna","label":"Luna","sublabel":"gpt-5.2-luna","efforts":[],"defaultEffort":null}],"source":"live","version":"1.2.3"})"}))
      << s.log_text();
  EXPECT_NE(s.log_text().find("INFO harness_models.read harness=codex host=Box version=1.2.3 rows=1 cached=false"),
            std::string::npos);
  // Scope order beats path order: a top-level permissionMode in the
  // clone's local file wins over the user's permissions.defaultMode; within
  // one file defaultMode comes first; a null is no value.
  write_file(clone / ".claude/settings.local.json", R"({"permissionMode":"plan","spinnerTipsEnabled":null})");
  bj::object user{{"permissions", bj::object{{"defaultMode", "acceptEdits"}}}, {"permissionMode", "dontAsk"},
                  {"spinnerTipsEnabled", true}};
  bj::array many;
  for (int i = 0; i < 501; ++i) {
    user["k" + std::to_string(i)] = i;
    many.push_back(bj::value("k" + std::to_string(i)));
  }
  write_file(host_home / ".claude/settings.json", bj::serialize(user));
  auto modes = [&] {
    return agents_call(page, "gui_claude_config", {{"projectId", "p1"}, {"agentId", "r2"},
                                                   {"keys", bj::array{"permissionMode", "tips"}}, {"storage", bj::object{}}});
  };
  EXPECT_EQ(modes(), (Answer{"ok", R"([{"key":"permissionMode","value":"plan","source":"projectLocal"},)"
                                   R"({"key":"tips","value":true,"source":"user"}])"}));
  write_file(clone / ".claude/settings.local.json", "{}");
  EXPECT_EQ(modes(), (Answer{"ok", R"([{"key":"permissionMode","value":"acceptEdits","source":"user"},)"
                                   R"({"key":"tips","value":true,"source":"user"}])"}));
  user.erase("permissions");
  write_file(host_home / ".claude/settings.json", bj::serialize(user));
  EXPECT_EQ(modes(), (Answer{"ok", R"([{"key":"permissionMode","value":"dontAsk","source":"user"},)"
                                   R"({"key":"tips","value":true,"source":"user"}])"}));
  // 501 keys, every one set on the host: the first 500 are answered.
  auto big = agents_call(page, "gui_claude_config", {{"projectId", "p1"}, {"agentId", "r2"}, {"keys", many}, {"storage", bj::object{}}});
  ASSERT_EQ(big.first, "ok") << big.second;
  const auto answered = bj::parse(big.second).as_array();
  ASSERT_EQ(answered.size(), 500u);
  EXPECT_EQ(answered.back().at("key"), "k499");
  // An agent of this PC's distribution: its HOME there, the project folder.
  write_file(wsl.home() / ".claude/settings.json", R"({"spinnerTipsEnabled":false})");
  write_file(s.project() / ".claude/settings.local.json", R"({"editorMode":"emacs"})");
  EXPECT_EQ(agents_call(page, "gui_claude_config", {{"projectId", "p1"}, {"agentId", "a1"}, {"keys", bj::array{"tips", "editor"}},
                                               {"storage", bj::object{}}}),
            (Answer{"ok", R"([{"key":"tips","value":false,"source":"user"},{"key":"editor","value":"emacs","source":"projectLocal"}])"}))
      << s.log_text();
  EXPECT_NE(s.log_text().find("INFO claude_cli.local_side side=thisPc"), std::string::npos);
  // The host gone: the settings read fails, the list is empty.
  sshd.kill_all();
  EXPECT_EQ(agents_call(page, "gui_claude_config", {{"projectId", "p1"}, {"agentId", "r2"}, {"keys", bj::array{"tips"}},
                                               {"storage", bj::object{}}}).first,
            "error");
  ::kill(child.pid(), SIGKILL);
  (void)child.wait_for(10s);
}

// A pasted file of an agent on an SSH host (the test's loopback sshd) is read
// over ssh byte for byte; what is not an upload never reaches the host, and a
// host that is gone says so.
TEST(QuorrinSideTools, AHostAgentsAttachmentIsReadOverSsh) {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-attach-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  sshd.write_client_config(wsl.home(), {"box"});
  const auto clone = sshd_dir.path() / "clone";
  const auto pasted = clone / ".git/quorrin-pasted-images";
  const std::string bytes("\x89PNG\r\n\x1a\n\x00\x01\xff 'quoted' $(not run)", 28);
  write_file(pasted / "shot one.png", bytes);
  stdfs::create_symlink(clone / "elsewhere.txt", pasted / "link.png");
  write_file(clone / "elsewhere.txt", "not an upload");
  {
    std::ofstream big(pasted / "big.bin", std::ios::binary);
  }
  stdfs::resize_file(pasted / "big.bin", 33554433);

  Sandbox s;
  {
    auto doc = bj::parse(fs::read_file(s.doc()).value());
    doc.at("hosts").as_array().push_back(bj::object{{"id", "h2"}, {"alias", "box"}, {"label", "Box"}, {"createdAt", 1}});
    bj::object a{{"id", "r2"}, {"kind", "claude"}, {"label", "r2"}, {"createdAt", 1}, {"uiMode", "gui"},
                 {"hostId", "h2"}, {"clonePath", clone.string()}};
    doc.at("projects").at(0).at("agents").as_array().push_back(a);
    std::ofstream(s.doc()) << bj::serialize(doc);
  }
  Child child = start(s);
  Page page = page_ready(s.url_file());
  auto read = [&](const stdfs::path& p, std::string agent = "r2") {
    return agents_call(page, "gui_read_attachment", {{"projectId", "p1"}, {"agentId", agent}, {"path", p.string()}});
  };
  EXPECT_EQ(read(pasted / "shot one.png"), (Answer{"ok", bytes})) << s.log_text();
  EXPECT_NE(s.log_text().find("INFO gui.read_attachment agent=r2 remote=true outcome=read bytes=28 took_ms="), std::string::npos)
      << s.log_text();
  EXPECT_EQ(read(pasted / "link.png"), (Answer{"error", R"("notAnUpload")"}));
  EXPECT_EQ(read(pasted / "big.bin"), (Answer{"error", R"("attachmentTooLarge")"}));
  EXPECT_EQ(read(clone / "elsewhere.txt"), (Answer{"error", R"("notAnUpload")"}));
  EXPECT_NE(s.log_text().find("WARN gui.read_attachment agent=r2 remote=true outcome=refused reason=notAnUpload"),
            std::string::npos);
  // A host whose record names no reachable ssh: unreachable, said as such.
  EXPECT_EQ(read(s.project() / ".git/quorrin-pasted-images/x.png", "r1"), (Answer{"error", R"("hostUnreachable")"}))
      << s.log_text();
  sshd.kill_all();
  EXPECT_EQ(read(pasted / "shot one.png"), (Answer{"error", R"("hostUnreachable")"})) << s.log_text();
  EXPECT_NE(s.log_text().find("WARN gui.read_attachment agent=r2 remote=true outcome=failed reason=hostUnreachable took_ms="),
            std::string::npos);
  ::kill(child.pid(), SIGKILL);
  (void)child.wait_for(10s);
}

TEST(QuorrinSideTools, BranchAndModStatusesOfAgents) {
  App app;
  auto& s = app.s;
  auto branch = [&](const char* id) { return app.call("gui_branch", {{"projectId", "p1"}, {"agentId", id}}); };
  EXPECT_EQ(branch("a1"), (Answer{"ok", R"("feature/login")"}));
  EXPECT_EQ(branch("a2"), (Answer{"ok", "null"}));  // bare, with no clone of its own yet
  EXPECT_EQ(branch("b1"), (Answer{"ok", R"("wt-branch")"}));
  EXPECT_EQ(branch("b2"), (Answer{"ok", "null"}));
  EXPECT_EQ(branch("b3"), (Answer{"ok", R"("remotes/origin/main")"}));
  EXPECT_EQ(branch("b4"), (Answer{"ok", R"("main")"}));
  EXPECT_EQ(branch("b5"), (Answer{"ok", "null"}));  // git is asked, and cannot read it either
  EXPECT_EQ(branch("b6"), (Answer{"ok", "null"}));
  EXPECT_EQ(branch("zz"), (Answer{"error", R"("agent not found")"}));

  // Statuses of the agent's own files only, sorted by mod and time.
  auto dir = s.kit_data() / "mod-status";
  write_file(dir / "a1.lint.json", R"({"agentId":"a1","plugin":"lint","state":"error","message":"boom","at":"2026-01-02T00:00:00Z"})");
  write_file(dir / "a1.fmt.json", R"(["a1","fmt","ready",null,null,"s-1","2026-01-01T00:00:00Z"])");
  write_file(dir / "a1.other.json", R"({"agentId":"a1x","plugin":"x","state":"ready","at":"t"})");
  write_file(dir / "a1.bad.json", R"({"agentId":"a1","plugin":"x","state":"fine","at":"t"})");
  write_file(dir / "a1.big.json", std::string(70000, ' '));
  EXPECT_EQ(app.call("gui_mod_statuses", {{"agentId", "a1"}}),
            (Answer{"ok", R"([{"agentId":"a1","plugin":"fmt","state":"ready","event":null,"message":null,"sessionId":"s-1","at":"2026-01-01T00:00:00Z"},)"
                          R"({"agentId":"a1","plugin":"lint","state":"error","event":null,"message":"boom","sessionId":null,"at":"2026-01-02T00:00:00Z"}])"}));
  EXPECT_NE(s.log_text().find("WARN mod_status.oversize file=a1.big.json"), std::string::npos);
  EXPECT_EQ(app.call("gui_mod_statuses", {{"agentId", "r1"}}), (Answer{"ok", "[]"}));
  EXPECT_EQ(app.call("gui_mod_statuses", {{"agentId", "nobody"}}), (Answer{"ok", "[]"}));
  // A body that cannot be joined: no statuses, and a line that says so.
  App failing(test_support::AppEnv{{"QUORRIN_TEST_TASK_JOIN_FAIL", std::string("gui_mod_statuses")}});
  write_file(failing.s.kit_data() / "mod-status/a1.fmt.json", R"(["a1","fmt","ready",null,null,null,"t"])");
  EXPECT_EQ(failing.call("gui_mod_statuses", {{"agentId", "a1"}}), (Answer{"ok", "[]"}));
  const std::string log = failing.s.log_text();
  const size_t warned = log.find("WARN mod_status.read_failed outcome=join_error");
  EXPECT_NE(warned, std::string::npos) << log;
  EXPECT_EQ(log.find("WARN mod_status.read_failed", warned + 1), std::string::npos) << log;  // once for the call
  EXPECT_EQ(log.find("task failed to join"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorrin::app
