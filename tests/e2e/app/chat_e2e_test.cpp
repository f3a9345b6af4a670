// A chat agent driven from the page's IPC of the real quorrin, against the
// real tillerd running the real Claude Code and Codex CLIs offline against
// the fake model server: spawn, send, the harness's records back as page
// events, prompts answered, interrupts and transcript pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/image/image.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/fakes/fake_model.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/page_server.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ws_client.h"

namespace quorrin::app {
namespace {

// A turn that drives a page names its URL in the prompt; each later call
// follows the result before it and names the refs the read listed.
constexpr std::string_view kModelScenario = R"json({"rules":[
  {"when":{"lastUserText":"codex, drive the page at","toolResult":false},"times":1,
   "reply":{"toolUse":{"namespace":"mcp__quorrin_browser","name":"browser_navigate","input":{"url":{"$match":"drive the page at (\\S+)"}}}}},
  {"when":{"lastUserText":"codex, drive the page at","toolResultText":"status=loaded"},"times":1,
   "reply":{"toolUse":{"namespace":"mcp__quorrin_browser","name":"browser_read","input":{}}}},
  {"when":{"lastUserText":"codex, drive the page at","toolResultText":"mode=interactive"},"times":1,
   "reply":{"toolUse":{"namespace":"mcp__quorrin_browser","name":"browser_click","input":{"ref":{"$match":"\\[(\\d+)\\] button \"Go\""}}}}},
  {"when":{"lastUserText":"codex, drive the page at","toolResultText":"Clicked"},"times":1,
   "reply":{"toolUse":{"namespace":"mcp__quorrin_browser","name":"browser_type","input":{"ref":{"$match":"\\[(\\d+)\\] textbox \"Name\""},"text":"Ada","submit":true}}}},
  {"when":{"lastUserText":"codex, drive the page at","toolResultText":"and submitted"},"times":1,
   "reply":{"toolUse":{"namespace":"mcp__quorrin_browser","name":"browser_screenshot","input":{}}}},
  {"when":{"lastUserText":"codex, drive the page at","toolResultText":" png, tab="},"times":1,
   "reply":{"toolUse":{"namespace":"mcp__quorrin_browser","name":"browser_console","input":{"since":"lastCall"}}}},
  {"when":{"lastUserText":"drive the page at","tools":true},"times":1,
   "reply":{"toolUse":{"name":"mcp__quorrin-browser__browser_navigate","input":{"url":{"$match":"drive the page at (\\S+)"}}}}},
  {"when":{"toolResultText":"status=loaded"},"times":1,
   "reply":{"toolUse":{"name":"mcp__quorrin-browser__browser_read","input":{}}}},
  {"when":{"toolResultText":"mode=interactive"},"times":1,
   "reply":{"toolUse":{"name":"mcp__quorrin-browser__browser_click","input":{"ref":{"$match":"\\[(\\d+)\\] button \"Go\""}}}}},
  {"when":{"toolResultText":"Clicked"},"times":1,
   "reply":{"toolUse":{"name":"mcp__quorrin-browser__browser_type","input":{"ref":{"$match":"\\[(\\d+)\\] textbox \"Name\""},"text":"Ada","submit":true}}}},
  {"when":{"toolResultText":"and submitted"},"times":1,
   "reply":{"toolUse":{"name":"mcp__quorrin-browser__browser_screenshot","input":{}}}},
  {"when":{"toolResultText":" png, tab="},"times":1,
   "reply":{"toolUse":{"name":"mcp__quorrin-browser__browser_console","input":{"since":"lastCall"}}}},
  {"when":{"lastUserText":"list the browser tabs","tools":true},"times":1,
   "reply":{"toolUse":{"name":"mcp__quorrin-browser__browser_tabs","input":{}}}},
  {"when":{"lastUserText":"codex, create the file"},"times":1,
   "reply":{"toolUse":{"name":"exec_command","input":{"cmd":"touch codex-made.txt","sandbox_permissions":"require_escalated","justification":"make a file"}}}},
  {"when":{"lastUserText":"make a file","tools":true},"times":1,
   "reply":{"toolUse":{"name":"Bash","input":{"command":"touch allowed-by-user.txt","description":"make a file"}}}},
  {"when":{"lastUserText":"remove a file","tools":true},"times":1,
   "reply":{"toolUse":{"name":"Bash","input":{"command":"touch denied-by-user.txt","description":"remove a file"}}}},
  {"when":{"toolResult":true},"reply":{"text":"the tool is done"}},
  {"when":{"lastUserText":"take your time"},"reply":{"text":"a long answer that never ends","stallMs":60000}},
  {"when":{"lastUserText":"second"},"reply":{"text":"second answer"}}],
  "default":{"text":"first answer"}})json";


constexpr std::string_view kBorrowedSession = "5f0c2a64-0000-4000-8000-00000000ab01";

// The real app, its engine and the fake model server in throw-away folders.
class ChatE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI is not installed (scripts/setup.sh)";
    // The app this test starts gives an engine that stops answering Codex
    // settings 3 s, not 15.
    ::setenv("QUORRIN_TEST_CODEX_CONFIG_WAIT_MS", "3000", 1);
    model_.emplace(std::string(kModelScenario));
    ASSERT_TRUE(model_->ok());
    std::filesystem::create_directories(data() / "quorrin/apps/agents");
    std::filesystem::create_directories(root_ / "bin");
    // The agent working in clones/busy-1 runs a harness that stops reading
    // its input at once; every other one the real CLI.
    {
      std::ofstream(root_ / "bin/claude") << "#!/bin/sh\ncase \"$PWD\" in */clones/busy-1) exec " << QUORRIN_FAKE_HARNESS
                                          << " --script \"$QUORRIN_TEST_BUSY_SCRIPT\" ;; */clones/quiet-1|*/clones/settle-1) exec "
                                          << QUORRIN_FAKE_HARNESS << " --script \"$QUORRIN_TEST_QUIET_SCRIPT\" ;; esac\nexec "
                                          << test_support::claude_cli_path() << " \"$@\"\n";
      std::filesystem::permissions(root_ / "bin/claude", std::filesystem::perms::owner_all);
    }
    std::filesystem::create_directories(root_ / "clones/busy-1");
    std::filesystem::create_directories(root_ / "clones/quiet-1");
    std::filesystem::create_directories(root_ / "clones/used-1");
    if (test_support::codex_cli_available())
      std::filesystem::create_symlink(test_support::codex_cli_path(), root_ / "bin/codex");
    {
      std::ofstream(token_file()) << "chat-token-0123456789";
      std::filesystem::permissions(token_file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // The project, a clone of it for the agent that works in a clone.
    git({"init", "-q", "-b", "main", proj().string()});
    std::ofstream(proj() / "README") << "the project\n";
    git({"-C", proj().string(), "-c", "user.name=t", "-c", "user.email=t@t", "add", "README"});
    git({"-C", proj().string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "one"});
    git({"clone", "-q", proj().string(), clone().string()});
    // A bare agent's clone made ahead of its first launch.
    git({"clone", "-q", proj().string(), (root_ / "clones/settle-1").string()});
    write_document();

    port_ = test_support::free_loopback_port();
    std::vector<std::pair<std::string, std::string>> env;
    for (auto& [k, v] : test_support::claude_cli_env(root_ / "home", *model_)) env.emplace_back(k, v);
    if (test_support::codex_cli_available()) {
      for (auto& [k, v] : test_support::codex_cli_env(root_ / "home", *model_))
        if (k != "HOME") env.emplace_back(k, v);
      // The app checks Codex is signed in before it spawns it; the CLI
      // itself talks to the fake server with its provider's key.
      std::ofstream(root_ / "home/.codex/auth.json") << R"({"OPENAI_API_KEY":"sk-quorrin-fake-model"})";
    }
    env.emplace_back("QUORRIN_TEST_BUSY_SCRIPT", "start\n  stop-reading\n");
    // A Claude Code stand-in that may run with permissions bypassed (the
    // real CLI refuses that as root, as the tests run).
    env.emplace_back("QUORRIN_TEST_QUIET_SCRIPT", "on any\n  sleep 1\n");
    env.emplace_back("PATH", (root_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    // The engine indexes the transcripts the CLIs write, for the history.
    env.emplace_back("QUORRIN_TILLERD_CACHE_DIR", (root_ / "cache").string());
    test_support::EngineE2eOptions o;
    o.binary = engine_binary();
    o.token_file = token_file();
    o.root = root_.path();
    o.engine_dir = "engine";
    o.port = port_;
    o.env = {env.begin(), env.end()};
    o.output = "engine.log";
    engine_opts_ = o;
    engine_.emplace(std::move(o));
    app_start();
  }
  void TearDown() override {
    if (app_) {
      ::kill(app_->pid(), SIGKILL);
      (void)app_->wait_for(10s);
    }
    // The engine retires as a daemon does, ending its children: killed, it
    // would leave behind a harness that never reads its input.
    if (engine_) engine_->retire();
  }

  // How long the app waits for the engine to confirm a release.
  virtual std::string release_wait_ms() const { return "15000"; }
  // The engine the test starts, what the app is started with besides, and
  // the link status it waits for.
  virtual std::string engine_binary() { return TILLERD_BIN; }
  virtual std::vector<std::pair<std::string, std::string>> app_env_extra() const { return {}; }
  virtual std::string link_kind() const { return R"("kind":"ready")"; }

  void app_start() {
    test_support::AppStart a = box_.start_of(QUORRIN_BIN);
    a.output = root_ / "app-out.txt";
    a.env = {// The test's engine only: none is installed or started.
             {"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port_)},
             {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file().string()},
             {"QUORRIN_TEST_GUI_ENGINE_READY_MS", "3000"},
             {"QUORRIN_TEST_GUI_RELEASE_WAIT_MS", release_wait_ms()},
             // A launch's mods have 1.5 s to report, not 20.
             {"QUORRIN_TEST_MODS_CHECK_WAIT_MS", "1500"},
             // The harnesses the app checks for before a spawn.
             {"PATH", (root_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
    for (auto& kv : app_env_extra()) a.env.push_back(kv);
    auto child = test_support::app_start(a);
    ASSERT_TRUE(child) << child.error();
    app_.emplace(std::move(*child));
    auto page = test_support::page_find(test_support::app_url_file(root_ / "run"));
    ASSERT_TRUE(page);
    page_ = *page;
    auto ws = test_support::page_events_open(page_);
    ASSERT_TRUE(ws) << ws.error();
    events_ = std::move(*ws);
    ASSERT_TRUE(wait_for([&] { return invoke("gui_tillerd_status", "{}").second.find(link_kind()) != std::string::npos; }, 30s))
        << app_log();
  }

  static void git(std::vector<std::string> args) {
    Command c{"git", std::move(args)};
    auto child = Child::spawn(c, Stdio::null(), Stdio::null(), Stdio::null());
    ASSERT_TRUE(child);
    auto code = child->wait_for(20s);
    ASSERT_TRUE(code && *code && **code == 0);
  }

  std::filesystem::path data() const { return box_.data(); }
  std::filesystem::path token_file() const { return data() / "quorrin/apps/agents/tillerd-token"; }
  std::filesystem::path doc_file() const { return data() / "quorrin/apps/agents/agents.json"; }
  // An outside edit of the document, saved whole the way editors do (a
  // reader never meets a half-written file).
  void doc_replace(const bj::value& doc) const {
    const auto tmp = doc_file().string() + ".edit";
    std::ofstream(tmp, std::ios::trunc) << bj::serialize(doc);
    std::filesystem::rename(tmp, doc_file());
  }
  std::filesystem::path proj() const { return root_ / "proj"; }
  std::filesystem::path clone() const { return root_ / "clones/dist-1"; }
  // Where the app makes its clones: the one clone a move may remove.
  std::filesystem::path moved_clone() const { return root_ / "home/.quorrin/projects/proj-p1/move-1"; }
  std::string app_log() const {
    return fs::read_file(data() / "com.quorrin.nightly/logs/vuvudazid.log").value_or("") +
           fs::read_file(root_ / "app-out.txt").value_or("");
  }

  bj::object agent(std::string id, std::string kind, bool bare) {
    bj::object a{{"id", id}, {"kind", kind}, {"label", id}, {"createdAt", 1718000000}, {"model", kind == "claude" ? "opus" : "sol"},
                 {"effort", "default"}, {"uiMode", "gui"}, {"bare", bare}, {"permissionMode", "default"}};
    if (!bare) a["clonePath"] = (id == "move-1" ? moved_clone() : root_ / "clones" / id).string();
    return a;
  }
  void write_document() {
    bj::object term = agent("term-1", "claude", false);
    term["uiMode"] = "terminal";
    // A bare terminal agent whose last session ran from the command line.
    bj::object borrowed = agent("tb-1", "claude", true);
    borrowed["uiMode"] = "terminal";
    borrowed["model"] = "sonnet";
    borrowed["effort"] = "low";
    borrowed["claudeSessionId"] = kBorrowedSession;
    // A bare agent in a clone of its own whose launch preparation was left
    // unfinished after its target was bound.
    bj::object pending = agent("pend-1", "claude", true);
    pending["clonePath"] = (root_ / "clones/pend-1").string();
    pending["preparation"] = "pending";
    pending["targetLocked"] = true;
    // A bare agent in a clone of its own that runs the stand-in.
    bj::object quiet = agent("quiet-1", "claude", true);
    quiet["clonePath"] = (root_ / "clones/quiet-1").string();
    // An agent that was used and stores no session: which one it had can
    // only be read in the distribution, which these tests do not run.
    bj::object used = agent("used-1", "claude", false);
    used["lastActiveAt"] = 1718000500;
    bj::object settle = agent("settle-1", "claude", true);
    settle["clonePath"] = (root_ / "clones/settle-1").string();
    bj::array agents{agent("bare-1", "claude", true), agent("dist-1", "claude", false), agent("codex-1", "codex", true),
                     agent("odd-1", "robot", true), agent("busy-1", "claude", false), agent("move-1", "claude", false),
                     agent("move-2", "claude", false), quiet, term, borrowed, pending, settle, used};
    // A host the agents may move to; its clones live under its base root.
    bj::array hosts{bj::object{{"id", "h1"}, {"alias", "h1"}, {"label", "Host one"}, {"createdAt", 1718000000},
                               {"remoteBaseRoot", (root_ / "host-clones").string()}}};
    bj::object doc{{"schemaVersion", 1},
                   {"projects", bj::array{bj::object{{"id", "p1"}, {"name", "proj"}, {"path", proj().string()}, {"agents", agents}, {"createdAt", 1718000000}}}},
                   {"hosts", hosts}};
    std::ofstream(doc_file()) << bj::serialize(doc);
  }

  // The agent's record as the document file holds it.
  std::optional<bj::object> stored_agent(std::string_view id) const {
    boost::system::error_code ec;
    bj::value d = bj::parse(fs::read_file(doc_file()).value_or(""), ec);
    if (ec) return std::nullopt;
    for (auto& p : d.at("projects").as_array())
      for (auto& a : p.at("agents").as_array())
        if (a.at("id") == bj::string_view(id.data(), id.size())) return a.as_object();
    return std::nullopt;
  }

  // (ok|error|transport, body)
  std::pair<std::string, std::string> invoke(std::string_view cmd, std::string_view body,
                                             std::string_view type = "application/json", std::string extra_headers = {}) {
    std::string name = cmd.find('|') == std::string::npos && cmd.rfind("gui_", 0) == 0 ? "plugin:agents|" + std::string(cmd) : std::string(cmd);
    return test_support::page_call(page_, name, body, 30s, type, extra_headers);
  }

  // Page events, every one read kept in `seen_` in order; the first one
  // from `mark_` on that matches.
  std::optional<bj::value> until(const std::function<bool(std::string_view, const bj::value&)>& pred,
                                 std::chrono::milliseconds limit = 40s) {
    for (size_t i = mark_; i < seen_.size(); ++i)
      if (pred(seen_[i].first, seen_[i].second)) return seen_[i].second;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = page_event_read(*events_, 200ms);
      if (!ev || !ev->as_object().contains("event")) continue;
      bj::value& v = *ev;
      std::string name(v.at("event").as_string());
      seen_.emplace_back(name, v.at("payload"));
      if (pred(name, v.at("payload"))) return v.at("payload");
    }
    return std::nullopt;
  }
  // A record of the agent's harness on "gui:event:<agent>" of that type.
  static auto record_is(std::string agent, std::string type, std::string needle = {}) {
    return [agent, type, needle](std::string_view name, const bj::value& p) {
      if (name != "gui:event:" + agent) return false;
      const bj::value* rec = p.as_object().if_contains("payload");
      if (!rec || !rec->is_object()) return false;
      const bj::value* t = rec->as_object().if_contains("type");
      if (!t || !t->is_string() || t->as_string() != type) return false;
      return needle.empty() || bj::serialize(*rec).find(needle) != std::string::npos;
    };
  }
  // A Codex notification or request of that method on "gui:event:<agent>".
  static auto method_is(std::string agent, std::string method, std::string needle = {}) {
    return [agent, method, needle](std::string_view name, const bj::value& p) {
      if (name != "gui:event:" + agent) return false;
      const bj::value* rec = p.as_object().if_contains("payload");
      if (!rec || !rec->is_object()) return false;
      const bj::value* m = rec->as_object().if_contains("method");
      if (!m || !m->is_string() || m->as_string() != method) return false;
      return needle.empty() || bj::serialize(*rec).find(needle) != std::string::npos;
    };
  }
  // An engine message of that type on "gui:event:<agent>".
  static auto message_is(std::string agent, std::string type) {
    return [agent, type](std::string_view name, const bj::value& p) {
      const bj::value* t = p.is_object() ? p.as_object().if_contains("type") : nullptr;
      return name == "gui:event:" + agent && t && t->is_string() && t->as_string() == type;
    };
  }
  static auto named(std::string event, std::string needle = {}) {
    return [event, needle](std::string_view name, const bj::value& p) {
      return name == event && (needle.empty() || bj::serialize(p).find(needle) != std::string::npos);
    };
  }

  // The pages an agent's browser tools drive.
  test_support::PageServer pages_;
  test_support::AppSandbox box_{"quorrin-chat-e2e"};
  test_support::TempDir& root_ = box_.root;
  std::optional<test_support::FakeModelServer> model_;
  std::optional<test_support::EngineE2e> engine_;
  test_support::EngineE2eOptions engine_opts_;
  std::optional<Child> app_;
  uint16_t port_ = 0;
  Page page_;
  std::unique_ptr<test_support::WsClient> events_;
  std::vector<std::pair<std::string, bj::value>> seen_;
  size_t mark_ = 0;
  // Later waits look only at events from now on.
  void mark() { mark_ = seen_.size(); }
};

const std::pair<std::string, std::string> kNull{"ok", "null"};

std::string allow_or_deny(const bj::value& prompt, bool allow, std::string_view agent = "bare-1") {
  const bj::object& rec = prompt.at("payload").as_object();
  bj::object inner{{"behavior", allow ? "allow" : "deny"}};
  if (allow) inner["updatedInput"] = rec.at("request").at("input");
  else inner["message"] = "the user said no";
  bj::object payload{{"type", "control_response"},
                     {"response", bj::object{{"subtype", "success"}, {"request_id", rec.at("request_id")}, {"response", inner}}}};
  return bj::serialize(bj::object{{"agentId", agent}, {"payload", payload}});
}

TEST_F(ChatE2e, ClaudeCodeTurnPromptsInterruptAndTranscriptPages) {
  // A raw client of the same engine follows the agent beside the page.
  auto raw = test_support::WsClient::connect(test_support::Endpoint::tcp(port_), std::string("chat-token-0123456789"));
  ASSERT_TRUE(raw) << raw.error();
  ASSERT_TRUE((*raw)->hello("raw", "run-raw"));
  ASSERT_TRUE((*raw)->send_text(test_support::envelope(R"({"type":"subscribe"})", "bare-1")));

  // A mod of the project's own, which the launch hands to the harness.
  const auto mod = proj() / ".claude/skills/probe-mod";
  std::filesystem::create_directories(mod / "hooks");
  std::filesystem::create_directories(mod / ".claude-plugin");
  std::ofstream(mod / "hooks/hooks.json") << R"({"hooks":{}})";
  std::ofstream(mod / ".claude-plugin/plugin.json") << R"({"name":"probe-mod"})";

  EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"bare-1"})"), kNull);
  auto spawned = invoke("gui_spawn", R"({"projectId":"p1","agentId":"bare-1"})");
  ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
  // A bare agent runs against the app's own configuration folder.
  const std::filesystem::path bare_dir = data() / "quorrin/apps/agents/bare-claude";
  EXPECT_EQ(spawned.second, bj::serialize(bj::object{{"cwd", proj().string()}, {"resuming", false}, {"bare", true},
                                                     {"bareConfigDir", bare_dir.string()}, {"heldByPeer", false},
                                                     {"settling", false}, {"peerTitle", nullptr}}));

  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"bare-1","content":"hello","messageId":"m-1"})"), kNull);
  ASSERT_TRUE(until(named("gui:status", R"("status":"busy")"))) << app_log();
  ASSERT_TRUE(until(record_is("bare-1", "result"))) << app_log() << engine_->out();
  ASSERT_TRUE(until(named("gui:send-outcome", R"("outcome":"accepted")")));
  // The fresh session got the agent's name before the turn, and the real
  // CLI went on to answer it.
  EXPECT_NE(app_log().find("INFO gui.spawn_rename agent=bare-1 remint=false source=label"), std::string::npos) << app_log();
  EXPECT_TRUE(engine_->proc().wait_output("tillerd.child_rename agent=bare-1", 5s)) << engine_->out();
  // The page saw the turn's records in the order the raw client did.
  std::vector<std::string> page_turn, raw_turn;
  for (auto& [name, p] : seen_) {
    if (name != "gui:event:bare-1") continue;
    const bj::value* rec = p.as_object().if_contains("payload");
    if (rec && rec->is_object() && rec->as_object().contains("type") &&
        (rec->at("type") == "assistant" || rec->at("type") == "result"))
      page_turn.push_back(bj::serialize(*rec));
  }
  ASSERT_TRUE((*raw)->read_until([&](const bj::value& env) {
    const bj::object* p = test_support::payload_of(env);
    if (!p || !p->contains("type")) return false;
    if (p->at("type") == "assistant" || p->at("type") == "result") raw_turn.push_back(bj::serialize(*p));
    return p->at("type") == "result";
  }, 20s));
  EXPECT_EQ(page_turn, raw_turn);
  EXPECT_NE(bj::serialize(bj::value(bj::array(page_turn.begin(), page_turn.end()))).find("first answer"), std::string::npos);
  // The bare agent's harness was started with the app's hook settings from
  // this PC's data folder, installed with their script by the spawn.
  {
    const auto hooks = data() / "quorrin/quorrin-hooks-settings.json";
    EXPECT_TRUE(std::filesystem::exists(hooks)) << app_log();
    EXPECT_TRUE(std::filesystem::exists(data() / "quorrin/quorrin-claude-hooks.sh")) << app_log();
    auto doc = bj::parse(fs::read_file(hooks).value_or("null"));
    EXPECT_TRUE(doc.is_object() && doc.at("hooks").as_object().contains("UserPromptSubmit")) << doc;
    const std::string needle = std::string("--settings") + '\0' + hooks.string() + '\0';
    const std::string plugin = std::string("--plugin-dir") + '\0' + mod.string() + '\0';
    bool carried = false, mods = false;
    std::string status_dir;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      auto cmdline = fs::read_file(e.path() / "cmdline");
      if (!cmdline || cmdline->find(needle) == std::string::npos) continue;
      carried = true;
      mods = mods || cmdline->find(plugin) != std::string::npos;
      // The harness reports its mods' statuses into the app's folder.
      auto env = fs::read_file(e.path() / "environ").value_or("");
      if (auto at = env.find("QUORRIN_MOD_STATUS_DIR="); at != std::string::npos)
        status_dir = env.substr(at + 23, env.find('\0', at) - at - 23);
    }
    EXPECT_TRUE(carried) << app_log();
    EXPECT_TRUE(mods) << "the project's mod is loaded with --plugin-dir";
    EXPECT_FALSE(status_dir.empty());
    EXPECT_TRUE(std::filesystem::is_directory(status_dir)) << status_dir;
  }
  // The first send bound the agent where it runs, and its session is kept.
  ASSERT_TRUE(wait_for([&] {
    auto a = stored_agent("bare-1");
    return a && a->at("targetLocked") == true && a->at("claudeSessionId").is_string();
  })) << fs::read_file(doc_file()).value_or("");
  // The page heard the new session, kept once in the record: the next
  // turn's repeat of it changes nothing.
  std::string sid(stored_agent("bare-1")->at("claudeSessionId").as_string());
  EXPECT_TRUE(until(named("gui:session", "\"sessionId\":\"" + sid + "\"")));
  auto recorded_lines = [&] {
    std::string log = app_log();
    size_t n = 0;
    for (size_t at = log.find("gui.session_recorded agent=bare-1"); at != std::string::npos;
         at = log.find("gui.session_recorded agent=bare-1", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(recorded_lines(), 1u) << app_log();

  // A tool call the user allows runs; one the user denies does not, and the
  // model hears why.
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"bare-1","content":"make a file","messageId":"m-2"})"), kNull);
  auto prompt = until(record_is("bare-1", "control_request"));
  ASSERT_TRUE(prompt) << app_log();
  ASSERT_TRUE(until(named("gui:status", R"("status":"attention")")));
  EXPECT_EQ(invoke("gui_control_response", allow_or_deny(*prompt, true)), kNull);
  ASSERT_TRUE(until(record_is("bare-1", "result")));
  EXPECT_TRUE(std::filesystem::exists(proj() / "allowed-by-user.txt"));
  EXPECT_EQ(recorded_lines(), 1u) << app_log();

  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"bare-1","content":"remove a file","messageId":"m-3"})"), kNull);
  prompt = until(record_is("bare-1", "control_request"));
  ASSERT_TRUE(prompt);
  EXPECT_EQ(invoke("gui_control_response", allow_or_deny(*prompt, false)), kNull);
  ASSERT_TRUE(until(record_is("bare-1", "result")));
  EXPECT_FALSE(std::filesystem::exists(proj() / "denied-by-user.txt"));
  bool heard = false;
  for (const auto& r : model_->requests())
    if (r.as_object().contains("toolResultText") && bj::serialize(r.at("toolResultText")).find("the user said no") != std::string::npos)
      heard = true;
  EXPECT_TRUE(heard);

  // An interrupt mid-turn ends it and the page shows the agent idle.
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"bare-1","content":"take your time","messageId":"m-4"})"), kNull);
  ASSERT_TRUE(until(record_is("bare-1", "stream_event", "a long answer")));
  EXPECT_EQ(invoke("gui_interrupt", R"({"agentId":"bare-1"})"), kNull);
  ASSERT_TRUE(until(named("gui:status", R"("status":"idle")")));
  ASSERT_TRUE(until(record_is("bare-1", "result"), 20s));
  EXPECT_TRUE(engine_->proc().wait_output("tillerd.child_interrupt agent=bare-1", 5s));

  // Transcript pages: the newest window, then the one before it.
  mark();
  EXPECT_EQ(invoke("gui_hydrate", R"({"projectId":"p1","agentId":"bare-1"})"), kNull);
  auto page = until([](std::string_view name, const bj::value& p) {
    return name == "gui:event:bare-1" && p.as_object().contains("type") && p.at("type") == "hydrated";
  });
  ASSERT_TRUE(page) << app_log();
  EXPECT_NE(bj::serialize(page->at("records")).find("first answer"), std::string::npos);
  uint64_t start = page->at("windowStart").to_number<uint64_t>();
  mark();
  EXPECT_EQ(invoke("gui_hydrate", R"({"projectId":"p1","agentId":"bare-1","beforeByte":)" + std::to_string(start) + "}"), kNull);
  auto before = until([](std::string_view name, const bj::value& p) {
    return name == "gui:event:bare-1" && p.as_object().contains("type") && p.at("type") == "hydrated";
  });
  ASSERT_TRUE(before);
  EXPECT_LE(before->at("windowStart").to_number<uint64_t>(), start);
  {
    // A terminal agent with no session stored is hydrated from its folder's
    // newest transcript that no other agent holds: the newer one there is
    // another agent's.
    const auto folder = root_ / "clones/term-1";
    std::filesystem::create_directories(folder);
    std::string enc = folder.string();
    for (char& c : enc)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    const auto sessions = root_ / "home/.claude/projects" / enc;
    std::filesystem::create_directories(sessions);
    const std::string own = "5f0c2a64-0000-4000-8000-00000000ab02";
    const time_t now = std::time(nullptr);
    for (const auto& [id, text, age] : {std::tuple{own, std::string("typed in my terminal"), 100},
                                        std::tuple{std::string(kBorrowedSession), std::string("typed in theirs"), 10}}) {
      const auto file = sessions / (id + ".jsonl");
      std::ofstream(file) << bj::serialize(bj::object{{"type", "user"}, {"cwd", folder.string()}, {"sessionId", id},
                                                      {"message", bj::object{{"role", "user"}, {"content", text}}}})
                          << "\n";
      struct timespec times[2] = {{now - age, 0}, {now - age, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"term-1"})"), kNull);
    mark();
    EXPECT_EQ(invoke("gui_hydrate", R"({"projectId":"p1","agentId":"term-1"})"), kNull);
    auto page = until([](std::string_view name, const bj::value& p) {
      return name == "gui:event:term-1" && p.as_object().contains("type") && p.at("type") == "hydrated";
    });
    ASSERT_TRUE(page) << app_log();
    EXPECT_NE(bj::serialize(page->at("records")).find("typed in my terminal"), std::string::npos) << bj::serialize(*page);
  }

  // An upload lands among the agent's pasted files and reads back byte for
  // byte; nothing else can be read that way.
  std::string bytes("\x00\x01\xff png bytes\r\n", 17);
  auto upload = [&](std::string headers, std::string_view body = {}, std::string_view type = "application/octet-stream") {
    return invoke("gui_upload", body, type, std::move(headers));
  };
  mark();
  EXPECT_EQ(upload("x-vuvudazid-agent-id: bare-1\r\nx-vuvudazid-filename: C%3A%5Cshots%5C..pic%20one.png..\r\n"
                   "x-vuvudazid-upload-id: up-1\r\n",
                   bytes),
            kNull);
  auto uploaded = until([](std::string_view name, const bj::value& p) {
    return name == "gui:event:bare-1" && p.at("type") == "uploaded";
  });
  ASSERT_TRUE(uploaded) << app_log();
  EXPECT_EQ(uploaded->at("uploadId"), "up-1");
  std::string stored(uploaded->at("path").as_string());
  EXPECT_TRUE(stored.starts_with((proj() / ".git/quorrin-pasted-images/").string())) << stored;
  EXPECT_NE(stored.find("pic one.png"), std::string::npos) << stored;
  auto read = [&](const std::string& path) {
    return invoke("gui_read_attachment", bj::serialize(bj::object{{"projectId", "p1"}, {"agentId", "bare-1"}, {"path", path}}));
  };
  EXPECT_EQ(read(stored), (std::pair<std::string, std::string>{"ok", bytes}));
  const std::string pasted = (proj() / ".git/quorrin-pasted-images/").string();
  std::filesystem::create_symlink(proj() / "README", pasted + "link.png");
  { std::ofstream(pasted + "full.bin", std::ios::binary).close(); }
  std::filesystem::resize_file(pasted + "full.bin", 33554432);
  { std::ofstream(pasted + "over.bin", std::ios::binary).close(); }
  std::filesystem::resize_file(pasted + "over.bin", 33554433);
  const std::pair<std::string, std::string> not_upload{"error", R"("notAnUpload")"};
  EXPECT_EQ(read(pasted + "link.png"), not_upload);
  EXPECT_EQ(read(pasted + "../config"), not_upload);
  EXPECT_EQ(read(pasted + ".hidden"), not_upload);
  EXPECT_EQ(read(pasted), not_upload);
  EXPECT_EQ(read((clone() / ".git/quorrin-pasted-images/x.png").string()), not_upload);  // another agent's
  auto full = read(pasted + "full.bin");
  EXPECT_EQ(full.first, "ok");
  EXPECT_EQ(full.second.size(), 33554432u);
  EXPECT_EQ(read(pasted + "over.bin"), (std::pair<std::string, std::string>{"error", R"("attachmentTooLarge")"}));
  // The upload's own refusals, in their order, with nothing sent.
  struct Bad {
    std::string headers, body, type, error;
  };
  const Bad bad[] = {
      {"x-vuvudazid-filename: a.png\r\n", "x", "application/octet-stream", "missing x-vuvudazid-agent-id header"},
      {"x-vuvudazid-agent-id: bare-1\r\nx-vuvudazid-filename: a%zz.png\r\n", "x", "application/octet-stream",
       "x-vuvudazid-filename header is not valid percent-encoded UTF-8"},
      {"x-vuvudazid-agent-id: bare-1\r\nx-vuvudazid-filename: a.png\r\nx-vuvudazid-upload-id: a.b\r\n", "x",
       "application/octet-stream", "not a valid upload id"},
      {"x-vuvudazid-agent-id: bare-1\r\nx-vuvudazid-filename: a.png\r\n", "{}", "application/json", "gui_upload expects a raw body"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(upload(b.headers, b.body, b.type), (std::pair<std::string, std::string>{"error", bj::serialize(bj::value(b.error))}))
        << b.headers;

  // The CLI kept its own state in that folder, and its sessions where the
  // user's are. With the folder as an older build left it (no way to the
  // user's sessions), the next launch still resumes the conversation.
  EXPECT_TRUE(std::filesystem::exists(bare_dir / ".claude.json")) << app_log();
  bool in_user_folder = false;
  for (auto& e : std::filesystem::recursive_directory_iterator(root_ / "home/.claude/projects"))
    if (e.path().filename() == sid + ".jsonl") in_user_folder = true;
  EXPECT_TRUE(in_user_folder);
  ASSERT_TRUE(std::filesystem::is_symlink(bare_dir / "projects"));
  std::filesystem::remove(bare_dir / "projects");

  // A model change: labels, "auto" and "unknown" are refused; from no
  // effort level to one the child is started again, between two levels
  // of one value the model changes live. The next request names it.
  const std::pair<std::string, std::string> invalid{"error", R"("harnessInvalidValue")"};
  EXPECT_EQ(invoke("gui_set_model", R"({"projectId":"p1","agentId":"bare-1","model":"Opus","effort":null})"), invalid);
  EXPECT_EQ(invoke("gui_set_model", R"({"projectId":"p1","agentId":"bare-1","model":"opus","effort":"auto"})"), invalid);
  EXPECT_EQ(invoke("gui_set_model", R"({"projectId":"p1","agentId":"bare-1","model":"unknown"})"),
            (std::pair<std::string, std::string>{"error", R"("unknownValue")"}));
  auto main_model = [&] {
    std::string m;
    for (const auto& r : model_->requests())
      if (r.as_object().contains("tools") && r.at("tools") == true) m = bj::serialize(r.at("model"));
    return m;
  };
  auto changed = invoke("gui_set_model", R"({"projectId":"p1","agentId":"bare-1","model":"sonnet","effort":"high"})");
  ASSERT_EQ(changed.first, "ok") << changed.second << app_log();
  EXPECT_NE(changed.second.find(R"("model":"sonnet","effort":"high")"), std::string::npos) << changed.second;
  EXPECT_NE(app_log().find("gui.effort_relaunch agent=bare-1 effort=high env_level= release=released"), std::string::npos) << app_log();
  EXPECT_NE(app_log().find("gui.relaunch_respawn agent=bare-1 reason=effort outcome=spawned"), std::string::npos);
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"bare-1","content":"second","messageId":"m-5"})"), kNull);
  ASSERT_TRUE(until(record_is("bare-1", "result", "second answer"))) << app_log();
  EXPECT_NE(main_model().find("sonnet"), std::string::npos) << main_model();
  {
    // The child started again resumed the session: the model is sent the
    // turns the first child had, not a conversation as short as the first.
    std::vector<int64_t> sent;
    for (const auto& r : model_->requests())
      if (r.as_object().contains("tools") && r.at("tools") == true && r.as_object().contains("messages") && r.at("messages").is_number())
        sent.push_back(r.at("messages").to_number<int64_t>());
    ASSERT_GE(sent.size(), 2u);
    EXPECT_GT(sent.back(), sent.front() + 2);
  }
  EXPECT_EQ(stored_agent("bare-1")->at("claudeSessionId"), bj::value(sid));
  EXPECT_TRUE(std::filesystem::is_symlink(bare_dir / "projects"));

  changed = invoke("gui_set_model", R"({"projectId":"p1","agentId":"bare-1","model":"opus","effort":"high"})");
  ASSERT_EQ(changed.first, "ok") << changed.second;
  EXPECT_NE(app_log().find("gui.set_model agent=bare-1 model=opus effort=high env_level= live=true"), std::string::npos) << app_log();
  EXPECT_EQ(app_log().find("gui.effort_relaunch agent=bare-1 effort=high env_level= release=released"),
            app_log().rfind("gui.effort_relaunch agent=bare-1"));  // no second relaunch
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"bare-1","content":"second","messageId":"m-6"})"), kNull);
  ASSERT_TRUE(until(record_is("bare-1", "result", "second answer")));
  EXPECT_NE(main_model().find("opus"), std::string::npos) << main_model();

  // Permission modes: exact ids; among the plain ones live, into and out
  // of bypass by a new child, which the engine confirms it launched so.
  EXPECT_EQ(invoke("gui_set_permission_mode", R"({"projectId":"p1","agentId":"bare-1","mode":"Auto"})"), invalid);
  EXPECT_EQ(invoke("gui_set_permission_mode", R"({"projectId":"p1","agentId":"bare-1","mode":"ask"})"), invalid);
  EXPECT_EQ(invoke("gui_set_permission_mode", R"({"projectId":"p9","agentId":"x","mode":"unknown"})"),
            (std::pair<std::string, std::string>{"error", R"("unknownValue")"}));
  auto set_mode = [&](std::string mode) {
    return invoke("gui_set_permission_mode", R"({"projectId":"p1","agentId":"bare-1","mode":")" + mode + "\"}");
  };
  ASSERT_EQ(set_mode("acceptEdits").first, "ok");
  EXPECT_NE(app_log().find("gui.permission_mode agent=bare-1 mode=acceptEdits live=true relaunch=false"), std::string::npos) << app_log();
  EXPECT_TRUE(engine_->proc().wait_output("mode=acceptEdits", 10s));
  ASSERT_EQ(set_mode("bypassPermissions").first, "ok");
  EXPECT_NE(app_log().find("gui.permission_relaunch agent=bare-1 mode=bypassPermissions launch=plain release=released"), std::string::npos)
      << app_log();
  EXPECT_EQ(stored_agent("bare-1")->at("permissionMode"), "bypassPermissions");
  auto left = set_mode("default");
  ASSERT_EQ(left.first, "ok") << left.second << app_log();
  EXPECT_NE(app_log().find("gui.permission_relaunch agent=bare-1 mode=default launch=bypass release=released"), std::string::npos)
      << app_log();
  EXPECT_NE(app_log().find("gui.permission_mode agent=bare-1 mode=default live=true relaunch=true"), std::string::npos);
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"bare-1","content":"second","messageId":"m-8"})"), kNull);
  ASSERT_TRUE(until(record_is("bare-1", "result", "second answer"))) << app_log();
}

// The real CLI's browser tool goes through the real engine's MCP endpoint
// and relay to this app, which runs it and answers once; the model sees the
// tool's text.
TEST_F(ChatE2e, ABrowserToolCallOfTheCliIsRelayedByTheEngineAndAnsweredByTheApp) {
  EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"bare-1"})"), kNull);
  auto spawned = invoke("gui_spawn", R"({"projectId":"p1","agentId":"bare-1"})");
  ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
  EXPECT_NE(app_log().find("browser.relay.wired agent=bare-1 via=engine"), std::string::npos) << app_log();
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"bare-1","content":"list the browser tabs","messageId":"m-b1"})"), kNull);
  // The CLI asks before it runs a tool of an MCP server.
  auto ask = until([&](std::string_view name, const bj::value& p) {
    return record_is("bare-1", "control_request")(name, p) || record_is("bare-1", "result")(name, p);
  });
  ASSERT_TRUE(ask) << app_log() << engine_->out();
  if (ask->at("payload").at("type") == "control_request") {
    EXPECT_EQ(invoke("gui_control_response", allow_or_deny(*ask, true)), kNull);
    ASSERT_TRUE(until(record_is("bare-1", "result"))) << app_log() << engine_->out();
  }
  bool answered = false;
  for (const auto& r : model_->requests()) {
    const bj::value* t = r.as_object().if_contains("toolResultText");
    if (t && t->is_string() && std::string_view(t->as_string()).find("(no tabs)") != std::string_view::npos) answered = true;
  }
  EXPECT_TRUE(answered) << app_log() << engine_->out();
  EXPECT_NE(app_log().find("browser.relay.call agent=bare-1 tool=browser_tabs outcome=ok"), std::string::npos) << app_log();
  EXPECT_NE(app_log().find("browser.mcp.tool agent=bare-1 tool=browser_tabs tab=- host=- outcome=ok"), std::string::npos);
}

// The browser tools of the real CLIs on a loopback page: Claude Code's
// through the real engine's relay, Codex's through the app's own listener
// (it cannot use the relay). One turn navigates, reads, clicks, types with
// submit, captures and reads the console; the page sees the click and the
// typed value, the model each result.
TEST_F(ChatE2e, TheCliDrivesALoopbackPageWithTheBrowserToolsByEitherRoad) {
  struct Road {
    std::string agent, prompt, via;
    bool codex;
  };
  std::vector<Road> roads{{"bare-1", "drive the page at ", "engine", false}};
  if (test_support::codex_cli_available()) roads.push_back({"codex-1", "codex, drive the page at ", "app", true});
  for (const Road& r : roads) {
    SCOPED_TRACE(r.agent);
    const std::string path = "/form-" + r.agent;
    pages_.put_html(path,
                    "<title>Form page</title><p>Hello from the loopback page</p>"
                    "<form onsubmit=\"event.preventDefault();const v=document.getElementById('n').value;"
                    "fetch(location.pathname+'/typed-'+v);console.log('submitted '+v)\"><input aria-label=\"Name\" id=\"n\"></form>"
                    "<button onclick=\"fetch(location.pathname+'/clicked');console.log('pressed')\">Go</button>"
                    "<script>console.log('page started')</script>");
    EXPECT_EQ(invoke("gui_subscribe", bj::serialize(bj::object{{"agentId", r.agent}})), kNull);
    // Codex asks about an MCP server's tools by an elicitation, which the
    // page cannot answer yet: under full access its tools are approved.
    if (r.codex) {
      ASSERT_EQ(invoke("gui_set_permission_mode", R"({"projectId":"p1","agentId":"codex-1","mode":"fullAccess"})").first, "ok") << app_log();
    }
    mark();
    auto spawned = invoke("gui_spawn", bj::serialize(bj::object{{"projectId", "p1"}, {"agentId", r.agent}}));
    ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
    EXPECT_NE(app_log().find("browser.relay.wired agent=" + r.agent + " via=" + r.via), std::string::npos) << app_log();
    const size_t asked_before = model_->requests().size();
    EXPECT_EQ(invoke("gui_send", bj::serialize(bj::object{{"agentId", r.agent}, {"content", r.prompt + pages_.url(path)},
                                                          {"messageId", "drive-" + r.agent}})),
              kNull);
    // Every tool of an MCP server is asked about first: allowed, until the
    // turn ends.
    for (int asked = 0; asked < 20; ++asked) {
      auto ev = until([&](std::string_view name, const bj::value& p) {
        if (r.codex) return method_is(r.agent, "turn/completed")(name, p) || (name == "gui:event:" + r.agent &&
                            bj::serialize(p).find("requestApproval") != std::string::npos);
        return record_is(r.agent, "control_request")(name, p) || record_is(r.agent, "result")(name, p);
      });
      ASSERT_TRUE(ev) << app_log() << engine_->out();
      mark();
      const bj::object& rec = ev->at("payload").as_object();
      if (r.codex ? rec.contains("method") && rec.at("method") == "turn/completed" : rec.at("type") == "result") break;
      if (r.codex)
        EXPECT_EQ(invoke("gui_control_response",
                         bj::serialize(bj::object{{"agentId", r.agent},
                                                  {"payload", bj::object{{"id", rec.at("id")}, {"result", bj::object{{"decision", "accept"}}}}}})),
                  kNull);
      else
        EXPECT_EQ(invoke("gui_control_response", allow_or_deny(*ev, true, r.agent)), kNull);
    }

    // What the page saw: its fetches leave after the click and the submit
    // have been answered, so they may still be on their way.
    EXPECT_TRUE(wait_for([&] { return pages_.hits(path + "/clicked") >= 1 && pages_.hits(path + "/typed-Ada") >= 1; }, 30s))
        << app_log();
    EXPECT_EQ(pages_.hits(path + "/clicked"), 1) << app_log();
    EXPECT_EQ(pages_.hits(path + "/typed-Ada"), 1) << app_log();

    // What the model was given, call by call.
    std::vector<std::string> results;
    std::optional<bj::object> image;
    auto requests = model_->requests();
    for (size_t i = asked_before; i < requests.size(); ++i) {
      const bj::object& q = requests[i].as_object();
      if (const bj::value* t = q.if_contains("toolResultText"); t && t->is_string() && !t->as_string().empty())
        results.emplace_back(t->as_string());
      if (const bj::value* im = q.if_contains("toolResultImages"); im && im->is_array() && !im->as_array().empty())
        image = im->as_array()[0].as_object();
    }
    auto given = [&](std::string_view needle) {
      return std::any_of(results.begin(), results.end(), [&](const std::string& t) { return t.find(needle) != std::string::npos; });
    };
    std::string all;
    for (const auto& t : results) all += t + "\n----\n";
    if (!requests.empty()) all += "tools offered: " + bj::serialize(requests.back().as_object().at("toolNames"));
    EXPECT_TRUE(given("host=127.0.0.1 title=\"Form page\" status=loaded")) << all;
    EXPECT_TRUE(given("<<<page-content host=127.0.0.1")) << all;
    EXPECT_TRUE(given("Hello from the loopback page")) << all;
    EXPECT_TRUE(given("Clicked")) << all;
    EXPECT_TRUE(given("Typed 3 chars into ref")) << all;
    EXPECT_TRUE(given("submitted Ada")) << all;
    EXPECT_TRUE(given("page started")) << all;
    ASSERT_TRUE(image) << all;
    EXPECT_EQ(image->at("mediaType"), "image/png");
    EXPECT_GT(image->at("bytes").to_number<int64_t>(), 1000);
    const int64_t w = image->at("width").to_number<int64_t>(), h = image->at("height").to_number<int64_t>();
    EXPECT_TRUE(w > 0 && w <= 1280 && h > 0) << w << "x" << h;
    EXPECT_TRUE(given(std::to_string(w) + "x" + std::to_string(h) + " png, tab=")) << all;

    // The road each call took.
    const std::string log = app_log();
    for (const char* tool : {"browser_navigate", "browser_read", "browser_click", "browser_type", "browser_screenshot", "browser_console"}) {
      EXPECT_NE(log.find("browser.mcp.tool agent=" + r.agent + " tool=" + tool), std::string::npos) << tool;
      const bool relayed = log.find("browser.relay.call agent=" + r.agent + " tool=" + tool + " outcome=ok") != std::string::npos;
      EXPECT_EQ(relayed, !r.codex) << tool;
    }
  }
}

TEST_F(ChatE2e, CodexTurnApprovalAndInterrupt) {
  if (!test_support::codex_cli_available()) GTEST_SKIP() << "the Codex CLI is not installed (scripts/setup.sh)";
  EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"codex-1"})"), kNull);
  auto spawned = invoke("gui_spawn", R"({"projectId":"p1","agentId":"codex-1"})");
  ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
  EXPECT_NE(spawned.second.find(R"("bare":true)"), std::string::npos) << spawned.second;

  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"codex-1","content":"hello","messageId":"c-1"})"), kNull);
  ASSERT_TRUE(until(method_is("codex-1", "turn/completed"))) << app_log() << engine_->out();
  EXPECT_TRUE(until(method_is("codex-1", "item/agentMessage/delta")));
  ASSERT_TRUE(until(named("gui:send-outcome", R"("messageId":"c-1","outcome":"accepted")")));
  // The page's engine subscription went before the spawn, whose connection
  // the engine made follow the new child: its session and `spawned` once.
  auto seen_count = [&](std::string type) {
    auto is = message_is("codex-1", type);
    return std::count_if(seen_.begin(), seen_.end(), [&](const auto& e) { return is(e.first, e.second); });
  };
  EXPECT_EQ(seen_count("session"), 1);
  EXPECT_EQ(seen_count("spawned"), 1);
  // Spawned again while it runs: the page is answered `spawned` reused and
  // caught up with the thread, as a fresh follower is.
  mark();
  ASSERT_EQ(invoke("gui_spawn", R"({"projectId":"p1","agentId":"codex-1"})").first, "ok") << app_log();
  auto again = until(message_is("codex-1", "spawned"));
  ASSERT_TRUE(again) << app_log();
  EXPECT_TRUE(again->at("reused").as_bool());
  ASSERT_TRUE(until(message_is("codex-1", "session"))) << app_log() << engine_->out();

  // A command approval, answered from the page.
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"codex-1","content":"codex, create the file","messageId":"c-2"})"), kNull);
  auto asked = until(method_is("codex-1", "item/commandExecution/requestApproval"));
  ASSERT_TRUE(asked) << app_log() << engine_->out();
  bj::object answer{{"agentId", "codex-1"},
                    {"payload", bj::object{{"id", asked->at("payload").at("id")}, {"result", bj::object{{"decision", "accept"}}}}}};
  EXPECT_EQ(invoke("gui_control_response", bj::serialize(answer)), kNull);
  ASSERT_TRUE(until(method_is("codex-1", "turn/completed")));
  EXPECT_TRUE(std::filesystem::exists(proj() / "codex-made.txt"));

  // An interrupt while the model stalls.
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"codex-1","content":"take your time","messageId":"c-3"})"), kNull);
  ASSERT_TRUE(until(method_is("codex-1", "item/agentMessage/delta")));
  EXPECT_EQ(invoke("gui_interrupt", R"({"agentId":"codex-1"})"), kNull);
  auto ended = until(method_is("codex-1", "turn/completed"), 20s);
  ASSERT_TRUE(ended);
  EXPECT_NE(bj::serialize(*ended).find("interrupted"), std::string::npos);

  // A model change goes to the running app-server live, with the model's
  // default effort when none is asked for.
  auto changed = invoke("gui_set_model", R"({"projectId":"p1","agentId":"codex-1","model":"luna"})");
  ASSERT_EQ(changed.first, "ok") << changed.second << app_log();
  EXPECT_NE(changed.second.find(R"("model":"luna","effort":"max")"), std::string::npos) << changed.second;
  EXPECT_TRUE(engine_->proc().wait_output("tillerd.child_model agent=codex-1", 10s)) << engine_->out();
  EXPECT_TRUE(engine_->proc().wait_output("tillerd.child_effort agent=codex-1", 10s)) << engine_->out();
  EXPECT_NE(app_log().find("gui.set_model agent=codex-1 harness=codex model=luna effort=max live=true"), std::string::npos) << app_log();
  // The row was found in this PC's own Codex model list before it was sent.
  EXPECT_EQ(app_log().find("gui.model_unresolved agent=codex-1"), std::string::npos) << app_log();
  EXPECT_EQ(invoke("gui_set_model", R"({"projectId":"p1","agentId":"codex-1","model":"opus"})"),
            (std::pair<std::string, std::string>{"error", R"("harnessInvalidValue")"}));

  // A posture change that keeps asking goes to the app-server live.
  // Its stored "default" is no Codex posture: the spawn told the child none.
  EXPECT_EQ(engine_->out().find("tillerd.child_permission_mode agent=codex-1"), std::string::npos) << engine_->out();
  auto mode = invoke("gui_set_permission_mode", R"({"projectId":"p1","agentId":"codex-1","mode":"autoReview"})");
  ASSERT_EQ(mode.first, "ok") << mode.second << app_log();
  EXPECT_NE(app_log().find("gui.permission_mode agent=codex-1 mode=autoReview live=true relaunch=false"), std::string::npos) << app_log();
  EXPECT_TRUE(engine_->proc().wait_output("tillerd.child_permission_mode agent=codex-1", 10s)) << engine_->out();
  EXPECT_EQ(invoke("gui_set_permission_mode", R"({"projectId":"p1","agentId":"codex-1","mode":"auto"})"),
            (std::pair<std::string, std::string>{"error", R"("harnessInvalidValue")"}));
  // Into a posture that never asks: the app-server is retired first, the
  // mode stored, and a new one started with it.
  auto full = invoke("gui_set_permission_mode", R"({"projectId":"p1","agentId":"codex-1","mode":"fullAccess"})");
  ASSERT_EQ(full.first, "ok") << full.second << app_log();
  EXPECT_NE(app_log().find("gui.permission_relaunch agent=codex-1 harness=codex from=autoReview to=fullAccess launch=plain release=released"),
            std::string::npos)
      << app_log();
  EXPECT_NE(app_log().find("INFO gui.permission_retire agent=codex-1 outcome=released"), std::string::npos) << app_log();
  EXPECT_NE(app_log().find("gui.relaunch_respawn agent=codex-1 reason=permission outcome=spawned"), std::string::npos);
  EXPECT_NE(app_log().find("gui.permission_mode agent=codex-1 mode=fullAccess live=true relaunch=true"), std::string::npos);
  EXPECT_EQ(stored_agent("codex-1")->at("permissionMode"), "fullAccess");
  ASSERT_TRUE(engine_->proc().wait_output("tillerd.child_spawn agent=codex-1", 10s));
  // The new child is told its posture as it starts: a second line.
  EXPECT_TRUE(wait_for([&] {
    const std::string o = engine_->out(), needle = "tillerd.child_permission_mode agent=codex-1";
    size_t n = 0;
    for (size_t at = o.find(needle); at != std::string::npos; at = o.find(needle, at + 1)) ++n;
    return n == 2;
  }, 10s)) << engine_->out();
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"codex-1","content":"second","messageId":"c-9"})"), kNull);
  ASSERT_TRUE(until(named("gui:send-outcome", R"("messageId":"c-9","outcome":"accepted")"))) << app_log();
}

// The Codex settings sheet: the flags the real app-server lists for the
// running thread, one switched through the engine and read back; an agent
// the engine does not hold, and an engine that stops answering.
// The whole road from an empty agent: added through the page's command,
// its clone made at the first spawn, a message sent, the tool's permission
// answered, and the tool's file in the folder the agent works in; with the
// real Claude Code CLI and the real codex app-server.
TEST_F(ChatE2e, AnAddedChatAgentRunsItsToolInItsOwnCloneWithEitherHarness) {
  struct Road {
    std::string kind, mode, ask, file;
  };
  std::vector<Road> roads{{"claude", "default", "make a file", "allowed-by-user.txt"}};
  if (test_support::codex_cli_available()) roads.push_back({"codex", "ask", "codex, create the file", "codex-made.txt"});
  for (const auto& r : roads) {
    SCOPED_TRACE(r.kind);
    auto added = invoke("plugin:agents|agent_add",
                        bj::serialize(bj::object{{"projectId", "p1"}, {"kind", r.kind}, {"uiMode", "gui"}, {"label", r.kind + " 7"}}));
    ASSERT_EQ(added.first, "ok") << added.second << app_log();
    const std::string id(bj::parse(added.second).at("id").as_string());
    ASSERT_TRUE(stored_agent(id)) << "the new agent is in the document before it runs";
    // Asked before every tool, so the page has a prompt to answer.
    auto mode = invoke("gui_set_permission_mode", bj::serialize(bj::object{{"projectId", "p1"}, {"agentId", id}, {"mode", r.mode}}));
    ASSERT_EQ(mode.first, "ok") << mode.second << app_log();
    EXPECT_EQ(invoke("gui_subscribe", bj::serialize(bj::object{{"agentId", id}})), kNull);
    auto spawned = invoke("gui_spawn", bj::serialize(bj::object{{"projectId", "p1"}, {"agentId", id}}));
    ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
    const std::filesystem::path cwd(std::string(bj::parse(spawned.second).at("cwd").as_string()));
    EXPECT_NE(cwd, proj()) << "a chat agent works in a clone of its own";
    EXPECT_TRUE(std::filesystem::exists(cwd / "README")) << cwd;
    EXPECT_EQ(stored_agent(id)->at("clonePath"), bj::value(cwd.string()));

    mark();
    const std::string mid = "road-" + r.kind;
    // As the page sends a message: its text as a block.
    const bj::array content{bj::object{{"type", "text"}, {"text", r.ask}}};
    EXPECT_EQ(invoke("gui_send", bj::serialize(bj::object{{"agentId", id}, {"content", content}, {"messageId", mid}})), kNull);
    ASSERT_TRUE(until(named("gui:status", R"("status":"busy")"))) << app_log();
    if (r.kind == "claude") {
      auto prompt = until(record_is(id, "control_request"));
      ASSERT_TRUE(prompt) << app_log() << engine_->out();
      ASSERT_TRUE(until(named("gui:status", R"("status":"attention")")));
      EXPECT_EQ(invoke("gui_control_response", allow_or_deny(*prompt, true, id)), kNull);
      ASSERT_TRUE(until(record_is(id, "result"))) << app_log() << engine_->out();
    } else {
      auto asked = until(method_is(id, "item/commandExecution/requestApproval"));
      ASSERT_TRUE(asked) << app_log() << engine_->out();
      bj::object answer{{"agentId", id},
                        {"payload", bj::object{{"id", asked->at("payload").at("id")}, {"result", bj::object{{"decision", "accept"}}}}}};
      EXPECT_EQ(invoke("gui_control_response", bj::serialize(answer)), kNull);
      ASSERT_TRUE(until(method_is(id, "turn/completed"))) << app_log();
    }
    ASSERT_TRUE(until(named("gui:send-outcome", "\"messageId\":\"" + mid + "\",\"outcome\":\"accepted\""))) << app_log();
    EXPECT_TRUE(std::filesystem::exists(cwd / r.file)) << cwd;
    EXPECT_FALSE(std::filesystem::exists(proj() / r.file)) << "the tool ran in the project, not the clone";
    if (r.kind != "claude") continue;
    // The transcript the CLI wrote is a history row of the project, held by
    // the agent. The name the spawn gave the session is the automatic label,
    // offered as the row's default label: the row is titled by the thread's
    // first message (which the CLI wrote as a text block).
    auto session = stored_agent(id)->at("claudeSessionId");
    bj::object row;
    std::string last;
    for (int i = 0; i < 200 && row.empty(); ++i) {
      // The listing without a query: no snippet stands in for a title.
      auto q = invoke("plugin:agents|history_query", R"({"query":"","limit":20,"refresh":true})");
      ASSERT_EQ(q.first, "ok") << q.second;
      last = q.second;
      const bj::value v = bj::parse(q.second);
      for (const auto& x : v.at("rows").as_array())
        if (x.at("sessionId") == session) row = x.as_object();
      if (row.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(row.empty()) << last << engine_->out();
    EXPECT_EQ(row.at("projectId"), "p1");
    EXPECT_EQ(row.at("openAgentId"), bj::value(id));
    EXPECT_EQ(row.at("displayTitle"), bj::value(r.ask)) << bj::serialize(row);
    EXPECT_EQ(row.at("defaultLabel"), "claude 7") << bj::serialize(row);
    EXPECT_EQ(row.at("state"), "open") << bj::serialize(row);
  }
}

TEST_F(ChatE2e, CodexFeatureFlagsAreListedAndSetThroughTheEngine) {
  if (!test_support::codex_cli_available()) GTEST_SKIP() << "the Codex CLI is not installed (scripts/setup.sh)";
  using Answer = std::pair<std::string, std::string>;
  EXPECT_EQ(invoke("gui_codex_config", R"({"projectId":"p1","agentId":"dist-1"})"), (Answer{"error", R"("noChild")"}));
  EXPECT_NE(app_log().find("INFO gui.codex_config agent=dist-1 sent=false outcome=noChild"), std::string::npos) << app_log();
  EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"codex-1"})"), kNull);
  ASSERT_EQ(invoke("gui_spawn", R"({"projectId":"p1","agentId":"codex-1"})").first, "ok") << app_log();
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"codex-1","content":"hello","messageId":"f-1"})"), kNull);
  ASSERT_TRUE(until(method_is("codex-1", "turn/completed"))) << app_log() << engine_->out();

  auto listed = invoke("gui_codex_config", R"({"projectId":"p1","agentId":"codex-1"})");
  ASSERT_EQ(listed.first, "ok") << listed.second << app_log() << engine_->out();
  bj::array flags = bj::parse(listed.second).as_array();
  ASSERT_FALSE(flags.empty()) << listed.second;
  for (const auto& f : flags) {
    const auto& o = f.as_object();
    EXPECT_EQ(o.size(), 5u) << bj::serialize(o);
    EXPECT_TRUE(o.at("enabled").is_bool());
    EXPECT_FALSE(o.at("name").as_string().empty());
    EXPECT_TRUE(o.contains("displayName") && o.contains("description"));
  }
  // One flag switched: the new state is what the next list says.
  std::string name(flags[0].at("name").as_string());
  bool was = flags[0].at("enabled").as_bool();
  bj::object set{{"projectId", "p1"}, {"agentId", "codex-1"}, {"key", "features." + name}, {"enabled", !was}};
  EXPECT_EQ(invoke("gui_codex_config_set", bj::serialize(set)), kNull) << app_log();
  EXPECT_NE(app_log().find("INFO gui.codex_config_set agent=codex-1 keys=features." + name + " outcome=ok"), std::string::npos)
      << app_log();
  auto again = bj::parse(invoke("gui_codex_config", R"({"projectId":"p1","agentId":"codex-1"})").second).as_array();
  for (const auto& f : again)
    if (f.at("name").as_string() == name) {
      EXPECT_EQ(f.at("enabled").as_bool(), !was) << bj::serialize(f);
    }
  EXPECT_NE(app_log().find("INFO gui.codex_config agent=codex-1 keys=" + std::to_string(flags.size())), std::string::npos);

  // An engine that stops answering: the exchange gives up, and a late
  // reply after it wakes finds no one waiting.
  ASSERT_TRUE(engine_->pause());
  EXPECT_EQ(invoke("gui_codex_config", R"({"projectId":"p1","agentId":"codex-1"})"),
            (Answer{"error", R"("codexConfigTimeout")"}));
  ASSERT_EQ(::kill(engine_->proc().pid(), SIGCONT), 0);
  EXPECT_NE(app_log().find("WARN gui.codex_config agent=codex-1 outcome=refused reason=codexConfigTimeout"), std::string::npos);
  EXPECT_EQ(invoke("gui_codex_config", R"({"projectId":"p1","agentId":"codex-1"})").first, "ok") << app_log();
}

TEST_F(ChatE2e, AgentInItsCloneAndRefusalsWithNothingSent) {
  auto spawned = invoke("gui_spawn", R"({"projectId":"p1","agentId":"dist-1"})");
  ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
  EXPECT_NE(spawned.second.find(R"("cwd":)" + bj::serialize(bj::value(clone().string()))), std::string::npos) << spawned.second;
  EXPECT_EQ(stored_agent("dist-1")->at("portSlot"), 0);  // its port range is its own from now on
  EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"dist-1"})"), kNull);
  // An id of 64 characters is kept; one of 65 is dropped and the message
  // still goes.
  const std::string id64(64, 'a'), id65(65, 'b');
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"dist-1","content":"hello","messageId":")" + id64 + "\"}"), kNull);
  ASSERT_TRUE(until(named("gui:send-outcome", id64))) << app_log();
  ASSERT_TRUE(until(record_is("dist-1", "result")));
  {
    // The harness runs with the session environment a terminal agent has:
    // its id, project, port base (slot 0), locale and the page's theme.
    const std::string out = engine_->out();
    const std::string mark_pid = "tillerd.child_spawn agent=dist-1 pid=";
    const auto at = out.rfind(mark_pid);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string pid = out.substr(at + mark_pid.size(), out.find(' ', at + mark_pid.size()) - at - mark_pid.size());
    std::string env_text = fs::read_file("/proc/" + pid + "/environ").value_or("");
    std::vector<std::string> vars;
    for (size_t a = 0, z; a < env_text.size(); a = z + 1) {
      z = env_text.find('\0', a);
      if (z == std::string::npos) z = env_text.size();
      vars.push_back(env_text.substr(a, z - a));
    }
    for (const char* want : {"QUORRIN_AGENT_ID=dist-1", "QUORRIN_PROJECT_ID=p1", "QUORRIN_PORT_BASE=5000", "LANG=C.UTF-8",
                             "LC_CTYPE=C.UTF-8", "QUORRIN_THEME=light", "COLORFGBG=0;15"})
      EXPECT_NE(std::find(vars.begin(), vars.end(), want), vars.end()) << want << " in " << pid;
  }
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"dist-1","content":"second","messageId":")" + id65 + "\"}"), kNull);
  ASSERT_TRUE(until(record_is("dist-1", "result", "second answer")));
  for (size_t i = mark_; i < seen_.size(); ++i) EXPECT_NE(seen_[i].first, "gui:send-outcome") << bj::serialize(seen_[i].second);
  // The agent ran in its clone: the CLI wrote its transcript under it.
  EXPECT_NE(model_->requests().size(), 0u);

  // To the terminal and back: the session is released, then resumed.
  auto session = stored_agent("dist-1")->at("claudeSessionId");
  ASSERT_TRUE(session.is_string());
  auto term = invoke("gui_switch_to_terminal", R"({"projectId":"p1","agentId":"dist-1"})");
  ASSERT_EQ(term.first, "ok") << term.second << app_log();
  EXPECT_NE(term.second.find(R"("uiMode":"terminal")"), std::string::npos);
  EXPECT_NE(app_log().find("gui.switch_to_terminal agent=dist-1 release=released session=kept"), std::string::npos) << app_log();
  EXPECT_EQ(invoke("gui_switch_to_terminal", R"({"projectId":"p1","agentId":"dist-1"})"),
            (std::pair<std::string, std::string>{"error", R"("notAGuiAgent")"}));
  EXPECT_EQ(invoke("gui_switch_to_terminal", R"({"projectId":"p1","agentId":"codex-1"})"),
            (std::pair<std::string, std::string>{"error", R"("bareIsGuiOnly")"}));
  auto back = invoke("gui_reopen_as_gui", R"({"projectId":"p1","agentId":"dist-1"})");
  ASSERT_EQ(back.first, "ok") << back.second;
  EXPECT_NE(back.second.find(R"("uiMode":"gui")"), std::string::npos);
  EXPECT_NE(app_log().find("gui.reopen_as_gui agent=dist-1 session=resumable source=stash"), std::string::npos) << app_log();
  auto again = invoke("gui_spawn", R"({"projectId":"p1","agentId":"dist-1"})");
  ASSERT_EQ(again.first, "ok") << again.second;
  EXPECT_NE(again.second.find(R"("resuming":true)"), std::string::npos) << again.second;
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"dist-1","content":"second","messageId":"m-7"})"), kNull);
  ASSERT_TRUE(until(record_is("dist-1", "result", "second answer"))) << app_log();
  EXPECT_EQ(stored_agent("dist-1")->at("claudeSessionId"), session);

  struct Case {
    std::string cmd, body, error;
  };
  const Case cases[] = {
      {"gui_spawn", R"({"projectId":"p1","agentId":"odd-1"})", R"("unknownAgentKind")"},
      {"gui_spawn", R"({"projectId":"p9","agentId":"dist-1"})", R"("project not found")"},
      {"gui_spawn", R"({"projectId":"p1","agentId":"nobody"})", R"("agent not found")"},
      // Starting it fresh would drop the conversation it had.
      {"gui_spawn", R"({"projectId":"p1","agentId":"used-1"})", R"("resumeUnverified")"},
      {"gui_hydrate", R"({"projectId":"p1","agentId":"nobody"})", R"("agent not found")"},
      {"gui_hydrate", R"({"projectId":"p1","agentId":"dist-1","beforeByte":-1})",
       R"("invalid args `beforeByte` for command `gui_hydrate`: invalid value: integer `-1`, expected u64")"},
      {"gui_send", R"({"agentId":"nobody","content":"x"})", R"("agent not found")"},
      {"gui_send", R"({"agentId":"dist-1"})", R"("command gui_send missing required key content")"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.cmd, c.body), (std::pair<std::string, std::string>{"error", c.error})) << c.cmd << " " << c.body;
  EXPECT_NE(app_log().find("gui.spawn_refused agent=odd-1 reason=unknownAgentKind"), std::string::npos);
  EXPECT_NE(app_log().find("WARN gui.resume_refused agent=used-1 reason=resumeUnverified remote=false"), std::string::npos);

  // Observing goes to the engine once per agent, however often the page asks.
  EXPECT_EQ(invoke("gui_observe", R"({"agentIds":["odd-1","nobody-2"]})"), kNull);
  EXPECT_EQ(invoke("gui_observe", R"({"agentIds":["odd-1"]})"), kNull);
  ASSERT_TRUE(engine_->proc().wait_output("tillerd.subscribe_no_child agent=odd-1", 10s));
  // The fence: a later agent's subscription, on the same link after both.
  EXPECT_EQ(invoke("gui_observe", R"({"agentIds":["fence-3"]})"), kNull);
  ASSERT_TRUE(engine_->proc().wait_output("tillerd.subscribe_no_child agent=fence-3", 10s)) << engine_->out();
  auto eo = engine_->out();
  size_t first = eo.find("tillerd.subscribe_no_child agent=odd-1");
  EXPECT_EQ(eo.find("tillerd.subscribe_no_child agent=odd-1", first + 1), std::string::npos) << eo;

  // What this build offers the page: the engine drives Codex.
  auto caps = invoke("gui_capabilities", "{}");
  ASSERT_EQ(caps.first, "ok");
  EXPECT_NE(caps.second.find(R"({"kind":"codex","installed":)"), std::string::npos) << caps.second;
  EXPECT_NE(caps.second.find(R"("daemonReady":true,"workflowControl":false}])"), std::string::npos) << caps.second;

  // With the engine gone every command that needs it says so, and a send
  // that waits for it holds up no other command.
  engine_->proc().signal(SIGTERM);
  ASSERT_TRUE(engine_->proc().wait_exit(20s));
  ASSERT_TRUE(wait_for([&] { return invoke("gui_tillerd_status", "{}").second.find(R"("kind":"ready")") == std::string::npos; }, 20s));
  std::pair<std::string, std::string> waited;
  auto t0 = std::chrono::steady_clock::now();
  std::thread sender([&] { waited = invoke("gui_send", R"({"agentId":"dist-1","content":"x","messageId":"m-9"})"); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(invoke("gui_capabilities", "{}").first, "ok");
  EXPECT_EQ(invoke("gui_await_settled", R"({"agentId":"dist-1"})"), kNull);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  sender.join();
  // This PC's distribution is not there either: not set up, said at once.
  EXPECT_EQ(waited, (std::pair<std::string, std::string>{"error", R"("thisPcNotSetUp")"}));
  EXPECT_NE(app_log().find("INFO this_pc.not_set_up agent=dist-1 surface=send presence=absent reason=thisPcNotSetUp dur_ms="),
            std::string::npos) << app_log();
  EXPECT_EQ(invoke("gui_interrupt", R"({"agentId":"dist-1"})"), (std::pair<std::string, std::string>{"error", R"("tillerd not connected")"}));
  EXPECT_EQ(invoke("gui_control_response", R"({"agentId":"dist-1","payload":{}})"),
            (std::pair<std::string, std::string>{"error", R"("tillerd not connected")"}));
  EXPECT_EQ(invoke("gui_hydrate", R"({"projectId":"p1","agentId":"dist-1"})"),
            (std::pair<std::string, std::string>{"error", R"("tillerd not connected")"}));
  // A spawn of it is refused the same way before anything is prepared.
  EXPECT_EQ(invoke("gui_spawn", R"({"projectId":"p1","agentId":"dist-1"})"),
            (std::pair<std::string, std::string>{"error", R"("thisPcNotSetUp")"}));
  EXPECT_NE(app_log().find("INFO gui.spawn_refused agent=dist-1 reason=thisPcNotSetUp"), std::string::npos) << app_log();
  // A spawn that cannot go out gives its new slot back.
  EXPECT_EQ(invoke("gui_spawn", R"({"projectId":"p1","agentId":"codex-1"})"),
            (std::pair<std::string, std::string>{"error", R"("tillerd not connected")"}));
  EXPECT_TRUE(stored_agent("codex-1")->at("portSlot").is_null());
  auto slot_line = app_log().find("INFO gui.slot_released agent=codex-1 slot=1 outcome=released\n");
  EXPECT_NE(slot_line, std::string::npos) << app_log();
  EXPECT_EQ(slot_line + 5, app_log().rfind("gui.slot_released"));  // said once
  // A bare agent whose own configuration folder cannot be made goes on
  // without one: its spawn is not refused for it.
  {
    const auto bare_dir = data() / "quorrin/apps/agents/bare-claude";
    std::filesystem::remove_all(bare_dir);
    std::ofstream(bare_dir) << "not a folder";
    auto spawned = invoke("gui_spawn", R"({"projectId":"p1","agentId":"quiet-1"})");
    EXPECT_EQ(spawned.second.find("bare config dir unavailable"), std::string::npos) << spawned.second;
    EXPECT_EQ(app_log().find("reason=bare config dir unavailable"), std::string::npos) << app_log();
    std::filesystem::remove(bare_dir);
  }
}

// A picture dropped on a chat agent is scaled, handed to the engine as an
// upload into the agent's clone and named to the CLI in the next message.
TEST_F(ChatE2e, ADroppedPictureIsScaledStoredInTheCloneAndReachesTheCli) {
  const std::filesystem::path drop = root_ / "photo.png";
  {
    std::vector<uint8_t> px(static_cast<size_t>(4000) * 3000 * 4);
    // Bands under a little noise, as a photo has: well under the paste limit
    // as a PNG, yet larger than the scaled copy, and a scale that mixes
    // neighbours shows in the bytes.
    uint32_t x = 5;
    for (size_t i = 0; i < px.size(); ++i)
      px[i] = static_cast<uint8_t>((i / 4) % 4000 / 16 + (i / 16000) / 8 + i % 4 * 60 +
                                   ((x = x * 1103515245u + 12345u) >> 31));
    ASSERT_TRUE(fs::atomic_write(drop, image::png_encode_rgba(px, 4000, 3000).value()));
  }
  auto spawned = invoke("gui_spawn", R"({"projectId":"p1","agentId":"dist-1"})");
  ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
  EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"dist-1"})"), kNull);
  auto bytes_of = [](const bj::value& list) {
    std::string out;
    for (const auto& b : list.as_array()) out.push_back(static_cast<char>(b.to_number<int>()));
    return out;
  };
  const std::string args = bj::serialize(bj::object{{"localPath", drop.string()}});
  auto prepared = invoke("plugin:agents|read_dropped_image", args);
  ASSERT_EQ(prepared.first, "ok") << prepared.second;
  const std::string want = bytes_of(bj::parse(prepared.second).at("bytes"));

  mark();
  auto attached = invoke("plugin:agents|attach_dropped_image",
                         bj::serialize(bj::object{{"agentId", "dist-1"}, {"localPath", drop.string()}, {"uploadId", "drop-1"}}));
  ASSERT_EQ(attached.first, "ok") << attached.second << app_log();
  bj::value a = bj::parse(attached.second);
  EXPECT_EQ(a.at("filename"), "photo.png");
  auto thumb = image::header_read(bytes_of(a.at("thumbnail")));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 384u);
  EXPECT_EQ(thumb->height, 288u);
  auto uploaded = until([](std::string_view name, const bj::value& p) {
    return name == "gui:event:dist-1" && p.at("type") == "uploaded";
  });
  ASSERT_TRUE(uploaded) << app_log() << engine_->out();
  EXPECT_EQ(uploaded->at("uploadId"), "drop-1");
  const std::string stored(uploaded->at("path").as_string());
  EXPECT_TRUE(stored.starts_with((clone() / ".git/quorrin-pasted-images/").string())) << stored;
  const std::string on_disk = fs::read_file(stored).value_or("");
  EXPECT_TRUE(on_disk == want) << on_disk.size() << " != " << want.size();
  auto h = image::header_read(on_disk);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 2576u);
  EXPECT_EQ(h->height, 1932u);

  // The message that names the file reaches the CLI's request.
  mark();
  const std::string content = "look at " + stored;
  EXPECT_EQ(invoke("gui_send", bj::serialize(bj::object{{"agentId", "dist-1"}, {"content", content}, {"messageId", "m-p"}})), kNull);
  ASSERT_TRUE(until(record_is("dist-1", "result"))) << app_log();
  bool named_in_request = false;
  for (const auto& r : model_->requests()) named_in_request |= bj::serialize(r).find(stored) != std::string::npos;
  EXPECT_TRUE(named_in_request);
}

// After a fresh launch the mods in the agent's folder have a while to say
// they loaded: one that stays silent (its only report is from an earlier
// launch) is marked not loaded, one that reported keeps its word.
TEST_F(ChatE2e, ProjectModsSilentAfterALaunchAreMarkedNotLoaded) {
  auto mod = [&](const std::string& folder, std::string_view name, bool hooks) {
    auto d = clone() / ".claude/skills" / folder;
    std::filesystem::create_directories(d / "hooks");
    std::filesystem::create_directories(d / ".claude-plugin");
    if (hooks) std::ofstream(d / "hooks/hooks.json") << "{}";
    std::ofstream(d / ".claude-plugin/plugin.json") << bj::serialize(bj::object{{"name", name}});
  };
  mod("lint", "lint.tools", true);
  mod("fmt", "fmt", true);
  mod("notes", "notes", false);  // no hooks: not a mod
  const auto dir = data() / "quorrin/mod-status";
  std::filesystem::create_directories(dir);
  auto record = [](std::string_view plugin, std::string_view state, std::string_view at) {
    return bj::serialize(bj::object{{"agentId", "dist-1"}, {"plugin", plugin}, {"state", state}, {"event", nullptr},
                                    {"message", nullptr}, {"sessionId", nullptr}, {"at", at}});
  };
  std::ofstream(dir / "dist-1.lint_tools.json") << record("lint.tools", "ready", "2020-01-01T00:00:00Z");
  auto spawned = invoke("gui_spawn", R"({"projectId":"p1","agentId":"dist-1"})");
  ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
  // fmt reports for this launch (a few seconds ahead, whatever second the
  // app took the launch for).
  char at[32];
  std::time_t soon = std::time(nullptr) + 5;
  std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&soon));
  const std::string fmt_text = record("fmt", "ready", at);
  std::ofstream(dir / "dist-1.fmt.json") << fmt_text;
  ASSERT_TRUE(wait_for([&] { return app_log().find("WARN mod_status.not_loaded agent=dist-1 plugin=lint.tools") != std::string::npos; },
                       15s)) << app_log();
  auto lint = bj::parse(fs::read_file(dir / "dist-1.lint_tools.json").value_or("null"));
  ASSERT_TRUE(lint.is_object());
  EXPECT_EQ(lint.at("state"), "notLoaded");
  EXPECT_TRUE(lint.at("event").is_null());
  EXPECT_EQ(fs::read_file(dir / "dist-1.fmt.json").value_or(""), fmt_text);
  // The folder's watch told the page of each record as it came.
  EXPECT_TRUE(until(named("agents:mod-status", R"("plugin":"fmt","state":"ready")"))) << app_log();
  EXPECT_TRUE(until(named("agents:mod-status", R"("plugin":"lint.tools","state":"notLoaded")"))) << app_log();
  EXPECT_NE(app_log().find("INFO mod_status.watch started dir=" + dir.string()), std::string::npos) << app_log();
  auto listed = invoke("gui_mod_statuses", R"({"agentId":"dist-1"})");
  ASSERT_EQ(listed.first, "ok");
  auto arr = bj::parse(listed.second).as_array();
  ASSERT_EQ(arr.size(), 2u) << listed.second;
  EXPECT_EQ(arr[0].at("plugin"), "fmt");
  EXPECT_EQ(arr[1].at("state"), "notLoaded");
  // Nothing else was judged: one line, no temporary file left, no notes.
  std::this_thread::sleep_for(500ms);
  auto log = app_log();
  EXPECT_EQ(log.find("mod_status.not_loaded"), log.rfind("mod_status.not_loaded")) << log;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}), 2);
}

// A mod is a real plugin folder the Claude Code CLI loads with
// --plugin-dir: its SessionStart hook writes its ready record into the
// folder the launch names in QUORRIN_MOD_STATUS_DIR, and the page hears it.
TEST_F(ChatE2e, AModsSessionStartHookReportsReadyThroughTheRealCli) {
  auto d = clone() / ".claude/skills/hooked";
  std::filesystem::create_directories(d / "hooks");
  std::filesystem::create_directories(d / ".claude-plugin");
  std::ofstream(d / ".claude-plugin/plugin.json") << R"({"name":"hooked"})";
  const std::string line =
      "t=$(date -u +%Y-%m-%dT%H:%M:%SZ); "
      "printf '{\"agentId\":\"dist-1\",\"plugin\":\"hooked\",\"state\":\"ready\",\"event\":\"SessionStart\",\"at\":\"%s\"}' \"$t\" "
      "> \"$QUORRIN_MOD_STATUS_DIR/.dist-1.hooked.part\" && "
      "mv \"$QUORRIN_MOD_STATUS_DIR/.dist-1.hooked.part\" \"$QUORRIN_MOD_STATUS_DIR/dist-1.hooked.json\"";
  std::ofstream(d / "hooks/hooks.json")
      << bj::serialize(bj::object{{"hooks", bj::object{{"SessionStart", bj::array{bj::object{
                                               {"hooks", bj::array{bj::object{{"type", "command"}, {"command", line}}}}}}}}}});
  EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"dist-1"})"), kNull);
  auto spawned = invoke("gui_spawn", R"({"projectId":"p1","agentId":"dist-1"})");
  ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"dist-1","content":"hello"})").first, "ok") << app_log();
  EXPECT_TRUE(until(named("agents:mod-status", R"("plugin":"hooked","state":"ready","event":"SessionStart")"), 40s))
      << app_log();
  // The check after the launch finds the report fresh and writes nothing.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(app_log().find("mod_status.not_loaded agent=dist-1 plugin=hooked"), std::string::npos) << app_log();
}

TEST_F(ChatE2e, ARefusedFirstSendUnbindsTheTargetAndRestoresTheStatus) {
  EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"busy-1"})"), kNull);
  auto spawned = invoke("gui_spawn", R"({"projectId":"p1","agentId":"busy-1"})");
  ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
  ASSERT_TRUE(until([](std::string_view name, const bj::value& p) {
    return name == "gui:event:busy-1" && p.at("type") == "spawned";
  })) << app_log() << engine_->out();
  // Another client fills the input the harness no longer reads.
  auto raw = test_support::WsClient::connect(test_support::Endpoint::tcp(port_), std::string("chat-token-0123456789"));
  ASSERT_TRUE(raw) << raw.error();
  ASSERT_TRUE((*raw)->hello("raw", "run-raw"));
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 70; ++i) {
    bj::object m{{"type", "userMessage"}, {"content", big}};
    ASSERT_TRUE((*raw)->send_text(test_support::envelope(bj::serialize(m), "busy-1")));
  }
  ASSERT_TRUE(engine_->proc().wait_output("tillerd.user_message_refused agent=busy-1 reason=childBusy", 20s));
  mark();
  EXPECT_EQ(invoke("gui_send", bj::serialize(bj::object{{"agentId", "busy-1"}, {"content", big}, {"messageId", "b-1"}})), kNull);
  ASSERT_TRUE(until(named("gui:send-outcome", R"("messageId":"b-1","outcome":"refused")"))) << app_log() << engine_->out();
  ASSERT_TRUE(wait_for([&] { return app_log().find("gui.send_refused agent=busy-1 reason=childBusy unbound=true") != std::string::npos; }))
      << app_log();
  auto a = stored_agent("busy-1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("targetLocked"), false);
  // The page showed it busy for the send, then as it was before.
  ASSERT_TRUE(until(named("gui:status", R"("agentId":"busy-1","status":"busy")")));
  ASSERT_TRUE(until(named("gui:status", R"("agentId":"busy-1","status":"idle")"))) << app_log();
}

// A rename: the label alone, or with the running session's title, which
// reaches each harness's child through the engine (Claude Code re-mints its
// remote row, Codex does not) and leaves the label-intent marker.
TEST_F(ChatE2e, ARenameWithSyncReachesTheRunningHarnessAndLeavesItsMarker) {
  auto rename = [&](std::string_view agent, std::string label, bool sync) {
    return invoke("plugin:agents|agent_rename", bj::serialize(bj::object{{"projectId", "p1"}, {"agentId", agent},
                                                                          {"label", label}, {"syncSession", sync}}));
  };
  auto marker_of = [&](std::string_view agent) -> std::optional<std::filesystem::path> {
    for (auto& e : std::filesystem::recursive_directory_iterator(root_.path()))
      if (e.path().filename() == std::string(agent) + ".stamp" && e.path().parent_path().filename() == "label-intents")
        return e.path();
    return std::nullopt;
  };
  // Not running: the label and the marker, nothing sent.
  auto quiet = rename("dist-1", "  Quiet one  ", true);
  ASSERT_EQ(quiet.first, "ok") << quiet.second << app_log();
  EXPECT_EQ(bj::parse(quiet.second).at("label"), "Quiet one");
  EXPECT_EQ(stored_agent("dist-1")->at("label"), "Quiet one");
  ASSERT_TRUE(marker_of("dist-1"));
  EXPECT_EQ(std::filesystem::file_size(*marker_of("dist-1")), 0u);
  EXPECT_EQ(app_log().find("gui.rename_session agent=dist-1"), std::string::npos);
  struct Bad {
    std::string label, error;
  } bad[] = {{"   ", "agent name cannot be empty"}, {std::string(61, 'n'), "agent name is too long"}};
  for (const auto& b : bad)
    EXPECT_EQ(rename("dist-1", b.label, true), (std::pair<std::string, std::string>{"error", bj::serialize(bj::value(b.error))}));
  // Sixty characters of two bytes each are sixty characters.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(rename("dist-1", wide, false).first, "ok");

  std::vector<std::string> live{"bare-1"};
  if (test_support::codex_cli_available()) live.push_back("codex-1");
  // Every spawn sends a rename of its own (remint=false): only the engine's
  // lines after each agent's own sync rename are counted.
  std::vector<std::string> after_sync;
  auto renames_in = [](const std::string& o, std::string_view agent) {
    std::vector<std::string> lines;
    const std::string needle = "tillerd.child_rename agent=" + std::string(agent);
    for (size_t at = o.find(needle); at != std::string::npos; at = o.find(needle, at + 1)) {
      std::string l = o.substr(at, o.find('\n', at) - at);
      if (l.starts_with(needle + " ")) lines.push_back(l);
    }
    return lines;
  };
  for (const auto& agent : live) {
    EXPECT_EQ(invoke("gui_subscribe", bj::serialize(bj::object{{"agentId", agent}})), kNull);
    auto spawned = invoke("gui_spawn", bj::serialize(bj::object{{"projectId", "p1"}, {"agentId", agent}}));
    ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
    ASSERT_TRUE(until([&](std::string_view name, const bj::value& p) {
      return name == "gui:event:" + agent && p.at("type") == "spawned";
    })) << app_log() << engine_->out();
    // Without sync nothing reaches the harness.
    // The spawn's own rename has reached the engine before the count starts.
    if (app_log().find("gui.spawn_rename agent=" + agent) != std::string::npos) {
      ASSERT_TRUE(wait_for([&] { return !renames_in(engine_->out(), agent).empty(); })) << engine_->out();
    }
    ASSERT_EQ(rename(agent, "Only the label", false).first, "ok");
    const size_t from = engine_->out().size();
    auto renamed = rename(agent, "Fix the parser", true);
    ASSERT_EQ(renamed.first, "ok") << renamed.second << app_log();
    EXPECT_EQ(bj::parse(renamed.second).at("label"), "Fix the parser");
    ASSERT_TRUE(wait_for([&] {
      return app_log().find("gui.rename_session agent=" + agent + " live=true sent=true") != std::string::npos;
    })) << app_log();
    ASSERT_TRUE(wait_for([&] {
      for (const auto& l : renames_in(engine_->out().substr(from), agent))
        if (l.find(" title_len=") != std::string::npos) return true;
      return false;
    }, 10s)) << engine_->out();
    EXPECT_TRUE(marker_of(agent));
    // The real CLI answered the rename.
    if (agent == "bare-1") {
      ASSERT_TRUE(wait_for([&] {
        for (const auto& l : renames_in(engine_->out().substr(from), agent))
          if (l.find("outcome=ok") != std::string::npos) return true;
        return false;
      })) << engine_->out();
    }
    after_sync.push_back(engine_->out().substr(from));
  }
  // One rename each reached the engine after its sync, none for the rename
  // without sync, and it asked for a new title.
  for (size_t i = 0; i < live.size(); ++i) {
    size_t sent = 0;
    for (const auto& l : renames_in(after_sync[i], live[i]))
      if (l.find(" title_len=") != std::string::npos) {
        ++sent;
        if (live[i] == "bare-1") {
          EXPECT_NE(l.find("remint=true"), std::string::npos) << l;
        } else {
          EXPECT_NE(l.find("title_len=14 wire=codex"), std::string::npos) << l;
        }
      }
    EXPECT_EQ(sent, 1u) << live[i] << "\n" << after_sync[i];
  }
  // A second sync moves the marker's time forward.
  auto before = std::filesystem::last_write_time(*marker_of("bare-1"));
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(rename("bare-1", "Again", true).first, "ok");
  EXPECT_GT(std::filesystem::last_write_time(*marker_of("bare-1")), before);
}

// A changed auto-resume switch is saved, answered, and then reaches the
// running Claude Code agent through the real engine; an unchanged one is
// sent to nobody.
TEST_F(ChatE2e, TheAutoResumeSwitchReachesTheRunningAgentThroughTheEngine) {
  EXPECT_EQ(invoke("gui_subscribe", bj::serialize(bj::object{{"agentId", "bare-1"}})), kNull);
  auto spawned = invoke("gui_spawn", bj::serialize(bj::object{{"projectId", "p1"}, {"agentId", "bare-1"}}));
  ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
  ASSERT_TRUE(until([&](std::string_view name, const bj::value& p) {
    return name == "gui:event:bare-1" && p.at("type") == "spawned";
  })) << app_log() << engine_->out();
  auto got = invoke("plugin:agents|agent_defaults_get", "{}");
  ASSERT_EQ(got.first, "ok") << got.second;
  auto set = [&](bool on) {
    auto d = bj::parse(got.second).as_object();
    d["autoResumeAtUsageLimit"] = on;
    return invoke("plugin:agents|agent_defaults_set", bj::serialize(bj::object{{"defaults", d}}));
  };
  for (bool on : {true, false}) {
    const std::string word = on ? "Some(true)" : "Some(false)";
    const size_t from = engine_->out().size();
    EXPECT_EQ(set(on), kNull) << app_log();
    ASSERT_TRUE(wait_for([&] { return app_log().find("auto_resume_set enabled=" + word + " live_agents=1") != std::string::npos; }))
        << app_log();
    ASSERT_TRUE(wait_for([&] {
      return engine_->out().find("tillerd.auto_continue_setting agent=bare-1 setting=" + word, from) != std::string::npos;
    })) << engine_->out();
    auto stored = bj::parse(fs::read_file(doc_file()).value_or("{}"));
    EXPECT_EQ(stored.at("settings").at("autoResumeAtUsageLimit"), on);
  }
  // The same value again: saved, nothing pushed. The change after it is the
  // fence: its push is the only one more.
  EXPECT_EQ(set(false), kNull);
  const size_t fence_from = engine_->out().size();
  EXPECT_EQ(set(true), kNull);
  ASSERT_TRUE(wait_for([&] {
    return engine_->out().find("tillerd.auto_continue_setting agent=bare-1 setting=Some(true)", fence_from) != std::string::npos;
  })) << engine_->out();
  // The app says how many agents it told once their requests are answered,
  // so its line may come after the engine's: the fence is its own line for
  // the last change, the newest of its kind.
  size_t pushes = 0;
  std::string log;
  ASSERT_TRUE(wait_for([&] {
    log = app_log();
    pushes = 0;
    size_t last = std::string::npos;
    for (size_t at = log.find("auto_resume_set "); at != std::string::npos; at = log.find("auto_resume_set ", at + 1)) {
      ++pushes;
      last = at;
    }
    return pushes >= 3 && log.compare(last, 40, "auto_resume_set enabled=Some(true) live_") == 0;
  })) << log;
  EXPECT_EQ(pushes, 3u) << log;
}

// A resumed session keeps the title it has on disk while the user has not
// renamed the agent since; a terminal agent opened in the chat goes on with
// the model its command-line session ran with, and is a chat agent after.
TEST_F(ChatE2e, AResumeTakesTheTitleOnDiskAndABorrowedTerminalAgentItsTranscriptsModel) {
  EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"bare-1"})"), kNull);
  auto spawned = invoke("gui_spawn", R"({"projectId":"p1","agentId":"bare-1"})");
  ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"bare-1","content":"hello","messageId":"m-1"})"), kNull);
  ASSERT_TRUE(until(record_is("bare-1", "result"))) << app_log() << engine_->out();
  ASSERT_TRUE(wait_for([&] {
    auto a = stored_agent("bare-1");
    return a && a->at("claudeSessionId").is_string();
  })) << fs::read_file(doc_file()).value_or("");
  const std::string sid(stored_agent("bare-1")->at("claudeSessionId").as_string());
  std::filesystem::path transcript;
  for (auto& e : std::filesystem::recursive_directory_iterator(root_ / "home/.claude/projects"))
    if (e.path().filename() == sid + ".jsonl") transcript = e.path();
  ASSERT_FALSE(transcript.empty());
  EXPECT_NE(app_log().find("INFO gui.spawn_path agent=bare-1 source=engine"), std::string::npos) << app_log();
  // The session's own title beside its transcript.
  std::filesystem::create_directories(transcript.parent_path() / sid);
  std::ofstream(transcript.parent_path() / sid / "custom-title.json") << R"({"customTitle":"  Parser work  "})";

  // An effort change relaunches the child, which resumes the session.
  const size_t from = engine_->out().size();
  auto changed = invoke("gui_set_model", R"({"projectId":"p1","agentId":"bare-1","model":"opus","effort":"high"})");
  ASSERT_EQ(changed.first, "ok") << changed.second << app_log();
  ASSERT_TRUE(wait_for([&] {
    return app_log().find("gui.relaunch_respawn agent=bare-1 reason=effort outcome=spawned") != std::string::npos;
  })) << app_log();
  EXPECT_NE(app_log().find("INFO gui.spawn_rename agent=bare-1 remint=false source=disk"), std::string::npos) << app_log();
  ASSERT_TRUE(wait_for([&] {
    return engine_->out().find("title_len=11 remint=false", from) != std::string::npos;
  })) << engine_->out().substr(from);
  // A rename the user makes later wins over that title at the next launch.
  auto renamed = invoke("plugin:agents|agent_rename", R"({"projectId":"p1","agentId":"bare-1","label":"Fix it","syncSession":true})");
  ASSERT_EQ(renamed.first, "ok") << renamed.second;
  const size_t before_bypass = app_log().size();
  auto bypass = invoke("gui_set_permission_mode", R"({"projectId":"p1","agentId":"bare-1","mode":"bypassPermissions"})");
  ASSERT_EQ(bypass.first, "ok") << bypass.second << app_log();
  // The CLI kept the new name as the session's title, so the relaunch's
  // rename has nothing to mint.
  const auto title_file = transcript.parent_path() / sid / "custom-title.json";
  ASSERT_TRUE(wait_for([&] {
    return app_log().find("INFO gui.spawn_rename agent=bare-1 remint=false source=label", before_bypass) != std::string::npos;
  })) << app_log().substr(before_bypass) << fs::read_file(title_file).value_or("");
  EXPECT_NE(fs::read_file(title_file).value_or("").find("Fix it"), std::string::npos) << fs::read_file(title_file).value_or("");
  // A title on disk older than the user's rename: the label, newly minted.
  std::ofstream(title_file, std::ios::trunc) << R"({"customTitle":"Stale"})";
  std::filesystem::last_write_time(title_file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const size_t before_default = app_log().size();
  auto back = invoke("gui_set_permission_mode", R"({"projectId":"p1","agentId":"bare-1","mode":"default"})");
  ASSERT_EQ(back.first, "ok") << back.second << app_log();
  ASSERT_TRUE(wait_for([&] {
    return app_log().find("INFO gui.spawn_rename agent=bare-1 remint=true source=label", before_default) != std::string::npos;
  })) << app_log().substr(before_default);

  // The real CLI's transcript as an interactive run of a terminal agent
  // would have left it: its own session id, written by the command line.
  std::string body = fs::read_file(transcript).value_or("");
  for (size_t at = body.find(sid); at != std::string::npos; at = body.find(sid, at)) {
    body.replace(at, sid.size(), kBorrowedSession);
    at += kBorrowedSession.size();
  }
  const std::string sdk = R"("entrypoint":"sdk-cli")", cli = R"("entrypoint":"cli")";
  for (size_t at = body.find(sdk); at != std::string::npos; at = body.find(sdk, at)) body.replace(at, sdk.size(), cli);
  ASSERT_NE(body.find(cli), std::string::npos) << body.substr(0, 2000);
  ASSERT_NE(body.find("claude-opus"), std::string::npos) << body.substr(0, 2000);
  std::ofstream(transcript.parent_path() / (std::string(kBorrowedSession) + ".jsonl"), std::ios::binary) << body;

  EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"tb-1"})"), kNull);
  auto opened = invoke("gui_spawn", R"({"projectId":"p1","agentId":"tb-1"})");
  ASSERT_EQ(opened.first, "ok") << opened.second << app_log();
  EXPECT_NE(opened.second.find(R"("resuming":true)"), std::string::npos) << opened.second;
  EXPECT_NE(opened.second.find(R"("model":"opus","effort":"low")"), std::string::npos) << opened.second;
  EXPECT_NE(app_log().find("INFO gui.settings_adopted agent=tb-1 model=opus effort=low source=transcript"), std::string::npos)
      << app_log();
  EXPECT_NE(app_log().find("INFO gui.converted_on_open agent=tb-1 session=resumable"), std::string::npos) << app_log();
  auto rec = stored_agent("tb-1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("uiMode"), "gui");
  EXPECT_EQ(rec->at("model"), "opus");
  EXPECT_EQ(rec->at("effort"), "low");
  EXPECT_EQ(rec->at("claudeSessionId"), bj::value(kBorrowedSession));
  // The CLI goes on with that conversation, on the adopted model.
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"tb-1","content":"second","messageId":"m-2"})"), kNull);
  ASSERT_TRUE(until(record_is("tb-1", "result", "second answer"))) << app_log() << engine_->out();
  const bj::value* last = nullptr;
  auto requests = model_->requests();
  for (const auto& r : requests)
    if (r.as_object().contains("tools") && r.at("tools") == true) last = &r;
  ASSERT_TRUE(last);
  EXPECT_NE(bj::serialize(last->at("model")).find("opus"), std::string::npos) << bj::serialize(*last);
  EXPECT_GE(last->at("messages").to_number<int64_t>(), 3) << bj::serialize(*last);
  // A bound agent's unfinished preparation: the mark goes at its spawn.
  auto settled = invoke("gui_spawn", R"({"projectId":"p1","agentId":"pend-1"})");
  ASSERT_EQ(settled.first, "ok") << settled.second << app_log();
  EXPECT_NE(settled.second.find(R"("settling":false)"), std::string::npos) << settled.second;
  EXPECT_NE(app_log().find("INFO thread.settle_resume agent=pend-1 outcome=skipped reason=turnAccepted"), std::string::npos)
      << app_log();
  EXPECT_FALSE(stored_agent("pend-1")->contains("preparation")) << bj::serialize(*stored_agent("pend-1"));
  // Said once for the process, whatever the number of bare spawns.
  const std::string log = app_log();
  const std::string once = "op=path_env.ensure_probe_resolvable";
  EXPECT_NE(log.find(once), std::string::npos);
  EXPECT_EQ(log.find(once), log.rfind(once));
}

TEST_F(ChatE2e, TargetHarnessAndThreadChangesMoveOnlyAFreeAgentAndTheOldCloneGoesAfterTheSave) {
  using R = std::pair<std::string, std::string>;
  auto set_target = [&](std::string agent, std::optional<std::string> host) {
    bj::object args{{"projectId", "p1"}, {"agentId", agent}};
    if (host) args["hostId"] = *host;
    return invoke("gui_set_target", bj::serialize(args));
  };
  git({"clone", "-q", proj().string(), moved_clone().string()});
  git({"clone", "-q", proj().string(), (root_ / "clones/move-2").string()});
  const std::filesystem::path owners = data() / "quorrin/runtime/owners";

  // Refusals before anything is claimed, in their order; the same target
  // is no change at all.
  struct Case {
    std::string agent;
    std::optional<std::string> host;
    std::string error;
  };
  const Case early[] = {
      {"term-1", std::nullopt, R"("notAGuiAgent")"},
      {"bare-1", std::nullopt, R"("bareIsLocalOnly")"},
      {"move-1", "nowhere", R"("remoteHostNotReady")"},
      {"move-1", "H1", R"("remoteHostNotReady")"},  // ids compare exactly
      {"nobody", "h1", R"("agent not found")"},
  };
  for (const auto& c : early) EXPECT_EQ(set_target(c.agent, c.host), (R{"error", c.error})) << c.agent;
  auto same = set_target("move-1", std::nullopt);
  ASSERT_EQ(same.first, "ok") << same.second << app_log();
  EXPECT_NE(same.second.find(R"("clonePath":)" + bj::serialize(bj::value(moved_clone().string()))), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(owners / "move-1.lock"));

  // Another instance drives the agent: refused with its name.
  {
    std::filesystem::create_directories(owners);
    int fd = ::open((owners / "move-1.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::write(fd, "Quorrin Elsewhere\n", 18), 18);
    EXPECT_EQ(set_target("move-1", "h1"), (R{"error", R"("agentOwnedElsewhere:Quorrin Elsewhere")"}));
    EXPECT_EQ(invoke("gui_spawn", R"({"projectId":"p1","agentId":"move-1"})"),
              (R{"error", R"("agentOwnedElsewhere:Quorrin Elsewhere")"}));
    // Nor does a first send start its conversation here: nothing is bound.
    EXPECT_EQ(invoke("gui_send", R"({"agentId":"move-1","content":"x","messageId":"o-1"})"),
              (R{"error", R"("agentOwnedElsewhere:Quorrin Elsewhere")"}));
    EXPECT_FALSE(stored_agent("move-1")->contains("targetLocked") && stored_agent("move-1")->at("targetLocked") == true);
    // This PC's engine is shared: there is no thread to take from it.
    EXPECT_EQ(invoke("gui_take_thread", R"({"agentId":"move-1"})"), (R{"ok", R"({"outcome":"sharedEngine","peerTitle":"Quorrin"})"}));
    ::close(fd);
  }
  // Another copy of the app runs on this PC (its environment the app's own)
  // and holds no declaration: it may be driving the agent, so nothing moves.
  {
    const auto peer_bin = root_ / "peer/quorrin";
    std::filesystem::create_directories(peer_bin.parent_path());
    std::filesystem::copy_file("/bin/sleep", peer_bin, std::filesystem::copy_options::overwrite_existing);
    Command peer{peer_bin, {"30"}};
    peer.env_clear = true;
    const std::string env_text = fs::read_file("/proc/" + std::to_string(app_->pid()) + "/environ").value_or("");
    for (size_t a = 0, z; a < env_text.size(); a = z + 1) {
      z = env_text.find('\0', a);
      if (z == std::string::npos) z = env_text.size();
      const std::string kv = env_text.substr(a, z - a);
      if (auto eq = kv.find('='); eq != std::string::npos) peer.env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    auto child = Child::spawn(peer, Stdio::null(), Stdio::null(), Stdio::null());
    ASSERT_TRUE(child);
    EXPECT_EQ(set_target("move-1", "h1"), (R{"error", R"("childReleaseUnconfirmed")"}));
    ::kill(child->pid(), SIGKILL);
    (void)child->wait_for(5s);
    EXPECT_NE(app_log().find("gui.target_refused agent=move-1 reason=childReleaseUnconfirmed detail=peerNotCoordinating"),
              std::string::npos) << app_log();
    EXPECT_EQ(app_log().find("gui.target_release agent=move-1"), std::string::npos) << "released before the peers were asked";
  }
  // Something still works in the clone: it stays, and so does the record;
  // the lease this call took is let go.
  {
    Command sleeper{"sleep", {"30"}};
    sleeper.cwd = moved_clone() / ".git";
    auto child = Child::spawn(sleeper, Stdio::null(), Stdio::null(), Stdio::null());
    ASSERT_TRUE(child);
    EXPECT_EQ(set_target("move-1", "h1"), (R{"error", R"("folderInUse")"}));
    ::kill(child->pid(), SIGKILL);
    (void)child->wait_for(5s);
  }
  EXPECT_NE(app_log().find("gui.target_refused agent=move-1 reason=folderInUse detail=inUse"), std::string::npos) << app_log();
  EXPECT_TRUE(std::filesystem::exists(moved_clone() / "README"));
  EXPECT_FALSE(stored_agent("move-1")->contains("hostId"));
  {
    int fd = ::open((owners / "move-1.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the refused move kept its lease";
    ::close(fd);
  }

  // A teardown of the project in progress: neither a move nor a spawn.
  {
    auto doc = bj::parse(fs::read_file(doc_file()).value_or("{}")).as_object();
    if (!doc["settings"].is_object()) doc["settings"] = bj::object{{"model", "opus"}, {"effort", "default"}};
    doc["settings"].as_object()["cleanupMarkers"] = bj::object{{"k1", bj::object{
        {"phase", "deleting"}, {"ownerInstance", "i1"}, {"operationId", "op1"},
        {"footprint", bj::object{{"host", "local"}, {"roots", bj::array{}}, {"project", "p1"}}}}}};
    doc_replace(doc);
    ASSERT_EQ(invoke("plugin:agents|vuvudazid_load", "{}").first, "ok");
    EXPECT_EQ(set_target("move-1", "h1"), (R{"error", R"("cleanupInProgress")"}));
    EXPECT_NE(app_log().find("gui.target_refused agent=move-1 reason=cleanupInProgress detail=destination"), std::string::npos);
    // The old host's teardown cut short was taken up again first; it stays
    // pending while its owner's operation is not done.
    EXPECT_NE(app_log().find("INFO cleanup.resume_deferred host_id=local reason=cleanupInProgress"), std::string::npos)
        << app_log();
    EXPECT_EQ(invoke("gui_spawn", R"({"projectId":"p1","agentId":"move-1"})"), (R{"error", R"("cleanupInProgress")"}));
    EXPECT_NE(app_log().find("gui.spawn_refused agent=move-1 reason=threadGone"), std::string::npos);
    // A teardown on the destination host of the clone folder the move
    // would reuse there, the project itself not covered: refused alike.
    const std::string dest = (root_ / "host-clones/clones/p1/move-1").string();
    doc["settings"].as_object()["cleanupMarkers"] = bj::object{{"h1:" + dest, bj::object{
        {"phase", "preflight"}, {"ownerInstance", "i1"}, {"operationId", "op2"},
        {"footprint", bj::object{{"host", "h1"}, {"roots", bj::array{bj::object{{"path", dest}}}}}}}}};
    doc_replace(doc);
    ASSERT_EQ(invoke("plugin:agents|vuvudazid_load", "{}").first, "ok");
    EXPECT_EQ(set_target("move-1", "h1"), (R{"error", R"("cleanupInProgress")"}));
    doc["settings"].as_object().erase("cleanupMarkers");
    doc_replace(doc);
    ASSERT_EQ(invoke("plugin:agents|vuvudazid_load", "{}").first, "ok");
    EXPECT_TRUE(std::filesystem::exists(moved_clone() / "README"));
  }

  // The save fails: the old clone is still there and the record names it.
  std::filesystem::create_directories(doc_file().string() + ".tmp/keep");
  auto failed = set_target("move-2", "h1");
  EXPECT_EQ(failed.first, "error") << failed.second;
  std::filesystem::remove_all(doc_file().string() + ".tmp");
  EXPECT_TRUE(std::filesystem::exists(root_ / "clones/move-2/README")) << "the clone went before the record was saved";
  EXPECT_EQ(stored_agent("move-2")->at("clonePath"), bj::value((root_ / "clones/move-2").string()));

  // A harness change: refusals first, then claude to codex with its child
  // running: released, and the record takes Codex's defaults.
  auto set_harness = [&](std::string agent, std::string kind, std::optional<std::string> model = std::nullopt) {
    bj::object args{{"agentId", agent}, {"kind", kind}};
    if (model) args["model"] = *model;
    return invoke("gui_set_harness", bj::serialize(args));
  };
  const Case harness_refusals[] = {
      {"move-2", "robot", R"("harnessInvalidValue")"},
      {"move-2", "opus", R"("harnessInvalidValue")"},  // a model of the old harness, not of Codex
      {"term-1", "codex", R"("notAGuiAgent")"},
      {"bare-1", "codex", R"("bareIsLocalOnly")"},
      {"nobody", "codex", R"("agent not found")"},
  };
  for (const auto& c : harness_refusals) {
    auto got = c.host == std::optional<std::string>("opus") ? set_harness(c.agent, "codex", "opus") : set_harness(c.agent, *c.host);
    EXPECT_EQ(got, (R{"error", c.error})) << c.agent << " " << *c.host;
  }
  auto unchanged = set_harness("move-2", "claude");
  ASSERT_EQ(unchanged.first, "ok");
  EXPECT_NE(unchanged.second.find(R"("kind":"claude")"), std::string::npos);
  ASSERT_EQ(invoke("gui_spawn", R"({"projectId":"p1","agentId":"move-2"})").first, "ok") << app_log();
  ASSERT_TRUE(engine_->proc().wait_output("tillerd.child_spawn agent=move-2", 10s));
  auto changed = set_harness("move-2", "codex");
  ASSERT_EQ(changed.first, "ok") << changed.second << app_log();
  auto m2 = stored_agent("move-2");
  EXPECT_EQ(m2->at("kind"), "codex");
  EXPECT_EQ(m2->at("permissionMode"), "autonomous");
  EXPECT_EQ(m2->at("effort"), "high");
  EXPECT_NE(app_log().find("gui.harness_changed agent=move-2 from=claude to=codex model=" + std::string(m2->at("model").as_string()) +
                           " effort=high release=released"),
            std::string::npos)
      << app_log();
  EXPECT_EQ(m2->at("clonePath"), bj::value((root_ / "clones/move-2").string()));  // its clone stays

  // The move: stored first, then the clone on this PC goes.
  auto moved = set_target("move-1", "h1");
  ASSERT_EQ(moved.first, "ok") << moved.second << app_log();
  EXPECT_NE(moved.second.find(R"("hostId":"h1")"), std::string::npos) << moved.second;
  auto rec = stored_agent("move-1");
  EXPECT_EQ(rec->at("hostId"), "h1");
  EXPECT_FALSE(rec->contains("clonePath") && rec->at("clonePath").is_string());
  EXPECT_FALSE(std::filesystem::exists(moved_clone()));
  EXPECT_TRUE(std::filesystem::exists(proj() / "README"));
  EXPECT_NE(app_log().find("gui.target_changed agent=move-1 from=local to=h1 in_place=false"), std::string::npos) << app_log();
  EXPECT_NE(app_log().find("INFO gui.target_release agent=move-1 outcome=released"), std::string::npos) << app_log();
  {
    // This instance keeps driving the agent it moved.
    int fd = ::open((owners / "move-1.lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
  // A clone outside the app's clones folder is never removed, whatever the
  // record names: move-2 goes, its folder stays.
  auto moved2 = set_target("move-2", "h1");
  ASSERT_EQ(moved2.first, "ok") << moved2.second << app_log();
  EXPECT_TRUE(std::filesystem::exists(root_ / "clones/move-2/README"));
  EXPECT_NE(app_log().find("gui.target_clone_kept agent=move-2 reason=outsideClonesRoot"), std::string::npos) << app_log();

  // Back needs the host's engine to confirm the child gone; none runs.
  EXPECT_EQ(set_target("move-1", std::nullopt), (R{"error", R"("childReleaseUnconfirmed")"}));
  EXPECT_NE(app_log().find("gui.target_refused agent=move-1 reason=childReleaseUnconfirmed detail=noDaemon"), std::string::npos);

  // A conversation started fixes the target.
  EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"dist-1"})"), kNull);
  ASSERT_EQ(invoke("gui_spawn", R"({"projectId":"p1","agentId":"dist-1"})").first, "ok");
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"dist-1","content":"hello","messageId":"t-1"})"), kNull);
  ASSERT_TRUE(until(record_is("dist-1", "result"))) << app_log();
  EXPECT_NE(app_log().find("gui.target_bound agent=dist-1"), std::string::npos);
  EXPECT_EQ(set_target("dist-1", "nowhere"), (R{"error", R"("threadTargetLocked")"}));
  EXPECT_EQ(set_harness("dist-1", "codex"), (R{"error", R"("threadTargetLocked")"}));

  // Its MCP servers through the engine: the request reaches the CLI.
  EXPECT_EQ(invoke("gui_mcp", R"({"agentId":"dist-1","requestId":"r-1","op":{"kind":"status"}})"), kNull);
  EXPECT_TRUE(engine_->proc().wait_output("tillerd.child_mcp agent=dist-1", 10s)) << engine_->out();
  EXPECT_NE(app_log().find("gui.mcp agent=dist-1 op=status"), std::string::npos);
  // Workflow cancel is Rere Doru's alone; nothing is sent.
  EXPECT_EQ(invoke("gui_workflow_cancel", R"({"agentId":"dist-1","runId":"run-1"})"), (R{"error", R"("notAMuseAgent")"}));
  EXPECT_NE(app_log().find("gui.workflow_cancel agent=dist-1 run=run-1 sent=false outcome=notAMuseAgent"), std::string::npos);
  // Rere Doru's settings are not written from here: this PC's harnesses do
  // not run in the app's own environment.
  EXPECT_EQ(invoke("gui_muse_config_set", R"({"projectId":"p1","agentId":"dist-1","changes":{"model":"x"}})"),
            (R{"error", R"("thisPcOnly")"}));
  EXPECT_NE(app_log().find("gui.muse_config_set agent=dist-1 outcome=refused reason=thisPcOnly"), std::string::npos);

  // With no retiring engine, the shared engine keeps the agent: nothing is
  // claimed.
  auto took = invoke("gui_take_thread", R"({"agentId":"dist-1"})");
  EXPECT_EQ(took, (R{"ok", R"({"outcome":"sharedEngine","peerTitle":"Quorrin"})"})) << app_log();
  EXPECT_NE(app_log().find("gui.take outcome=sharedEngine agent=dist-1 engine=" + std::to_string(port_) + " waited_ms="),
            std::string::npos);
  EXPECT_EQ(app_log().find("agent.owner claimed agent=dist-1"), std::string::npos) << app_log();
  EXPECT_EQ(invoke("gui_take_thread", R"({"agentId":"nobody"})"), (R{"error", R"("agent not found")"}));
  EXPECT_EQ(invoke("gui_take_thread", R"({"agentId":"move-1"})"), (R{"error", R"("tillerd not connected")"}));
}

// A harness that never reads its input and an app that waits only a
// second for the engine to confirm a release.
class ChatE2eSlowRelease : public ChatE2e {
 protected:
  std::string release_wait_ms() const override { return "1000"; }
  // busy-1's child, subscribed to and spawned: the engine's "spawned" has
  // reached the app (and the page), so a release knows of the child.
  void spawn_held() {
    EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"busy-1"})"), kNull);
    auto spawned = invoke("gui_spawn", R"({"projectId":"p1","agentId":"busy-1"})");
    ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
    ASSERT_TRUE(engine_->proc().wait_output("tillerd.child_spawn agent=busy-1", 10s));
    ASSERT_TRUE(until([](std::string_view name, const bj::value& p) {
      return name == "gui:event:busy-1" && p.at("type") == "spawned";
    })) << app_log() << engine_->out();
  }
};

// The send's thread held until the engine's answer to it has been read, as
// a busy machine may leave it behind the link's reader.
class ChatE2eHeldSend : public ChatE2e {
 protected:
  std::vector<std::pair<std::string, std::string>> app_env_extra() const override {
    return {{"QUORRIN_TEST_SEND_HOLD", "1"}};
  }
};

// The engine refuses at once (no child): its answer, read before the send
// goes on, still finds the turn the send opened, and the agent is busy no
// more (idle, or done once the turn's end has been told).
TEST_F(ChatE2eHeldSend, AnAnswerReadBeforeTheSendGoesOnStillClosesItsTurn) {
  EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"dist-1"})"), kNull);
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"dist-1","content":"hello","messageId":"h-1"})"), kNull);
  ASSERT_TRUE(until(named("gui:status", R"("agentId":"dist-1","status":"busy")"))) << app_log();
  ASSERT_TRUE(until([](std::string_view name, const bj::value& p) {
    if (name != "gui:status") return false;
    const std::string t = bj::serialize(p);
    return t.find(R"("agentId":"dist-1")") != std::string::npos &&
           (t.find(R"("status":"idle")") != std::string::npos || t.find(R"("status":"done")") != std::string::npos);
  })) << app_log() << engine_->out();
}

TEST_F(ChatE2e, ASendRestartsAChildStillInBypassAndStampsActivityHourly) {
  auto set_mode = [&](std::string mode) {
    return invoke("gui_set_permission_mode", R"({"projectId":"p1","agentId":"quiet-1","mode":")" + mode + "\"}");
  };
  auto count = [&](const std::string& line) {
    size_t n = 0;
    const std::string log = app_log();
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  const std::string respawned = "gui.relaunch_respawn agent=quiet-1 reason=permission outcome=spawned";
  // Into bypass before any child, then launched so: a send keeps that child.
  ASSERT_EQ(set_mode("bypassPermissions").first, "ok") << app_log();
  auto spawned = invoke("gui_spawn", R"({"projectId":"p1","agentId":"quiet-1"})");
  ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
  ASSERT_TRUE(engine_->proc().wait_output("tillerd.child_spawn agent=quiet-1", 10s));
  // The first launch's background settle writes the record; the outside
  // edits below come after it, as a user's would.
  EXPECT_EQ(invoke("gui_await_settled", R"({"agentId":"quiet-1"})"), kNull);
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"quiet-1","content":"one","messageId":"q-1"})"), kNull);
  EXPECT_EQ(count(respawned), 0u) << app_log();
  // The send stamped the agent's activity; later sends within the hour
  // leave it as it is.
  auto active_at = [&]() -> int64_t {
    auto a = stored_agent("quiet-1");
    return a && a->contains("lastActiveAt") ? a->at("lastActiveAt").to_number<int64_t>() : -1;
  };
  const int64_t stamped = active_at();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(now - stamped), 5) << stamped;
  // The mode changed outside the app: the next send retires the bypass
  // child and starts a new one before the turn goes.
  {
    auto doc = bj::parse(fs::read_file(doc_file()).value_or("{}")).as_object();
    for (auto& p : doc["projects"].as_array())
      for (auto& a : p.as_object()["agents"].as_array())
        if (a.at("id") == "quiet-1") a.as_object()["permissionMode"] = "default";
    doc_replace(doc);
    ASSERT_EQ(invoke("plugin:agents|vuvudazid_load", "{}").first, "ok");
  }
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"quiet-1","content":"two","messageId":"q-2"})"), kNull);
  EXPECT_NE(app_log().find("gui.permission_relaunch agent=quiet-1 mode=default launch=bypass release=released"), std::string::npos)
      << app_log();
  EXPECT_EQ(count(respawned), 1u) << app_log();
  // The new child was launched plain: the send after it starts nothing.
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"quiet-1","content":"three","messageId":"q-3"})"), kNull);
  EXPECT_EQ(count(respawned), 1u) << app_log();
  EXPECT_EQ(count("gui.permission_relaunch agent=quiet-1 mode=default"), 1u) << app_log();
  EXPECT_EQ(active_at(), stamped);
  // An hour and more after the stored stamp, the next send stamps again.
  {
    auto doc = bj::parse(fs::read_file(doc_file()).value_or("{}")).as_object();
    for (auto& p : doc["projects"].as_array())
      for (auto& a : p.as_object()["agents"].as_array())
        if (a.at("id") == "quiet-1") a.as_object()["lastActiveAt"] = stamped - 3700;
    doc_replace(doc);
    ASSERT_EQ(invoke("plugin:agents|vuvudazid_load", "{}").first, "ok");
  }
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"quiet-1","content":"four","messageId":"q-4"})"), kNull);
  EXPECT_GE(active_at(), stamped);

  // An agent whose host is not ready for an engine link has no child to
  // tell: its new mode is stored and the change answers with the record.
  {
    auto doc = bj::parse(fs::read_file(doc_file()).value_or("{}")).as_object();
    doc["hosts"].as_array().push_back(bj::object{{"id", "h9"}, {"alias", "h9"}, {"label", "Unready"}, {"createdAt", 1718000000}});
    bj::object far = agent("far-1", "claude", false);
    far["hostId"] = "h9";
    doc["projects"].as_array()[0].as_object()["agents"].as_array().push_back(far);
    doc_replace(doc);
    ASSERT_EQ(invoke("plugin:agents|vuvudazid_load", "{}").first, "ok");
  }
  for (const char* mode : {"acceptEdits", "bypassPermissions"}) {
    auto changed = invoke("gui_set_permission_mode", std::string(R"({"projectId":"p1","agentId":"far-1","mode":")") + mode + R"("})");
    ASSERT_EQ(changed.first, "ok") << mode << " " << changed.second << app_log();
    EXPECT_NE(changed.second.find(std::string(R"("permissionMode":")") + mode + R"(")"), std::string::npos) << changed.second;
    EXPECT_EQ(stored_agent("far-1")->at("permissionMode"), bj::value(mode));
  }
  EXPECT_NE(app_log().find("gui.permission_relaunch agent=far-1 mode=bypassPermissions launch=noChild release=not-running"),
            std::string::npos) << app_log();
}

TEST_F(ChatE2eSlowRelease, AnUnconfirmedReleaseLeavesTheChangePendingAndSendsRefused) {
  auto spawned = invoke("gui_spawn", R"({"projectId":"p1","agentId":"busy-1"})");
  ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
  ASSERT_TRUE(engine_->proc().wait_output("tillerd.child_spawn agent=busy-1", 10s));
  auto set_mode = [&](std::string mode) {
    return invoke("gui_set_permission_mode", R"({"projectId":"p1","agentId":"busy-1","mode":")" + mode + "\"}");
  };
  // Into bypass: stored, though the old child outlives the wait.
  ASSERT_EQ(set_mode("bypassPermissions").first, "ok") << app_log();
  EXPECT_NE(app_log().find("gui.permission_relaunch agent=busy-1 mode=bypassPermissions launch=plain release=timeout"), std::string::npos)
      << app_log();
  // Out of it: refused while the child is not confirmed gone, and sends
  // wait for the change.
  EXPECT_EQ(set_mode("default"), (std::pair<std::string, std::string>{"error", R"("childReleaseUnconfirmed")"}));
  EXPECT_EQ(stored_agent("busy-1")->at("permissionMode"), "bypassPermissions");
  auto pending_lines = [&] {
    size_t n = 0;
    const std::string log = app_log(), needle = "WARN gui.permission_relaunch_pending agent=busy-1";
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  const size_t before = pending_lines();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"busy-1","content":"x","messageId":"p-1"})"),
            (std::pair<std::string, std::string>{"error", R"("permissionChangePending")"}));
  // The refused send says why in the log, apart from the change's own line.
  EXPECT_EQ(pending_lines(), before + 1) << app_log();
  // Once the child is gone a new attempt goes through and sends go again.
  ASSERT_TRUE(wait_for([&] { return set_mode("default").first == "ok"; }, 20s)) << app_log();
  EXPECT_EQ(stored_agent("busy-1")->at("permissionMode"), "default");
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"busy-1","content":"x","messageId":"p-2"})"), kNull);
}

// A switch to the terminal waits for a child that never lets go; the
// window's other calls are answered meanwhile, and the switch goes on.
TEST_F(ChatE2eSlowRelease, ASwitchWaitingForTheReleaseHoldsUpNoOtherCall) {
  // The switch releases the child the app's link knows of.
  spawn_held();
  if (HasFatalFailure()) return;
  std::pair<std::string, std::string> switched;
  auto t0 = std::chrono::steady_clock::now();
  std::thread switcher([&] { switched = invoke("gui_switch_to_terminal", R"({"projectId":"p1","agentId":"busy-1"})"); });
  std::this_thread::sleep_for(200ms);
  std::chrono::steady_clock::duration trivial{};
  for (int i = 0; i < 3; ++i) {
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke("gui_capabilities", "{}").first, "ok");
    EXPECT_EQ(invoke("gui_await_settled", R"({"agentId":"busy-1"})"), kNull);
    trivial = std::max(trivial, std::chrono::steady_clock::now() - t);
  }
  switcher.join();
  EXPECT_LT(trivial, 500ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);  // the switch did wait
  ASSERT_EQ(switched.first, "ok") << switched.second << app_log();
  EXPECT_NE(switched.second.find(R"("uiMode":"terminal")"), std::string::npos);
  EXPECT_NE(app_log().find("WARN gui.switch_release_timeout agent=busy-1 waited_s=1"), std::string::npos) << app_log();
  EXPECT_NE(app_log().find("gui.switch_to_terminal agent=busy-1 release=timeout"), std::string::npos) << app_log();
}

TEST_F(ChatE2eSlowRelease, AnEffortChangeWhoseReleaseTimesOutStillRespawnsAndStartsNoSecondChild) {
  spawn_held();
  if (HasFatalFailure()) return;
  // From no effort level to one: a relaunch, whose release the child outlives.
  auto changed = invoke("gui_set_model", R"({"projectId":"p1","agentId":"busy-1","model":"sonnet","effort":"high"})");
  ASSERT_EQ(changed.first, "ok") << changed.second << app_log();
  EXPECT_NE(app_log().find("gui.effort_relaunch agent=busy-1 effort=high env_level= release=timeout"), std::string::npos)
      << app_log();
  // The respawn runs all the same: the engine answers it with the child it
  // still has, or, once that one has ended, with a new one; never two at once.
  EXPECT_NE(app_log().find("gui.relaunch_respawn agent=busy-1 reason=effort outcome="), std::string::npos) << app_log();
  const std::string out = engine_->out();
  const auto first = out.find("tillerd.child_spawn agent=busy-1");
  ASSERT_NE(first, std::string::npos) << out;
  const auto second = out.find("tillerd.child_spawn agent=busy-1", first + 1);
  if (second != std::string::npos) {
    const auto exited = out.find("tillerd.child_exit agent=busy-1", first);
    EXPECT_TRUE(exited != std::string::npos && exited < second) << out;
  }
}

// A bare agent's first launch brings its clone forward in the background:
// the answer says it is settling, the page's wait ends once the clone is on
// the project's branch with its baseline stored, and the instructions the
// project changed meanwhile reach a relaunched session.
TEST_F(ChatE2e, AFirstLaunchSettlesItsCloneInTheBackgroundAndRelaunchesForNewInstructions) {
  auto commit = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((proj() / rel).parent_path());
    std::ofstream(proj() / rel) << text;
    git({"-C", proj().string(), "add", "-A"});
    git({"-C", proj().string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", rel});
  };
  commit("docs/guide.txt", "the guide\n");
  commit("CLAUDE.md", "the house rules\n");
  auto head = [](const std::filesystem::path& repo) {
    std::string out;
    if (FILE* f = ::popen(("git -C '" + repo.string() + "' rev-parse HEAD 2>/dev/null").c_str(), "r")) {
      char buf[128];
      while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
      ::pclose(f);
    }
    return out.empty() ? std::string("?") : out;
  };
  const std::filesystem::path c = root_ / "clones/settle-1";
  ASSERT_NE(head(c), head(proj()));

  auto r = invoke("gui_spawn", R"({"projectId":"p1","agentId":"settle-1"})");
  ASSERT_EQ(r.first, "ok") << r.second << app_log();
  EXPECT_NE(r.second.find(R"("settling":true)"), std::string::npos) << r.second;
  EXPECT_EQ(invoke("gui_await_settled", R"({"agentId":"settle-1"})"), kNull);
  EXPECT_EQ(head(c), head(proj()));
  EXPECT_TRUE(std::filesystem::exists(c / "CLAUDE.md"));
  auto a = stored_agent("settle-1");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->contains("preparation")) << bj::serialize(*a);
  EXPECT_TRUE(a->contains("portSlot"));
  const std::string log = app_log();
  EXPECT_NE(log.find("INFO gui.slot_reserved agent=settle-1 slot="), std::string::npos) << log;
  EXPECT_NE(log.find("INFO thread.settle agent=settle-1 catch_up=advanced:2 "), std::string::npos) << log;
  EXPECT_NE(log.find("INFO thread.settle_relaunch agent=settle-1 release=released"), std::string::npos) << log;
  size_t spawns = 0;
  for (size_t at = log.find("INFO gui.spawn agent=settle-1 "); at != std::string::npos;
       at = log.find("INFO gui.spawn agent=settle-1 ", at + 1))
    ++spawns;
  EXPECT_EQ(spawns, 2u) << log;
  // Settled: a later wait has nothing to wait for, and a later launch
  // starts no settle.
  EXPECT_EQ(invoke("gui_await_settled", R"({"agentId":"settle-1"})"), kNull);
}

// The engine the app finds is of an older build than the one it ships,
// and an agent's turn holds it: "Update now" releases the agent and asks
// the old engine to go; once the shipped build serves, the agent is spawned
// again and told to continue, and the page hears of the turn the app sent.
class ChatE2eOldEngine : public ChatE2e {
 protected:
  std::string engine_binary() override {
    // The build the app compares with is the engine staged beside it, which
    // lags the tree's tillerd until the app is built again: a copy of it,
    // taken before the app starts, stands for the shipped build.
    const auto staged = std::filesystem::path(QUORRIN_BIN).parent_path() / "tillerd/x86_64-unknown-linux-musl/quorrin-engine";
    std::filesystem::create_directories(shipped_.parent_path());
    std::filesystem::copy_file(staged, shipped_);
    const auto old = root_ / "old-engine/tillerd";
    std::filesystem::create_directories(old.parent_path());
    std::filesystem::copy_file(shipped_, old);
    std::ofstream(old, std::ios::app) << "an older build";
    return old.string();
  }
  std::filesystem::path shipped_ = root_ / "shipped-engine/tillerd";
  // The app's build is newer than the old engine's.
  std::vector<std::pair<std::string, std::string>> app_env_extra() const override {
    return {{"QUORRIN_TEST_BUILD_NUMBER", "99999999999"}};
  }
  std::string link_kind() const override { return R"("kind":"staleBinary")"; }
};

TEST_F(ChatE2eOldEngine, UpdateNowRespawnsTheAgentItCutOffAndTellsItToContinue) {
  EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"bare-1"})"), kNull);
  auto spawned = invoke("gui_spawn", R"({"projectId":"p1","agentId":"bare-1"})");
  ASSERT_EQ(spawned.first, "ok") << spawned.second << app_log();
  mark();
  EXPECT_EQ(invoke("gui_send", R"({"agentId":"bare-1","content":"take your time","messageId":"m-1"})"), kNull);
  ASSERT_TRUE(until(record_is("bare-1", "stream_event", "a long answer"))) << app_log() << engine_->out();
  // The open turn holds the old engine.
  ASSERT_TRUE(wait_for([&] {
    return invoke("gui_tillerd_update", "{}").second.find(R"("blockers":[{"agentId":"bare-1","work":"turn"}])") !=
           std::string::npos;
  }, 20s)) << invoke("gui_tillerd_update", "{}").second << app_log();

  mark();
  EXPECT_EQ(invoke("gui_tillerd_update_now", "{}"), kNull) << app_log();
  // The old engine leaves once its agent is released; the shipped build
  // takes its port.
  ASSERT_TRUE(engine_->proc().wait_exit(20s)) << engine_->out() << app_log();
  auto shipped = engine_opts_;
  shipped.binary = shipped_.string();
  shipped.output = "engine-shipped.log";
  engine_.reset();
  engine_.emplace(std::move(shipped));

  auto sent = until(named("gui:app-sent-turn"), 60s);
  ASSERT_TRUE(sent) << app_log() << engine_->out();
  EXPECT_EQ(bj::serialize(*sent), R"({"agentId":"bare-1","text":"continue"})");
  // The respawned agent's harness answers the turn the app sent.
  ASSERT_TRUE(until(record_is("bare-1", "result", "first answer"), 30s)) << app_log() << engine_->out();
  const std::string log = app_log();
  EXPECT_NE(log.find("INFO tillerd.updated"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO tillerd.update_continue agent=bare-1 outcome=sent prompt=continue runs=0"), std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO tillerd.update_continue outcome=done sent=1 of=1 wait_ms="), std::string::npos) << log;
  EXPECT_TRUE(engine_->proc().wait_output("agent=bare-1", 5s)) << engine_->out();
}

// Changes other programs make reach the running app: a thread request
// dropped into the requests folder, an outside save of the document and of
// the page's UI state.
class ChatE2eOutside : public ChatE2e {
 protected:
  std::vector<std::pair<std::string, std::string>> app_env_extra() const override {
    return {{"QUORRIN_TEST_THREAD_REQUESTS_FIRST_DELAY_MS", "300"}};
  }
  // The folder the watch names in its started line.
  std::filesystem::path requests_dir() {
    const std::string mark = "INFO thread_requests.watch started dir=";
    std::string log;
    EXPECT_TRUE(wait_for([&] { return (log = app_log()).find(mark) != std::string::npos; }, 10s)) << log;
    size_t at = log.find(mark);
    if (at == std::string::npos) return {};
    at += mark.size();
    return log.substr(at, log.find('\n', at) - at);
  }
};

TEST_F(ChatE2eOutside, ADroppedRequestOpensAThreadAndItsPromptIsSentAfterTheSettle) {
  const auto dir = requests_dir();
  ASSERT_FALSE(dir.empty());
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto drop = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / ("." + name + ".part")) << text;
    std::filesystem::rename(dir / ("." + name + ".part"), dir / name);
  };
  drop("req.json", R"({"title":"From outside","prompt":"hello from outside","projectPath":")" + proj().string() + "\"}");
  // Two that cannot be served, into failed/ under their names.
  drop("bad.json", R"({"title":"t","prompt":"  "})");
  drop("far.json", R"({"title":"t","prompt":"p","projectRemote":"git@nowhere:no/such.git"})");
  std::string log;
  ASSERT_TRUE(wait_for([&] { return (log = app_log()).find("INFO thread_requests.opened file=req.json agent=") != std::string::npos; },
                       90s))
      << log;
  const size_t opened = log.find("INFO thread_requests.opened file=req.json agent=");
  const size_t id_at = opened + std::string_view("INFO thread_requests.opened file=req.json agent=").size();
  const std::string id = log.substr(id_at, log.find_first_of(" \n", id_at) - id_at);
  // The new agent is in the document under the request's title and was
  // spawned before the prompt went out (its clone is made in the spawn
  // itself, so no settle is left to wait for), and the harness took the
  // prompt to the model.
  auto a = stored_agent(id);
  ASSERT_TRUE(a) << id;
  EXPECT_EQ(a->at("label"), "From outside");
  const size_t spawn = log.find("INFO gui.spawn agent=" + id + " ");
  EXPECT_NE(spawn, std::string::npos) << log;
  EXPECT_LT(spawn, opened) << log;
  EXPECT_TRUE(until(named("agents:vuvudazid-changed")));
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(dir / "req.json") &&
                                    !std::filesystem::exists(dir / (".req.json.claimed-" + std::to_string(app_->pid()))); },
                       5s));
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(dir / "failed/bad.json") &&
                                    std::filesystem::exists(dir / "failed/far.json"); }, 10s));
  log = app_log();
  EXPECT_NE(log.find("WARN thread_requests.failed file=bad.json err=empty prompt"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN thread_requests.failed file=far.json err=no matching project"), std::string::npos) << log;
  // The CLI took the prompt to the model.
  EXPECT_TRUE(wait_for([&] {
    for (const auto& r : model_->requests())
      if (bj::serialize(r).find("hello from outside") != std::string::npos) return true;
    return false;
  }, 60s));
}

TEST_F(ChatE2eOutside, OutsideSavesOfTheDocumentAndTheUiStateReachThePage) {
  // The save comes once the store decision put the file in force: before
  // that the file is not yet the document's.
  ASSERT_TRUE(wait_for([&] { return app_log().find("INFO store.backend kind=file") != std::string::npos; }, 30s))
      << app_log();
  mark();
  auto doc = bj::parse(fs::read_file(doc_file()).value_or("{}")).as_object();
  doc["projects"].as_array()[0].as_object()["name"] = "renamed outside";
  doc_replace(doc);
  // Told to the page, and read back. (Read by the folder's watcher, or
  // first by a command that reads the document afresh, as the page's poll:
  // then the watcher finds nothing new and writes no line.)
  EXPECT_TRUE(until(named("agents:vuvudazid-changed"), 10s));
  auto loaded = invoke("plugin:agents|vuvudazid_load", "{}");
  EXPECT_NE(loaded.second.find("renamed outside"), std::string::npos) << loaded.second;
  mark();
  const auto ui = data() / "quorrin/apps/agents/ui-state.json";
  std::ofstream(ui.string() + ".tmp") << R"({"schemaVersion":1,"activeAgentId":"bare-1"})";
  std::filesystem::rename(ui.string() + ".tmp", ui);
  EXPECT_TRUE(until(named("agents:ui-state-changed"), 10s));
}

// An app of another release channel names its own flavour when a terminal
// agent is opened in the chat.
class ChatE2eStableChannel : public ChatE2e {
 protected:
  std::vector<std::pair<std::string, std::string>> app_env_extra() const override {
    return {{"QUORRIN_TEST_CHANNEL", "stable"}};
  }
};

TEST_F(ChatE2eStableChannel, ABorrowedTerminalAgentsLineNamesTheAppsFlavour) {
  EXPECT_EQ(invoke("gui_subscribe", R"({"agentId":"tb-1"})"), kNull);
  (void)invoke("gui_spawn", R"({"projectId":"p1","agentId":"tb-1"})");
  EXPECT_NE(app_log().find("INFO gui.surface_borrowed agent=tb-1 ui_mode=terminal flavor=stable\n"), std::string::npos)
      << app_log();
}

}  // namespace
}  // namespace quorrin::app
