// New agents through the real quorrin's IPC: `agent_add` of each harness
// and `history_reopen` against a real engine, with a project written into
// the document before the app starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "plugin/vuvudazid/codec.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/https_files.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ws_client.h"

namespace quorrin::app {
namespace {

struct Sandbox : test_support::AppSandbox {
  Sandbox() : AppSandbox("quorrin-harness-e2e") { std::filesystem::create_directories(agents_dir()); }
};

Child start(const Sandbox& s, uint16_t port, const test_support::AppEnv& extra = {}) {
  test_support::AppStart a = s.start_of(QUORRIN_BIN);
  a.env = {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
           {"QUORRIN_TEST_ENGINE_TOKEN_FILE", (s.agents_dir() / "tillerd-token").string()}};
  a.env.insert(a.env.end(), extra.begin(), extra.end());
  auto child = test_support::app_start(a);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return std::move(*child);
}

std::pair<std::string, std::string> invoke(const Page& p, std::string_view cmd, const bj::object& args) {
  return test_support::page_call(p, "plugin:agents|" + std::string(cmd), bj::serialize(args));
}

// The agents as the document stores them: the app reads them back from
// where it keeps the document (agents.json, or its engine's store).
bj::array agents_stored(const Page& p) {
  auto [ok, body] = invoke(p, "vuvudazid_load", {});
  EXPECT_EQ(ok, "ok") << body;
  auto v = bj::parse(ok == "ok" ? body : R"({"projects":[{"agents":[]}]})");
  return v.at("projects").at(0).at("agents").as_array();
}

TEST(QuorrinHarness, AgentAddStoresEachDescriptorsDefaultsAndHistoryReopenAddsItsAgent) {
  Sandbox s;
  auto project = s.root / "zebra";
  std::filesystem::create_directories(project);
  ASSERT_EQ(std::system(("git init -q " + project.string()).c_str()), 0);
  {
    vuvudazid::Vuvudazid doc;
    doc.schema_version = 1;
    vuvudazid::Project p;
    p.id = "p1";
    p.name = "zebra";
    p.path = project;
    doc.projects.push_back(p);
    doc.settings.default_models["codex"] = "luna";
    auto text = vuvudazid::vuvudazid_serialize(doc);
    ASSERT_TRUE(text);
    std::ofstream(s.agents_dir() / "agents.json") << *text;
  }
  // A past Claude Code session of that folder, for the reopen.
  const std::string session = "0b6f2a3c-1d4e-4f5a-8b6c-7d8e9f0a1b2c";
  {
    std::string folder = project.string();
    for (auto& c : folder)
      if (c == '/') c = '-';
    auto dir = s.root / "home/.claude/projects" / folder;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / (session + ".jsonl"))
        << R"({"type":"user","cwd":")" << project.string()
        << R"(","gitBranch":"main","timestamp":"2026-01-02T10:00:00Z",)"
        << R"("message":{"role":"user","content":"please count the zebra stripes"}})" << "\n";
  }
  auto token = s.agents_dir() / "tillerd-token";
  std::ofstream(token) << "harness-e2e-token\n";
  std::filesystem::permissions(token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const uint16_t port = test_support::free_loopback_port();
  test_support::EngineE2eOptions eo;
  eo.binary = TILLERD_BIN;
  eo.token_file = token;
  eo.root = s.root.path();
  eo.engine_dir = "engine";
  eo.port = port;
  eo.output = "engine.log";
  eo.env = {{"HOME", s.home().string()},
            {"QUORRIN_TILLERD_FLAVOR", "channels"},
            {"QUORRIN_TILLERD_CACHE_DIR", (s.root / "cache").string()}};
  auto engine = std::make_unique<test_support::EngineE2e>(std::move(eo));

  Child app = start(s, port);
  Page page = page_of(s.url_file());

  // Each kind gets its descriptor's model, effort and standard mode; bare
  // only where the feature matrix allows it.
  struct Row {
    std::string_view kind, model, effort, mode;
    bool bare;
  } rows[] = {
      {"claude", "opus", "default", "auto", true},
      {"codex", "luna", "max", "autonomous", true},
      {"muse", "muse-spark-1.3", "default", "unrestricted", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.kind));
    auto [ok, body] = invoke(page, "agent_add", {{"projectId", "p1"}, {"kind", r.kind}, {"bare", true}});
    ASSERT_EQ(ok, "ok") << body;
    auto a = bj::parse(body);
    EXPECT_EQ(a.at("kind"), bj::string_view(r.kind));
    EXPECT_EQ(a.at("model"), bj::string_view(r.model));
    EXPECT_EQ(a.at("effort"), bj::string_view(r.effort));
    EXPECT_EQ(a.at("permissionMode"), bj::string_view(r.mode));
    EXPECT_EQ(a.as_object().if_contains("bare") && a.at("bare").as_bool(), r.bare);
  }
  // Without a kind the document's harness decides; bare is off unless asked.
  auto [ok, body] = invoke(page, "agent_add", {{"projectId", "p1"}, {"label", "plain"}});
  ASSERT_EQ(ok, "ok") << body;
  EXPECT_EQ(bj::parse(body).at("kind"), "claude");
  auto stored = agents_stored(page);
  ASSERT_EQ(stored.size(), 4u);
  // Where the document lives in the engine's store (this development
  // build's dev store), the list is in the store's thread order, so each is
  // found by what it is.
  auto find = [&](std::string_view key, std::string_view value) -> const bj::object* {
    for (const auto& x : stored)
      if (const auto* v = x.as_object().if_contains(key); v && v->is_string() && v->get_string() == value)
        return &x.as_object();
    return nullptr;
  };
  ASSERT_TRUE(find("kind", "codex"));
  EXPECT_EQ(find("kind", "codex")->at("model"), "luna");
  ASSERT_TRUE(find("label", "plain"));
  EXPECT_EQ(find("label", "plain")->at("kind"), "claude");

  // The past session, found through this PC's engine, reopens as a new agent
  // (a refresh, then the listing again while a pass is still to come).
  std::string last;
  bool found = false, building = false;
  for (int i = 0; i < 300 && !found; ++i) {
    auto r = invoke(page, "history_query", {{"query", "zebra"}, {"limit", 5}, {"refresh", !building}});
    last = r.second;
    if (r.first == "ok") {
      auto v = bj::parse(r.second);
      building = v.at("hosts").at(0).at("state") == "building";
      found = !v.at("rows").as_array().empty() && v.at("hosts").at(0).at("state") == "ok";
    }
    if (!found) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(found) << last << "\n" << engine->out();
  auto [rok, reopened] = invoke(page, "history_reopen", {{"sessionId", session}, {"projectId", "p1"}});
  ASSERT_EQ(rok, "ok") << reopened;
  auto a = bj::parse(reopened);
  EXPECT_EQ(a.at("kind"), "claude");
  EXPECT_EQ(a.at("claudeSessionId"), bj::string_view(session));
  EXPECT_EQ(a.at("permissionMode"), "auto");
  stored = agents_stored(page);
  ASSERT_EQ(stored.size(), 5u);
  // It is recorded, under the next automatic label.
  const bj::object* mine = find("id", a.at("id").as_string());
  ASSERT_TRUE(mine);
  uint64_t highest = 0;
  for (const auto& x : stored) {
    if (&x.as_object() == mine) continue;
    std::string label(x.at("label").as_string());
    auto sp = label.find(' ');
    if (sp != std::string::npos && label.find_first_not_of("0123456789", sp + 1) == std::string::npos && sp + 1 < label.size())
      highest = std::max<uint64_t>(highest, std::stoull(label.substr(sp + 1)));
  }
  EXPECT_EQ(a.at("label"), bj::string_view("agent " + std::to_string(highest + 1)));
  // Its clone of the project is made with it and recorded.
  ASSERT_TRUE(mine->contains("clonePath")) << bj::serialize(*mine);
  std::filesystem::path reopened_clone(std::string(mine->at("clonePath").as_string()));
  EXPECT_TRUE(std::filesystem::is_directory(reopened_clone / ".git")) << reopened_clone;
  EXPECT_EQ(a.at("clonePath"), mine->at("clonePath"));
  // Reopening it again is refused: the session is open.
  EXPECT_EQ(invoke(page, "history_reopen", {{"sessionId", session}, {"projectId", "p1"}}).second,
            R"("historyAlreadyOpen")");
  // Each reopen wrote its stamped line: the one that made the agent, the
  // refused one.
  std::string log = fs::read_file(s.log()).value_or("") + fs::read_file(s.output()).value_or("");
  EXPECT_NE(log.find(" INFO tillerd.history_reopen outcome=ok host=local branch_kind="), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO tillerd.history_reopen outcome=historyAlreadyOpen host=local branch_kind=default duration_ms="),
            std::string::npos)
      << log;
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// The effort defaults: the cached table at start, then the fetched one from
// the maker's address (here a local HTTPS server) replaces it, is cached and
// is what `effort_defaults_get` answers.
TEST(QuorrinHarness, EffortDefaultsComeFromTheCacheThenTheFetch) {
  Sandbox s;
  test_support::HttpsFiles server;
  const std::string path = "/agents/v1/effort-defaults.json";
  const std::string fetched =
      R"({"schemaVersion":1,"models":{"claude-opus-4-7":"xhigh","claude-sonnet-5":"high"}})";
  server.put(path, R"({"models":{"claude-opus-4-7":"xhigh","claude-sonnet-5":"high"},"schemaVersion":1,"note":"x"})");
  const auto cache = s.data() / "quorrin/effort-defaults.json";
  std::ofstream(cache) << R"({"schemaVersion":1,"models":{"claude-opus-4-7":"low"}})";
  const uint16_t port = test_support::free_loopback_port();  // no engine there
  Child app = start(s, port,
                    {{"QUORRIN_EFFORT_DEFAULTS_URL", server.url(path)},
                     {"CURL_CA_BUNDLE", server.ca_file().string()}});
  Page page = page_of(s.url_file());
  std::string body;
  EXPECT_TRUE(test_support::wait_for([&] {
    body = invoke(page, "effort_defaults_get", {}).second;
    return body.find("claude-sonnet-5") != std::string::npos;
  })) << body;
  EXPECT_EQ(bj::parse(body), bj::parse(R"({"models":{"claude-opus-4-7":"xhigh","claude-sonnet-5":"high"}})"));
  EXPECT_TRUE(test_support::wait_for([&] { return fs::read_file(cache).value_or("") == fetched; }))
      << fs::read_file(cache).value_or("<none>");
  std::string log = fs::read_file(s.log()).value_or("");
  EXPECT_NE(log.find("INFO effort_defaults.cache_loaded models=1"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO effort_defaults.fetched models=2 changed=true"), std::string::npos) << log;
  ::kill(app.pid(), SIGTERM);
  (void)app.wait_for(std::chrono::seconds(10));
}

}  // namespace
}  // namespace quorrin::app
