// Two real quorrin on one real tillerd of this PC: the engine holds the
// owner claims of the agents it runs, so a chat spawn leaves the agent's
// lease to it, the other instance neither takes the thread over nor stops
// the child, and a spawn whose message cannot go out leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/fakes/fake_model.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ws_client.h"

namespace quorrin::app {
namespace {

using R = std::pair<std::string, std::string>;

// One quorrin of the pair: its own runtime folder (page address, window
// event), the data folder of both (document, owners folder, log).
struct App {
  std::filesystem::path run, out;
  std::optional<Child> child;
  test_support::Page page;
  std::unique_ptr<test_support::WsClient> events;

  R invoke(std::string_view cmd, std::string_view body) {
    return test_support::page_call(page, "plugin:agents|" + std::string(cmd), body, 30s);
  }
  std::string output() const { return fs::read_file(out).value_or(""); }
  // A page event of that name whose payload holds `needle`.
  bool saw(std::string_view name, std::string_view needle, std::chrono::milliseconds limit = 40s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = page_event_read(*events, 200ms);
      if (!ev || !ev->as_object().contains("event")) continue;
      bj::value& v = *ev;
      if (v.at("event").as_string() == name && bj::serialize(v.at("payload")).find(needle) != std::string::npos)
        return true;
    }
    return false;
  }
};

class SharedEngineE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI is not installed (scripts/setup.sh)";
    model_.emplace(R"({"rules":[],"default":{"text":"shared answer"}})");
    ASSERT_TRUE(model_->ok());
    std::filesystem::create_directories(data() / "quorrin/apps/agents");
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_symlink(test_support::claude_cli_path(), root_ / "bin/claude");
    {
      std::ofstream(token_file()) << "shared-token-0123456789";
      std::filesystem::permissions(token_file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    std::filesystem::create_directories(root_ / "proj");
    git({"init", "-q", "-b", "main", (root_ / "proj").string()});
    write_document();
    port_ = test_support::free_loopback_port();
    engine_start();
    for (int i = 0; i < 2; ++i) app_start(apps_[i], "app" + std::to_string(i));
  }
  void TearDown() override {
    for (auto& a : apps_)
      if (a.child) {
        ::kill(a.child->pid(), SIGKILL);
        (void)a.child->wait_for(10s);
        platform::NamedEvent::remove(a.run, "Local\\com.quorrin.nightly-show-window");
      }
    engine_stop();
  }

  // The engine as this PC runs it: with owner claims, its folder in the
  // app's data folder, so its owners folder is the one both apps use.
  void engine_start() {
    std::vector<std::pair<std::string, std::string>> env;
    for (auto& [k, v] : test_support::claude_cli_env(root_ / "home", *model_)) env.emplace_back(k, v);
    env.emplace_back("PATH", (root_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    test_support::EngineE2eOptions o;
    o.binary = TILLERD_BIN;
    o.token_file = token_file();
    o.root = root_.path();
    o.engine_dir = engine_dir();
    o.args = {"--owner-claims"};
    o.port = port_;
    o.env = {env.begin(), env.end()};
    o.output = "engine-" + std::to_string(++engine_starts_) + ".log";
    engine_.emplace(std::move(o));
  }
  void engine_stop() {
    if (!engine_) return;
    engine_->retire();
    engine_.reset();
  }

  void app_start(App& a, const std::string& name) {
    a.run = root_ / ("run-" + name);
    a.out = root_ / (name + "-out.txt");
    ::mkdir(a.run.c_str(), 0700);
    test_support::AppStart s = box_.start_of(QUORRIN_BIN);
    s.run = a.run;
    s.output = a.out;
    s.env = {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port_)},
             {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file().string()},
             {"QUORRIN_TEST_GUI_ENGINE_READY_MS", "3000"},
             {"QUORRIN_TEST_GUI_RELEASE_WAIT_MS", "15000"}};
    auto child = test_support::app_start(s);
    ASSERT_TRUE(child) << child.error();
    a.child.emplace(std::move(*child));
    auto page = test_support::page_find(test_support::app_url_file(a.run));
    ASSERT_TRUE(page) << a.output();
    a.page = *page;
    auto ws = test_support::page_events_open(a.page);
    ASSERT_TRUE(ws) << ws.error();
    a.events = std::move(*ws);
    ASSERT_TRUE(wait_for([&] { return ready(a); }, 30s)) << a.output() << log();
  }
  static bool ready(App& a) {
    return a.invoke("gui_tillerd_status", "{}").second.find(R"("kind":"ready")") != std::string::npos;
  }

  static void git(std::vector<std::string> args) {
    Command c{"git", std::move(args)};
    auto child = Child::spawn(c, Stdio::null(), Stdio::null(), Stdio::null());
    ASSERT_TRUE(child);
    auto code = child->wait_for(20s);
    ASSERT_TRUE(code && *code && **code == 0);
  }
  void write_document() {
    bj::array agents;
    for (const char* id : {"one-1", "two-1"})
      agents.push_back(bj::object{{"id", id}, {"kind", "claude"}, {"label", id}, {"createdAt", 1718000000},
                                  {"model", "opus"}, {"effort", "default"}, {"uiMode", "gui"}, {"bare", true},
                                  {"permissionMode", "default"}});
    bj::object doc{{"schemaVersion", 1},
                   {"projects", bj::array{bj::object{{"id", "p1"}, {"name", "proj"}, {"path", (root_ / "proj").string()},
                                                     {"agents", agents}, {"createdAt", 1718000000}}}}};
    std::ofstream(data() / "quorrin/apps/agents/agents.json") << bj::serialize(doc);
  }

  std::filesystem::path data() const { return box_.data(); }
  std::filesystem::path token_file() const { return data() / "quorrin/apps/agents/tillerd-token"; }
  std::filesystem::path engine_dir() const { return data() / "quorrin/engines/channels"; }
  std::filesystem::path lease(std::string_view id) const {
    return data() / "quorrin/runtime/owners" / (std::string(id) + ".lock");
  }
  std::string log() const {
    return fs::read_file(data() / "com.quorrin.nightly/logs/vuvudazid.log").value_or("") +
           (engine_ ? engine_->out() : std::string());
  }
  // 1 free, 0 locked by someone, -1 no such file.
  int lease_state(std::string_view id) const {
    int fd = ::open(lease(id).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    ::close(fd);
    return r;
  }

  test_support::AppSandbox box_{"quorrin-shared-e2e"};
  test_support::TempDir& root_ = box_.root;
  std::optional<test_support::FakeModelServer> model_;
  std::optional<test_support::EngineE2e> engine_;
  int engine_starts_ = 0;
  App apps_[2];
  uint16_t port_ = 0;
};

const R kNull{"ok", "null"};

TEST_F(SharedEngineE2e, TheEngineHoldsTheLeaseBothAppsSeeItAndAFailedSpawnLeavesNothing) {
  App& a = apps_[0];
  App& b = apps_[1];

  // A's spawn leaves the claim to the engine, which locks the lease file
  // under its own name while the child runs.
  EXPECT_EQ(a.invoke("gui_subscribe", R"({"agentId":"one-1"})"), kNull);
  auto spawned = a.invoke("gui_spawn", R"({"projectId":"p1","agentId":"one-1"})");
  ASSERT_EQ(spawned.first, "ok") << spawned.second << log();
  EXPECT_EQ(a.invoke("gui_send", R"({"agentId":"one-1","content":"hello","messageId":"m-1"})"), kNull);
  ASSERT_TRUE(a.saw("gui:event:one-1", "shared answer")) << log();
  EXPECT_NE(log().find("agent.owner delegated agent=one-1 to=engine"), std::string::npos) << log();
  EXPECT_EQ(log().find("agent.owner claimed agent=one-1"), std::string::npos) << log();
  EXPECT_EQ(lease_state("one-1"), 0) << "the engine does not hold the running agent's lease";
  EXPECT_EQ(fs::read_file(lease("one-1")).value_or(""), "Quorrin engine (channels)");

  // B: nothing to take over from a shared engine, the lease is its own
  // engine's, and a refusal elsewhere never stops A's child.
  auto took = b.invoke("gui_take_thread", R"({"agentId":"one-1"})");
  EXPECT_EQ(took.first, "ok") << took.second;
  EXPECT_NE(took.second.find(R"("outcome":"sharedEngine")"), std::string::npos) << took.second;
  EXPECT_NE(log().find("gui.take outcome=sharedEngine agent=one-1 engine=" + std::to_string(port_) + " waited_ms="),
            std::string::npos)
      << log();
  EXPECT_EQ(b.invoke("gui_spawn", R"({"projectId":"p1","agentId":"one-1"})").first, "ok") << log();
  EXPECT_EQ(lease_state("one-1"), 0);
  EXPECT_EQ(a.invoke("gui_send", R"({"agentId":"one-1","content":"still there","messageId":"m-3"})"), kNull);
  EXPECT_TRUE(a.saw("gui:send-outcome", "m-3")) << log();

  // The same lease held by another instance refuses both apps.
  {
    int fd = ::open(lease("two-1").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::write(fd, "Quorrin Elsewhere", 17), 17);
    for (App* x : {&a, &b})
      EXPECT_EQ(x->invoke("gui_spawn", R"({"projectId":"p1","agentId":"two-1"})"),
                (R{"error", R"("agentOwnedElsewhere:Quorrin Elsewhere")"}));
    ::close(fd);
  }

  // With the engine gone the spawn cannot go on: the document lives in
  // that engine's store (a development build's dev store), so the failure
  // is the store's, and the lease is left free for whoever comes next.
  engine_stop();
  ASSERT_TRUE(wait_for([&] { return !ready(a); }, 20s));
  auto failed = a.invoke("gui_spawn", R"({"projectId":"p1","agentId":"two-1"})");
  EXPECT_EQ(failed, (R{"error", R"("storeUnavailable")"})) << log();
  EXPECT_EQ(lease_state("two-1"), 1);
  EXPECT_EQ(log().find("agent.owner handed agent=two-1"), std::string::npos);

  // Back: the agent whose spawn failed starts and answers for A.
  engine_start();
  ASSERT_TRUE(wait_for([&] { return ready(a); }, 30s)) << log();
  EXPECT_EQ(a.invoke("gui_subscribe", R"({"agentId":"two-1"})"), kNull);
  ASSERT_EQ(a.invoke("gui_spawn", R"({"projectId":"p1","agentId":"two-1"})").first, "ok") << log();
  EXPECT_EQ(a.invoke("gui_send", R"({"agentId":"two-1","content":"again","messageId":"m-2"})"), kNull);
  EXPECT_TRUE(a.saw("gui:event:two-1", "shared answer")) << log();
  EXPECT_EQ(lease_state("two-1"), 0);
}

}  // namespace
}  // namespace quorrin::app
