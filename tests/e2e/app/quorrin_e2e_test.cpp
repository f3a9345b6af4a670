// The real quorrin executable, started headless in throw-away folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <atomic>
#include <thread>

#include "app/shell_state.h"
#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/support/distro_marker.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ws_client.h"

namespace quorrin::app {
namespace {

struct Sandbox : test_support::AppSandbox {
  Sandbox() : AppSandbox("quorrin-e2e") {}
  // The second app's runtime folder leaves its names behind too.
  ~Sandbox() { test_support::app_names_remove(root / "run2"); }
  std::filesystem::path settings() const { return data() / "quorrin/vuvudazid.json"; }
};

using Env = test_support::AppEnv;

// The marker the provisioning leaves in the app's own distribution.
constexpr std::string_view kDistroMarker =
    R"({"schemaVersion":1,"provisionRevision":2,"generation":"2","createdAtMs":1766000000000,"image":"Ubuntu-24.04"})";

// The app a test starts ends with the test, on every way out of it.
struct App : Child {
  App(Child c) : Child(std::move(c)) {}
  App(App&&) = default;
  ~App() { terminate(); }
};

App start(const Sandbox& s, std::vector<std::string> args = {}, std::filesystem::path run_dir = {}, Env extra = {}) {
  test_support::AppStart a = s.start_of(QUORRIN_BIN, std::move(args));
  if (!run_dir.empty()) a.run = run_dir;
  // No engine of the machine's own on the default ports is ever reached.
  a.env = {{"QUORRIN_TEST_ENGINE_ATTACH", "1"}};
  for (auto& e : extra) a.env.push_back(std::move(e));
  auto child = test_support::app_start(a);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return std::move(*child);
}

bool log_has(const Sandbox& s, std::string_view needle) {
  return fs::read_file(s.log()).value_or("").find(needle) != std::string::npos;
}

std::pair<std::string, std::string> invoke(const Page& p, std::string_view cmd, std::string_view body) {
  return test_support::page_call(p, cmd, body);
}

void stop(Child& c) {
  ::kill(c.pid(), SIGKILL);
  (void)c.wait_for(10s);
}
// Stops the app on every way out of a scope, a failed assertion's too.
struct AppEnds {
  Child& c;
  ~AppEnds() { stop(c); }
};

TEST(QuorrinProcess, SecondStartForwardsAndAKilledFirstFreesTheGuard) {
  Sandbox s;
  App first = start(s);
  ASSERT_TRUE(wait_for([&] { return log_has(s, "[vuvudazid] INFO tray.installed ok=1"); })) << fs::read_file(s.output()).value_or("");
  App second = start(s, {"com.quorrin.nightly:notify?thread=th_42"});
  auto code = second.wait_for(20s);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0u);
  EXPECT_TRUE(wait_for([&] { return log_has(s, "[vuvudazid] INFO app.second_instance shown=1 thread=th_42"); }));
  App third = start(s);
  code = third.wait_for(20s);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0u);
  EXPECT_TRUE(wait_for([&] { return log_has(s, "[vuvudazid] INFO window.shown from=secondInstance mode=normal"); }));
  EXPECT_NE(fs::read_file(s.output()).value_or("").find("[vuvudazid] INFO app.second_instance forwarded=1"),
            std::string::npos);

  // The killed start leaves its address file behind, and the next one
  // listens on the same port (the port of its last start). Held still the
  // moment it listens there, before its set-up has run, it has the file
  // name no key of the killed start: a reader would be refused with it.
  const Page killed = page_of(s.url_file());
  auto listens = [](uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  // The killed start's end is its port let go: only then can a listener
  // there be the next start's, however long either takes on this machine.
  stop(first);
  ASSERT_TRUE(wait_for([&] { return !listens(killed.port); }, 120s)) << "the killed start's port still listens";
  App again = start(s);
  AppEnds again_ends{again};
  const auto until = std::chrono::steady_clock::now() + 120s;
  bool moved = false;
  while (!(moved = listens(killed.port) ||
                   fs::read_file(s.url_file()).value_or("").find(killed.key) == std::string::npos) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(moved) << "the next start neither listened nor let the killed start's address file go";
  ::kill(again.pid(), SIGSTOP);
  const std::string seen = fs::read_file(s.url_file()).value_or("");
  ::kill(again.pid(), SIGCONT);
  EXPECT_EQ(seen.find(killed.key), std::string::npos) << seen;
  // It takes the guard: it serves its page and stays up.
  Page p = page_of(s.url_file());
  EXPECT_EQ(invoke(p, "shell_app_info", "{}").first, "ok");
  EXPECT_FALSE(*again.try_wait());
}

size_t log_count(const Sandbox& s, std::string_view needle) {
  const std::string text = fs::read_file(s.log()).value_or("");
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A release build starts normal whatever its environment asks, an old
// test knob included; a toast's activation handed over by a later start
// shows it from "toast". The exit hook asks the vornix folder too: its
// notice is written once. (The other modes' window code is tested with
// the mode given, beside that code.)
TEST(QuorrinProcess, AReleaseBuildStartsNormalAndAToastsActivationShowsItFromToast) {
  Sandbox s;
  App first = start(s, {}, {}, {{"QUORRIN_TEST_WINDOW_MODE", "hidden"}});
  ASSERT_TRUE(wait_for([&] { return log_has(s, "[vuvudazid] INFO tray.installed ok=1"); }))
      << fs::read_file(s.output()).value_or("");
  App toast = start(s, {"com.quorrin.nightly:notify?thread=th_7"});
  auto code = toast.wait_for(20s);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0u);
  EXPECT_TRUE(wait_for([&] { return log_has(s, "[vuvudazid] INFO window.shown from=toast mode=normal"); }));
  // Decided on its first use, once.
  EXPECT_EQ(log_count(s, "[vuvudazid] INFO window.mode mode=normal"), 1u) << fs::read_file(s.log()).value_or("");
  EXPECT_FALSE(log_has(s, "mode=hidden"));
  EXPECT_FALSE(log_has(s, "source=testKnob"));
  ::kill(first.pid(), SIGTERM);
  code = first.wait_for(20s);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0u);
  EXPECT_EQ(log_count(s, "[vuvudazid] DEBUG vornix.disabled reason=windows"), 1u);
}

TEST(QuorrinProcess, AnEndedAppTakesBackItsAddressFileButNotOneRewrittenSince) {
  Sandbox s;
  auto ended = [&](Child& c) {
    ::kill(c.pid(), SIGTERM);
    auto code = c.wait_for(20s);
    ASSERT_TRUE(code && *code) << fs::read_file(s.output()).value_or("");
    EXPECT_EQ(**code, 0u);
  };
  {
    App c = start(s);
    (void)page_of(s.url_file());
    ended(c);
    EXPECT_FALSE(std::filesystem::exists(s.url_file()));
  }
  {
    // Another writer's address (a later start's) stays where it is.
    App c = start(s);
    (void)page_of(s.url_file());
    ASSERT_TRUE(fs::atomic_write(s.url_file(), "http://127.0.0.1:1/#key=other\n"));
    ended(c);
    EXPECT_EQ(fs::read_file(s.url_file()).value_or(""), "http://127.0.0.1:1/#key=other\n");
  }
}

TEST(QuorrinProcess, LogRotatesPastItsSizeAndACorruptSettingsFileIsReplacedByTheNextSave) {
  Sandbox s;
  std::filesystem::create_directories(s.log().parent_path());
  {
    std::ofstream(s.log()).close();
    std::filesystem::resize_file(s.log(), 16u * 1024 * 1024 + 1);
  }
  std::filesystem::create_directories(s.settings().parent_path());
  std::ofstream(s.settings()) << "{\"enabledApps\":";
  App c = start(s);
  ASSERT_TRUE(wait_for([&] { return log_has(s, "shell.vuvudazid-load"); }));
  EXPECT_EQ(std::filesystem::file_size(s.log().string() + ".1"), 16u * 1024 * 1024 + 1);
  EXPECT_LT(std::filesystem::file_size(s.log()), 64u * 1024);
  EXPECT_TRUE(log_has(s, "[vuvudazid] WARN shell.vuvudazid-corrupt path=" + s.settings().string() + " — using defaults"));
  // The corrupt file is left as it is until the next save replaces it.
  EXPECT_EQ(fs::read_file(s.settings()).value_or(""), "{\"enabledApps\":");
  // The page's first command after that writes the file from memory.
  Page p = page_of(s.url_file());
  EXPECT_EQ(invoke(p, "shell_set_last_active_app", R"({"appId":"agents"})").first, "ok");
  auto doc = shell_vuvudazid_parse(fs::read_file(s.settings()).value_or(""));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->last_active_app, "agents");
  stop(c);
}

TEST(QuorrinProcess, TwoProcessesSharingTheSettingsLoseNoChange) {
  Sandbox s;
  // Two sessions (two runtime folders) of one user share the app config folder.
  auto other_run = s.root / "run2";
  ::mkdir(other_run.c_str(), 0700);
  App a = start(s);
  App b = start(s, {}, other_run);
  Page pa = page_of(s.url_file());
  Page pb = page_of(other_run / "com.quorrin.nightly-window-url");
  constexpr int kEach = 20;
  auto drive = [](Page p, std::string prefix, std::vector<std::string>* errors) {
    for (int i = 0; i < kEach; ++i) {
      auto r = invoke(p, "shell_set_app_enabled", R"({"appId":")" + prefix + std::to_string(i) + R"(","enabled":true})");
      if (r.first != "ok") errors->push_back(r.second);
    }
  };
  std::vector<std::string> ea, eb;
  std::thread ta(drive, pa, "a", &ea), tb(drive, pb, "b", &eb);
  ta.join();
  tb.join();
  EXPECT_TRUE(ea.empty() && eb.empty());
  auto doc = shell_vuvudazid_parse(fs::read_file(s.settings()).value_or(""));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->enabled_apps.size(), static_cast<size_t>(2 * kEach + 1));
  EXPECT_TRUE(log_has(s, "[vuvudazid] INFO shell.lock adopted_peer_change"));
  stop(a);
  stop(b);
}

// Without a distribution of the app's own there is nothing to stop or take
// away: the cleanup says so and succeeds, without a window.
TEST(QuorrinProcess, UninstallModeNeedsNoWindowAndSucceedsWithNothingToTearDown) {
  Sandbox s;
  test_support::AppStart a = s.start_of(QUORRIN_BIN, {"--uninstall-cleanup", "--remove-distro"});
  a.env = {{"APPDATA", (s.root / "appdata").string()}, {"LOCALAPPDATA", (s.root / "local").string()}};
  auto child = test_support::app_start(a);
  ASSERT_TRUE(child) << child.error();
  auto code = child->wait_for(20s);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0u);
  auto log = fs::read_file(s.root / "appdata/com.quorrin.nightly/logs/vuvudazid.log").value_or("");
  EXPECT_NE(log.find("[vuvudazid] INFO uninstall.cleanup_start remove_distro=1"), std::string::npos);
  EXPECT_NE(log.find("[vuvudazid] INFO uninstall.engine outcome=notRunning"), std::string::npos) << log;
  EXPECT_NE(log.find("[vuvudazid] INFO uninstall.cleanup keeper=absent distro=removed dur_ms="), std::string::npos) << log;
  EXPECT_NE(log.find("[vuvudazid] INFO notify.protocol removed=0"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(s.url_file()));
}


// ---- the engine link of the running app ------------------------------------

// The next page event of that name, within the time-out.
std::optional<bj::value> next_event(test_support::WsClient& ws, std::string_view name, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto f = ws.read_frame(200ms);
    if (!f) continue;
    boost::system::error_code ec;
    bj::value v = bj::parse(*f, ec);
    if (!ec && v.is_object() && v.at("event") == bj::string_view(name.data(), name.size())) return v.at("payload");
  }
  return std::nullopt;
}

std::filesystem::path token_file(const Sandbox& s) { return s.data() / "quorrin/apps/agents/tillerd-token"; }

// The engine as the app's link meets it: on `port`, its token read from the
// sandbox's token file, its folder `dir` (relative to the sandbox), its
// output in `output`.
std::unique_ptr<test_support::EngineE2e> engine_start(const Sandbox& s, uint16_t port, const std::filesystem::path& dir,
                                                      std::map<std::string, std::string> env,
                                                      std::string output = "engine.log") {
  test_support::EngineE2eOptions o;
  o.binary = TILLERD_BIN;
  o.token_file = token_file(s);
  o.root = s.root.path();
  o.engine_dir = dir;
  o.port = port;
  o.env = std::move(env);
  o.env["HOME"] = s.home().string();
  o.output = std::move(output);
  return std::make_unique<test_support::EngineE2e>(std::move(o));
}

// A transcript of one past session, where the engine's history index reads.
void transcript_write(const Sandbox& s, const std::string& session) {
  auto dir = s.root / "home/.claude/projects/-work-zebra";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / (session + ".jsonl"))
      << R"({"type":"user","cwd":"/work/zebra","gitBranch":"main","timestamp":"2026-01-02T10:00:00Z",)"
      << R"("message":{"role":"user","content":"please count the zebra stripes"}})" << "\n";
}

TEST(QuorrinEngineLink, ConnectsToThisPcsEngineAndAnswersHistoryUpdateAndKeeper) {
  Sandbox s;
  const std::string session = "0b6f2a3c-1d4e-4f5a-8b6c-7d8e9f0a1b2c";
  transcript_write(s, session);
  std::filesystem::create_directories(token_file(s).parent_path());
  {
    std::ofstream(token_file(s)) << "link-token-42\n";
    std::filesystem::permissions(token_file(s), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  const uint16_t port = test_support::free_loopback_port();
  // The app first finds nothing on its port.
  App app = start(s, {}, {},
                    {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
                     {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file(s).string()}});
  Page p = page_of(s.url_file());
  auto events = page_events(p);
  ASSERT_TRUE(events);
  EXPECT_TRUE(wait_for([&] { return log_has(s, "tillerd.cycle_failed endpoint=local reason=notAnswering"); }))
      << fs::read_file(s.log()).value_or("");
  // The plugin started as it should: nothing of it is said unsupported.
  EXPECT_FALSE(log_has(s, "platform.unsupported op=plugin.agents")) << fs::read_file(s.log()).value_or("");
  EXPECT_EQ(invoke(p, "plugin:agents%7Cgui_tillerd_update_now", "{}"), (std::pair<std::string, std::string>{"error", R"("notConnected")"}));
  auto hist = invoke(p, "plugin:agents%7Chistory_query", R"({"query":"zebra"})");
  EXPECT_EQ(hist.first, "ok");
  EXPECT_NE(hist.second.find(R"({"hostId":null,"state":"offline")"), std::string::npos) << hist.second;

  // Then the engine comes up on that port: the page hears the link is ready.
  auto engine = engine_start(s, port, "engine",
                             {{"QUORRIN_TILLERD_FLAVOR", "channels"},
                              {"QUORRIN_TILLERD_CACHE_DIR", (s.root / "cache").string()}});
  std::optional<bj::value> ready;
  for (auto until = std::chrono::steady_clock::now() + 40s; !ready && std::chrono::steady_clock::now() < until;) {
    auto st = next_event(*events, "tillerd:status", 1s);
    if (st && st->at("kind") == "ready") ready = st;
  }
  ASSERT_TRUE(ready) << fs::read_file(s.log()).value_or("");
  EXPECT_TRUE(ready->as_object().contains("daemonVersion"));
  // The engine runs the build the app ships: its update status says so.
  auto update = next_event(*events, "tillerd:update", 10s);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->at("kind"), "current") << bj::serialize(*update);
  EXPECT_EQ(invoke(p, "plugin:agents%7Cgui_tillerd_status", "{}").second, bj::serialize(*ready));
  EXPECT_FALSE(log_has(s, "link-token-42"));  // the token is never logged

  // The engine's history through the app: the past session is indexed, and
  // no row lists it, since no project of the document holds /work/zebra.
  bj::value found;
  std::string last;
  for (int i = 0; i < 300 && found.is_null(); ++i) {
    auto r = invoke(p, "plugin:agents%7Chistory_query", R"({"query":"zebra","limit":5,"refresh":true})");
    ASSERT_EQ(r.first, "ok") << r.second;
    last = r.second;
    bj::value v = bj::parse(r.second);
    const auto& here = v.at("hosts").at(0);
    if (here.at("state") == "ok" && here.at("indexedFiles") == 1) found = v;
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(found.is_null()) << last << "\n" << engine->out();
  EXPECT_TRUE(found.at("rows").as_array().empty()) << found;
  (void)session;

  // A project the document does not hold, whatever the host.
  EXPECT_EQ(invoke(p, "plugin:agents%7Chistory_reopen", R"({"sessionId":"x","projectId":"p","hostId":"h"})").second,
            R"("historyProjectRemoved")");
  // Nothing to update.
  EXPECT_EQ(invoke(p, "plugin:agents%7Cgui_tillerd_update", "{}").second, bj::serialize(*update));
  auto upd = invoke(p, "plugin:agents%7Cgui_tillerd_update_now", "{}");
  EXPECT_EQ(upd, (std::pair<std::string, std::string>{"ok", "null"}));
  // A current engine is not told to go: its agents' open turns would be cut
  // off, with no plan to continue them, for a replacement of the same build.
  EXPECT_TRUE(log_has(s, "INFO tillerd.update_now outcome=current plan=none"));
  EXPECT_FALSE(log_has(s, "tillerd.update_now_start"));
  auto keeper = invoke(p, "plugin:agents%7Cgui_engine_keeper_stop", "{}");
  EXPECT_EQ(keeper.first, "error");
  EXPECT_TRUE(keeper.second.starts_with(R"("keeperRemoveFailed: )")) << keeper.second;
  auto status = bj::parse(invoke(p, "plugin:agents%7Cgui_engine_status", "{}").second);
  EXPECT_EQ(status.at("state"), "running");
  // A release build whose engine no ensure started: the build's own keeper,
  // none here, where no PowerShell could schedule one.
  EXPECT_EQ(status.at("keeper"), "unsupported");
  stop(app);
}

constexpr std::string_view kTurnScenario = R"(
once json type=control_request request.subtype=initialize
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"models":[]}}}
on json type=control_request
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{}}}
on contains go-turn
  emit {"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}}
  emit {"type":"result","subtype":"success"}
on contains go-perm
  emit {"type":"assistant","message":{"content":[{"type":"tool_use","id":"u1","name":"Write","input":{}}]}}
  emit {"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Write","tool_use_id":"u1","input":{}}}
  sleep 100
  emit {"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"u1","content":"ok"}]}}
  emit {"type":"result","subtype":"success"}
eof
  exit 0
)";

TEST(QuorrinEngineLink, AnObservedAgentsTurnsGiveThePageItsStatusWords) {
  Sandbox s;
  std::filesystem::create_directories(token_file(s).parent_path());
  {
    std::ofstream(token_file(s)) << "link-token-43";
    std::filesystem::permissions(token_file(s), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  const uint16_t port = test_support::free_loopback_port();
  auto engine = engine_start(s, port, "engine", {});
  App app = start(s, {}, {},
                    {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
                     {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file(s).string()}});
  Page p = page_of(s.url_file());
  auto events = page_events(p);
  ASSERT_TRUE(events);
  ASSERT_TRUE(wait_for([&] {
    return invoke(p, "plugin:agents%7Cgui_tillerd_status", "{}").second.find(R"("kind":"ready")") != std::string::npos;
  }, 30s)) << fs::read_file(s.log()).value_or("");
  // The page follows the agent before it runs; another client of the
  // engine starts it and drives its turns.
  const std::string agent = "agent-obs";
  EXPECT_EQ(invoke(p, "plugin:agents%7Cgui_observe", R"({"agentIds":["agent-obs"]})"),
            (std::pair<std::string, std::string>{"ok", "null"}));
  ASSERT_TRUE(engine->proc().wait_output("tillerd.subscribe_no_child agent=agent-obs", 10s)) << engine->out();
  auto driver = test_support::WsClient::connect(test_support::Endpoint::tcp(port), std::string("link-token-43"));
  ASSERT_TRUE(driver) << driver.error();
  ASSERT_TRUE((*driver)->hello("driver", "run-d"));
  auto scenario = s.root / "scenario";
  std::ofstream(scenario) << kTurnScenario;
  std::filesystem::create_directories(s.root / "work");
  bj::object spawn{{"type", "spawn"}, {"cwd", (s.root / "work").string()},
                   {"argv", bj::array{QUORRIN_FAKE_HARNESS, "--scenario", scenario.string()}},
                   {"wire", bj::object{{"kind", "claudeStreamJson"}}}};
  ASSERT_TRUE((*driver)->send_text(test_support::envelope(bj::serialize(spawn), agent)));
  ASSERT_TRUE((*driver)->read_type("spawned", 20s)) << engine->out();
  std::vector<std::string> words;
  auto turn = [&](std::string_view text, size_t expect) {
    bj::object m{{"type", "userMessage"}, {"content", text}};
    ASSERT_TRUE((*driver)->send_text(test_support::envelope(bj::serialize(m), agent)));
    for (auto until = std::chrono::steady_clock::now() + 20s;
         words.size() < expect && std::chrono::steady_clock::now() < until;) {
      auto st = next_event(*events, "gui:status", 1s);
      if (st && st->at("agentId") == bj::string_view(agent)) words.emplace_back(st->at("status").as_string());
    }
  };
  turn("go-turn", 2);
  turn("go-perm", 6);
  turn("go-turn", 8);
  EXPECT_EQ(words, (std::vector<std::string>{"busy", "done", "busy", "attention", "busy", "done", "busy", "done"}))
      << fs::read_file(s.log()).value_or("");
  stop(app);
}

// Another install's engine on this PC's port (the same flavour, its own
// token) refuses this app's token: the link is a failed connect, the
// update state unknown, "Update now" refuses "notConnected" and leaves that
// engine running; once this app's own engine holds the port, it is current.
TEST(QuorrinEngineLink, AnotherInstallsEngineOnThePortIsNotUpdatedFromHere) {
  Sandbox s;
  std::filesystem::create_directories(token_file(s).parent_path());
  {
    std::ofstream(token_file(s)) << "link-token-45\n";
    std::filesystem::permissions(token_file(s), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  const uint16_t port = test_support::free_loopback_port();
  test_support::EngineE2eOptions o;
  o.binary = TILLERD_BIN;
  o.token = "another-install-token";
  o.temp_prefix = "quorrin-foreign-engine";
  o.engine_dir = "engine";
  o.port = port;
  o.env = {{"QUORRIN_TILLERD_FLAVOR", "channels"}};
  auto foreign = std::make_unique<test_support::EngineE2e>(o);
  App app = start(s, {}, {},
                    {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
                     {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file(s).string()}});
  Page p = page_of(s.url_file());
  ASSERT_TRUE(wait_for([&] { return log_has(s, "tillerd.cycle_failed endpoint=local reason=connectFailed"); }, 30s))
      << fs::read_file(s.log()).value_or("");
  EXPECT_EQ(invoke(p, "plugin:agents%7Cgui_tillerd_update", "{}").second, R"({"kind":"unknown","reason":"unavailable"})");
  EXPECT_EQ(invoke(p, "plugin:agents%7Cgui_tillerd_update_now", "{}"),
            (std::pair<std::string, std::string>{"error", R"("notConnected")"}));
  EXPECT_TRUE(log_has(s, "WARN tillerd.update_now outcome=refused reason=notConnected"));
  EXPECT_FALSE(log_has(s, "tillerd.update_now_start"));
  EXPECT_FALSE(foreign->proc().wait_exit(0ms)) << "the other install's engine is left running";

  // The other engine goes and this app's own takes the port.
  foreign->kill();
  foreign.reset();
  auto own = engine_start(s, port, "engine", {{"QUORRIN_TILLERD_FLAVOR", "channels"}});
  EXPECT_TRUE(wait_for([&] {
    return invoke(p, "plugin:agents%7Cgui_tillerd_update", "{}").second.find(R"("kind":"current")") != std::string::npos;
  }, 40s)) << invoke(p, "plugin:agents%7Cgui_tillerd_update", "{}").second << fs::read_file(s.log()).value_or("");
  stop(app);
}

TEST(QuorrinEngineLink, AnEngineOfTheSameBuildOnTheOtherSlotIsNeitherPeeredNorRetired) {
  Sandbox s;
  std::filesystem::create_directories(token_file(s).parent_path());
  {
    std::ofstream(token_file(s)) << "link-token-44";
    std::filesystem::permissions(token_file(s), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  const uint16_t port = test_support::free_loopback_port(), other = test_support::free_loopback_port();
  auto serve = [&](uint16_t at, std::string name) {
    return engine_start(s, at, name, {{"QUORRIN_TILLERD_FLAVOR", "channels"}}, name + ".log");
  };
  auto first = serve(port, "engine-a");
  auto second = serve(other, "engine-b");
  App app = start(s, {}, {},
                    {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
                     {"QUORRIN_TEST_ENGINE_PORTS", std::to_string(port) + "," + std::to_string(other)},
                     {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file(s).string()}});
  Page p = page_of(s.url_file());
  ASSERT_TRUE(wait_for([&] {
    return invoke(p, "plugin:agents%7Cgui_tillerd_status", "{}").second.find(R"("kind":"ready")") != std::string::npos;
  }, 30s)) << fs::read_file(s.log()).value_or("");
  // Only a legacy engine of the stable flavour becomes a peer; without the
  // stable flavour's folder nothing is looked for, and that is said once.
  EXPECT_TRUE(wait_for([&] { return log_has(s, "tillerd.peer_skipped port=3025 reason=notRun"); }, 10s))
      << fs::read_file(s.log()).value_or("");
  // The other slot's engine is of the same build: current, so it is not
  // asked to retire (the supervision looks every few seconds).
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(log_has(s, "tillerd.peer_attached"));
  EXPECT_FALSE(log_has(s, "tillerd.other_slot_idle"));
  stop(app);
  EXPECT_FALSE(second->proc().wait_exit(500ms));
}

// The release decision in the real app: a plain agents.json is cut over
// into the engine's store at the first start (a premigration copy, the
// engine's stamp, the engine backend), and the next start uses the store.
TEST(QuorrinStore, APlainAgentsJsonIsCutOverAndTheNextStartUsesTheStore) {
  Sandbox s;
  std::filesystem::create_directories(token_file(s).parent_path());
  {
    std::ofstream(token_file(s)) << "store-token-42\n";
    std::filesystem::permissions(token_file(s), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  const auto agents = token_file(s).parent_path() / "agents.json";
  std::filesystem::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, agents);
  // The app's distribution, as the wsl.exe stand-in keeps it.
  const auto distro = s.data() / "quorrin" / "wsl-standin" / "Quorrin";
  std::filesystem::create_directories(distro);
  const uint16_t port = test_support::free_loopback_port();
  auto engine = engine_start(s, port, std::filesystem::path("engines") / "dev-1",
                             {{"QUORRIN_TILLERD_CACHE_DIR", (s.root / "cache").string()}});
  const Env env{{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
                {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file(s).string()},
                {"QUORRIN_TEST_STORE_FLAVOUR", "nightly"}};
  {
    App app = start(s, {}, {}, env);
    EXPECT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=engine reason=cutover"); }, 40s))
        << fs::read_file(s.log()).value_or("");
    EXPECT_TRUE(log_has(s, "INFO store.cutover decision=cutover reason=-"));
    EXPECT_TRUE(log_has(s, "store.migrate mode=cutover outcome=ok step=f reason=-"));
    Page p = page_of(s.url_file());
    auto doc = invoke(p, "plugin:agents%7Cvuvudazid_load", "{}");
    EXPECT_EQ(doc.first, "ok");
    EXPECT_NE(doc.second.find("Alpha"), std::string::npos) << doc.second;
    stop(app);
  }
  size_t copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(agents.parent_path() / "store-backups"))
    copies += e.path().filename().string().starts_with("premigration-") ? 1 : 0;
  EXPECT_EQ(copies, 1u);
  EXPECT_NE(fs::read_file(agents).value_or("").find("\"migratedTo\""), std::string::npos);
  {
    App app = start(s, {}, {}, env);
    EXPECT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=engine reason=useStore"); }, 40s))
        << fs::read_file(s.log()).value_or("");
    EXPECT_TRUE(log_has(s, "INFO store.cutover decision=useStore reason=-"));
    stop(app);
  }
  copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(agents.parent_path() / "store-backups"))
    copies += e.path().filename().string().starts_with("premigration-") ? 1 : 0;
  EXPECT_EQ(copies, 1u);  // no second copy

  // The distribution is removed outside the app: the next start brings the
  // data home from the newest usable backup and keeps the stamped file.
  const std::string stamped = fs::read_file(agents).value_or("");
  std::filesystem::remove_all(distro);
  {
    App app = start(s, {}, {}, env);
    EXPECT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=file reason=distroAbsent"); }, 40s))
        << fs::read_file(s.log()).value_or("");
    EXPECT_TRUE(log_has(s, "INFO distro.presence state=Absent"));
    EXPECT_TRUE(log_has(s, "INFO store.cutover decision=revert reason=distroAbsent"));
    Page p = page_of(s.url_file());
    auto doc = invoke(p, "plugin:agents%7Cvuvudazid_load", "{}");
    EXPECT_NE(doc.second.find("Alpha"), std::string::npos) << doc.second;
    stop(app);
  }
  EXPECT_EQ(fs::read_file(agents).value_or("").find("\"migratedTo\""), std::string::npos);
  size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(agents.parent_path()))
    if (e.path().filename().string().starts_with("agents.json.stamped-")) {
      ++kept;
      EXPECT_EQ(fs::read_file(e.path()).value_or(""), stamped);
    }
  EXPECT_EQ(kept, 1u);
}

// What the store tests start from: the link's token, agents.json from the
// fixture, the app's distribution, and an engine of the app's on a port of
// its own; the app's environment to reach it.
struct StoreStart {
  std::filesystem::path agents;
  std::unique_ptr<test_support::EngineE2e> engine;
  Env env;
};
StoreStart store_start(const Sandbox& s, std::string_view token) {
  std::filesystem::create_directories(token_file(s).parent_path());
  std::ofstream(token_file(s)) << token << "\n";
  std::filesystem::permissions(token_file(s), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  StoreStart st;
  st.agents = token_file(s).parent_path() / "agents.json";
  std::filesystem::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, st.agents);
  std::filesystem::create_directories(s.data() / "quorrin" / "wsl-standin" / "Quorrin");
  const uint16_t port = test_support::free_loopback_port();
  st.engine = engine_start(s, port, std::filesystem::path("engines") / "dev-1",
                           {{"QUORRIN_TILLERD_CACHE_DIR", (s.root / "cache").string()}});
  st.env = {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
            {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file(s).string()},
            {"QUORRIN_TEST_STORE_FLAVOUR", "nightly"}};
  return st;
}

// The development build's own decision, with no flavour asked for: no
// cutover, the "store-select" thread, which imports agents.json into the
// engine's store unstamped and runs on it; an edit lands there, not in the
// file. An app that sees no engine stays on the file.
TEST(QuorrinStore, TheDevelopmentBuildTakesItsEnginesStoreAsItsDevStore) {
  Sandbox s;
  auto [agents, engine, env] = store_start(s, "store-token-51");
  std::erase_if(env, [](const auto& e) { return e.first == "QUORRIN_TEST_STORE_FLAVOUR"; });
  const std::string original = fs::read_file(agents).value_or("");
  {
    App app = start(s, {}, {}, env);
    AppEnds ends{app};
    ASSERT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=engine reason=devStore"); }, 40s))
        << fs::read_file(s.log()).value_or("");
    const std::string log = fs::read_file(s.log()).value_or("");
    EXPECT_NE(log.find("INFO store.cutover decision=stayFile reason=cutoverNotEnabled"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO store.migrate mode=import outcome=ok reason=- projects=2 threads=2 took_ms="),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("store.backend kind=file"), std::string::npos) << log;
    Page p = page_of(s.url_file());
    auto r = invoke(p, "plugin:agents%7Ctask_add",
                    R"({"projectId":"p1","title":"dev store edit","details":"","attachments":[]})");
    ASSERT_EQ(r.first, "ok") << r.second;
    EXPECT_NE(invoke(p, "plugin:agents%7Cvuvudazid_load", "{}").second.find("dev store edit"), std::string::npos);
  }
  EXPECT_EQ(fs::read_file(agents).value_or(""), original);  // neither stamped nor written
  engine.reset();
  const std::string before = fs::read_file(s.log()).value_or("");
  App app = start(s);
  AppEnds ends{app};
  ASSERT_TRUE(wait_for([&] {
    return fs::read_file(s.log()).value_or("").substr(before.size()).find("store.backend kind=file reason=engineWithoutStore") !=
           std::string::npos;
  }, 20s)) << fs::read_file(s.log()).value_or("").substr(before.size());
}

// The newest catalog backup the store's mirror wrote beside agents.json.
std::string newest_catalog(const std::filesystem::path& agents) {
  std::string name;
  for (const auto& e : std::filesystem::directory_iterator(agents.parent_path() / "store-backups"))
    if (auto n = e.path().filename().string(); n.starts_with("catalog-") && n > name) name = n;
  return name.empty() ? std::string() : fs::read_file(agents.parent_path() / "store-backups" / name).value_or("");
}

// Under the release decision the saves go to the engine's store and the
// file-era backup is left as it was at the cutover. Edits acknowledged
// through the store, a kill, agents.json (now only the stamp) zeroed: the
// next start finds the data in the store, not in that backup, puts the stamp
// back (the damaged file kept aside) and says which copy it took.
TEST(QuorrinStore, AZeroedStampAfterEditsThroughTheStoreComesBackFromTheStore) {
  Sandbox s;
  auto [agents, engine, env] = store_start(s, "store-token-45");
  // The backup a save on the file left before the cutover.
  const auto backup = s.home() / ".quorrin" / "vuvudazid-backup.json";
  std::filesystem::create_directories(backup.parent_path());
  std::filesystem::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, backup);
  constexpr int kEdits = 5;
  {
    App app = start(s, {}, {}, env);
    ASSERT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=engine reason=cutover"); }, 40s))
        << fs::read_file(s.log()).value_or("");
    Page p = page_of(s.url_file());
    for (int i = 0; i < kEdits; ++i) {
      auto r = invoke(p, "plugin:agents%7Ctask_add",
                      R"({"projectId":"p1","title":"store edit )" + std::to_string(i) +
                          R"(","details":"","attachments":[]})");
      ASSERT_EQ(r.first, "ok") << r.second;
    }
    stop(app);  // SIGKILL, right after the last acknowledgement
  }
  ASSERT_NE(fs::read_file(agents).value_or("").find("\"migratedTo\""), std::string::npos);
  EXPECT_EQ(fs::read_file(backup).value_or(""), fs::read_file(QUORRIN_FIXTURE_AGENTS_JSON).value_or("x"));
  const std::string stamped = fs::read_file(agents).value_or("");
  { std::ofstream(agents, std::ios::trunc); }
  const std::string before = fs::read_file(s.log()).value_or("");
  {
    App app = start(s, {}, {}, env);
    ASSERT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=engine reason=useStore"); }, 40s))
        << fs::read_file(s.log()).value_or("").substr(before.size());
    const std::string log = fs::read_file(s.log()).value_or("").substr(before.size());
    EXPECT_NE(log.find("INFO vuvudazid.recover source=store path=" + agents.string() + " projects="), std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO store.cutover decision=useStore reason=-"), std::string::npos) << log;
    Page p = page_of(s.url_file());
    auto doc = invoke(p, "plugin:agents%7Cvuvudazid_load", "{}");
    ASSERT_EQ(doc.first, "ok");
    for (int i = 0; i < kEdits; ++i)
      EXPECT_NE(doc.second.find("store edit " + std::to_string(i)), std::string::npos) << i << " " << doc.second;
    // The mirror's newest catalog backup holds them too (a revert reads it).
    EXPECT_TRUE(wait_for([&] { return newest_catalog(agents).find("store edit 4") != std::string::npos; }, 30s));
    stop(app);
  }
  // The stamp is back, the same engine's; the zeroed file is kept aside.
  auto engine_of = [](const std::string& text) -> std::string {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    const auto* to = !ec && v.is_object() ? v.as_object().if_contains("migratedTo") : nullptr;
    const auto* id = to && to->is_object() ? to->as_object().if_contains("engineId") : nullptr;
    return id && id->is_string() ? std::string(id->as_string()) : std::string();
  };
  EXPECT_FALSE(engine_of(stamped).empty());
  EXPECT_EQ(engine_of(fs::read_file(agents).value_or("")), engine_of(stamped));
  size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(agents.parent_path()))
    if (e.path().filename().string().starts_with("agents.json.corrupt-")) {
      ++kept;
      EXPECT_EQ(std::filesystem::file_size(e.path()), 0u);
    }
  EXPECT_EQ(kept, 1u);

  // The distribution gone: the revert brings the data home from the newest
  // catalog backup and refreshes the app's backup with it, so a damaged
  // agents.json after that (the engine gone too) is restored from it.
  std::filesystem::remove_all(s.data() / "quorrin" / "wsl-standin" / "Quorrin");
  {
    App app = start(s, {}, {}, env);
    ASSERT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=file reason=distroAbsent"); }, 40s))
        << fs::read_file(s.log()).value_or("");
    stop(app);
  }
  EXPECT_EQ(fs::read_file(agents).value_or("").find("\"migratedTo\""), std::string::npos);
  EXPECT_EQ(fs::read_file(backup).value_or(""), fs::read_file(agents).value_or("x"));
  engine.reset();
  { std::ofstream(agents, std::ios::trunc); }
  const std::string before_revert = fs::read_file(s.log()).value_or("");
  {
    Env quick = env;
    quick.push_back({"QUORRIN_TEST_STORE_ENGINE_WAIT_MS", "500"});
    App app = start(s, {}, {}, quick);
    // The file serves (the decision sees the restored file or the damaged
    // one, as the start-up's restore and the decision fall).
    ASSERT_TRUE(wait_for([&] {
      return fs::read_file(s.log()).value_or("").substr(before_revert.size()).find("store.backend kind=file reason=") !=
             std::string::npos;
    }, 40s))
        << fs::read_file(s.log()).value_or("").substr(before_revert.size());
    const std::string log = fs::read_file(s.log()).value_or("").substr(before_revert.size());
    EXPECT_NE(log.find("WARN primary vuvudazid at " + agents.string() + " missing/unreadable; recovered "),
              std::string::npos)
        << log;
    Page p = page_of(s.url_file());
    auto doc = invoke(p, "plugin:agents%7Cvuvudazid_load", "{}");
    ASSERT_EQ(doc.first, "ok");
    for (int i = 0; i < kEdits; ++i)
      EXPECT_NE(doc.second.find("store edit " + std::to_string(i)), std::string::npos) << i << " " << doc.second;
    stop(app);
  }
}

// After the cutover the stamped agents.json keeps the projects of that
// moment while the store goes on. At the next start the page's first reads
// come while the decision still waits for the engine (held stopped here):
// they answer once it is made, with the store's projects, and an edit made
// meanwhile lands in the store, not in the stamped file.
TEST(QuorrinStore, ReadsAndAnEditRightAfterAStartWaitForTheStoresDocument) {
  Sandbox s;
  auto [agents, engine, env] = store_start(s, "store-token-47");
  const std::vector<std::string> added = {"later-one", "later-two", "later-three"};
  std::string later_id;  // the first one's
  {
    App app = start(s, {}, {}, env);
    AppEnds ends{app};
    ASSERT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=engine reason=cutover"); }, 40s))
        << fs::read_file(s.log()).value_or("");
    Page p = page_of(s.url_file());
    for (const auto& name : added) {
      std::filesystem::create_directories(s.root / name);
      auto r = invoke(p, "plugin:agents%7Cproject_add", R"({"path":")" + (s.root / name).string() + R"("})");
      ASSERT_EQ(r.first, "ok") << r.second;
      if (later_id.empty()) later_id = boost::json::parse(r.second).at("id").as_string();
    }
  }
  const std::string stamped = fs::read_file(agents).value_or("");
  ASSERT_NE(stamped.find("\"migratedTo\""), std::string::npos);
  ASSERT_EQ(stamped.find("later-one"), std::string::npos);

  ASSERT_TRUE(engine->pause());
  const std::string before = fs::read_file(s.log()).value_or("");
  std::filesystem::remove(s.url_file());  // the killed app's address
  App app = start(s, {}, {}, env);
  AppEnds ends{app};
  Page p = test_support::page_ready(s.url_file());
  // Reads as the page makes them at its start, and a rename of a project the
  // store has and the stamped file has not, all at once.
  constexpr int kReads = 4;
  std::vector<std::pair<std::string, std::string>> reads(kReads);
  std::pair<std::string, std::string> renamed;
  std::vector<std::thread> calls;
  std::atomic<int> sent{0};
  auto counted = [&] { ++sent; };
  for (int i = 0; i < kReads; ++i)
    calls.emplace_back([&, i] {
      reads[i] = test_support::page_call(p, "plugin:agents%7Cvuvudazid_load", "{}", 60s, "application/json", {}, counted);
    });
  calls.emplace_back([&] {
    renamed = test_support::page_call(p, "plugin:agents%7Cproject_rename",
                                      R"({"projectId":")" + later_id + R"(","name":"Renamed early"})", 60s,
                                      "application/json", {}, counted);
  });
  // All of them are with the app while the decision still waits for the
  // engine.
  ASSERT_TRUE(wait_for([&] { return sent.load() == kReads + 1; }, 30s))
      << fs::read_file(s.log()).value_or("").substr(before.size());
  const std::string waiting = fs::read_file(s.log()).value_or("").substr(before.size());
  EXPECT_EQ(waiting.find("store.backend kind="), std::string::npos) << waiting;
  ::kill(engine->proc().pid(), SIGCONT);
  for (auto& t : calls) t.join();
  for (const auto& r : reads) {
    ASSERT_EQ(r.first, "ok") << r.second;
    // The first of them may be renamed already (its folder with it).
    for (const auto& name : {added[1], added[2]})
      EXPECT_NE(r.second.find(name), std::string::npos) << name << " " << r.second;
  }
  ASSERT_EQ(renamed.first, "ok") << renamed.second << fs::read_file(s.log()).value_or("").substr(before.size());
  EXPECT_TRUE(log_has(s, "store.backend kind=engine reason=useStore"));
  // The rename is the store's: the page reads it, the mirror's newest
  // catalog backup has it, and the stamped file is as it was.
  auto doc = invoke(p, "plugin:agents%7Cvuvudazid_load", "{}");
  EXPECT_NE(doc.second.find("Renamed early"), std::string::npos) << doc.second;
  EXPECT_TRUE(wait_for([&] { return newest_catalog(agents).find("Renamed early") != std::string::npos; }, 30s));
  EXPECT_EQ(fs::read_file(agents).value_or(""), stamped);
}

// The app starts on a stamped file while its engine is away: the page's
// first reads wait for the decision, which shows the newest catalog backup
// read-only. Every one of them answers that view (the projects added in the
// store), none the stamped file's older projects.
TEST(QuorrinStore, ReadsWaitingForAReadOnlyDecisionAnswerTheCatalogView) {
  Sandbox s;
  auto [agents, engine, env] = store_start(s, "store-token-48");
  const std::vector<std::string> added = {"later-one", "later-two", "later-three"};
  {
    App app = start(s, {}, {}, env);
    AppEnds ends{app};
    ASSERT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=engine reason=cutover"); }, 40s))
        << fs::read_file(s.log()).value_or("");
    Page p = page_of(s.url_file());
    for (const auto& name : added) {
      std::filesystem::create_directories(s.root / name);
      auto r = invoke(p, "plugin:agents%7Cproject_add", R"({"path":")" + (s.root / name).string() + R"("})");
      ASSERT_EQ(r.first, "ok") << r.second;
    }
    // The store's mirror keeps them in its catalog backup.
    ASSERT_TRUE(wait_for([&] { return newest_catalog(agents).find(added.back()) != std::string::npos; }, 30s));
  }
  const std::string stamped = fs::read_file(agents).value_or("");
  ASSERT_NE(stamped.find("\"migratedTo\""), std::string::npos);
  ASSERT_EQ(stamped.find(added.front()), std::string::npos);

  engine->retire(10s);
  const std::string before = fs::read_file(s.log()).value_or("");
  std::filesystem::remove(s.url_file());  // the killed app's address
  Env away = env;
  away.push_back({"QUORRIN_TEST_STORE_ENGINE_WAIT_MS", "8000"});
  App app = start(s, {}, {}, away);
  AppEnds ends{app};
  Page p = test_support::page_ready(s.url_file());
  constexpr int kReads = 8;
  std::vector<std::pair<std::string, std::string>> reads(kReads);
  std::vector<std::thread> calls;
  std::atomic<int> sent{0};
  auto counted = [&] { ++sent; };
  for (int i = 0; i < kReads; ++i)
    calls.emplace_back([&, i] {
      reads[i] = test_support::page_call(p, "plugin:agents%7Cvuvudazid_load", "{}", 60s, "application/json", {}, counted);
    });
  const bool waited = wait_for([&] { return sent.load() == kReads; }, 30s);
  for (auto& t : calls) t.join();
  // The backend line follows the wake of the waiting reads: it may come
  // after their answers.
  (void)wait_for([&] { return log_has(s, "store.backend kind=file reason=engineUnreachable"); }, 10s);
  const std::string log = fs::read_file(s.log()).value_or("").substr(before.size());
  ASSERT_TRUE(waited) << log;
  ASSERT_NE(log.find("store.backend kind=file reason=engineUnreachable"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO store.cutover decision=readOnly reason=engineUnreachable"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO store.read_only_view source=catalog threads="), std::string::npos) << log;
  for (int i = 0; i < kReads; ++i) {
    ASSERT_EQ(reads[i].first, "ok") << reads[i].second;
    for (const auto& name : added) EXPECT_NE(reads[i].second.find(name), std::string::npos) << name << " in read " << i;
  }
  EXPECT_EQ(fs::read_file(agents).value_or(""), stamped);
}

// What the start-up does with the document (the thread audit, the clone
// sweep) is done with the one the store decision settles on. A project and
// its agent added through the store are not in the stamped agents.json,
// which holds the projects of before the cutover: the next start audits
// that agent and keeps its clone off the orphan list.
TEST(QuorrinStore, TheStartupAuditAndCloneSweepSeeTheStoresDocumentNotTheStampedFile) {
  Sandbox s;
  auto [agents, engine, env] = store_start(s, "store-token-49");
  const auto live = s.root / "live";
  std::filesystem::create_directories(live);
  ASSERT_EQ(std::system(("cd '" + live.string() +
                         "' && git init -q -b main && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m one")
                            .c_str()),
            0);
  std::string agent_id, clone;
  {
    App app = start(s, {}, {}, env);
    AppEnds ends{app};
    ASSERT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=engine reason=cutover"); }, 40s))
        << fs::read_file(s.log()).value_or("");
    Page p = page_of(s.url_file());
    auto project = invoke(p, "plugin:agents%7Cproject_add", R"({"path":")" + live.string() + R"("})");
    ASSERT_EQ(project.first, "ok") << project.second;
    const std::string pid(boost::json::parse(project.second).at("id").as_string());
    // A bare agent, whose clone is made as it is added.
    auto added = invoke(p, "plugin:agents%7Cagent_add", R"({"projectId":")" + pid + R"(","bare":true})");
    ASSERT_EQ(added.first, "ok") << added.second;
    const auto agent = boost::json::parse(added.second);
    agent_id = std::string(agent.at("id").as_string());
    ASSERT_TRUE(agent.at("clonePath").is_string()) << added.second;
    clone = std::string(agent.at("clonePath").as_string());
    // Its clone is on disk by the time the store's mirror holds the agent.
    ASSERT_TRUE(wait_for([&] { return newest_catalog(agents).find(agent_id) != std::string::npos; }, 30s));
  }
  ASSERT_EQ(fs::read_file(agents).value_or("").find(agent_id), std::string::npos) << "the stamped file predates it";
  std::filesystem::create_directories(clone);

  // The engine is held stopped through the next start, so the decision is
  // still to be made when those tasks begin.
  ASSERT_TRUE(engine->pause());
  const std::string before = fs::read_file(s.log()).value_or("");
  std::filesystem::remove(s.url_file());
  App app = start(s, {}, {}, env);
  AppEnds ends{app};
  auto since = [&] { return fs::read_file(s.log()).value_or("").substr(before.size()); };
  // Its page is served once the start-up has begun those tasks.
  (void)test_support::page_ready(s.url_file());
  EXPECT_EQ(since().find("store.backend kind="), std::string::npos) << since();
  const pid_t held = engine->proc().pid();
  ASSERT_GT(held, 0);
  ::kill(held, SIGCONT);
  ASSERT_TRUE(wait_for([&] { return since().find("INFO audit.threads total=") != std::string::npos; }, 60s)) << since();
  // The sweep of the tree the clone lies in has ended.
  auto swept = [&] {
    const std::string log = since();
    for (size_t at = log.find("INFO gc_sweep root="); at != std::string::npos; at = log.find("INFO gc_sweep root=", at + 1)) {
      const size_t from = at + std::string_view("INFO gc_sweep root=").size();
      const std::string root = log.substr(from, log.find(' ', from) - from);
      if (clone.starts_with(root + "/")) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_for(swept, 60s)) << clone << "\n" << since();
  EXPECT_NE(since().find("store.backend kind=engine reason=useStore"), std::string::npos) << since();
  const auto audit = fs::read_file(s.log().parent_path() / "thread-audit.json").value_or("");
  EXPECT_NE(audit.find(agent_id), std::string::npos) << audit;
  EXPECT_EQ(since().find("orphan_clone path=" + clone), std::string::npos) << since();
}

// The engine folder the app finds through its distribution: a hold mark
// there keeps the plain file; a distribution made after the file was handed
// to the store, whose engine has a fresh store, is a replaced one: the data
// comes home and moves into the new engine's store.
TEST(QuorrinStore, AHoldMarkKeepsTheFileAndAReplacedDistributionBringsTheDataHome) {
  Sandbox s;
  std::filesystem::create_directories(token_file(s).parent_path());
  {
    std::ofstream(token_file(s)) << "store-token-43\n";
    std::filesystem::permissions(token_file(s), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  const auto agents = token_file(s).parent_path() / "agents.json";
  std::filesystem::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, agents);
  const auto distro = s.data() / "quorrin" / "wsl-standin" / "Quorrin";
  std::filesystem::create_directories(distro);
  test_support::distro_marker_write(distro);
  // The nightly engine's folder inside the distribution, whose programs see
  // the app's XDG_DATA_HOME.
  const auto engine_dir = s.data() / "quorrin" / "engines" / "channels";
  std::filesystem::create_directories(engine_dir);
  auto serve = [&](const std::filesystem::path& dir, uint16_t port) {
    return engine_start(s, port, dir, {{"QUORRIN_TILLERD_CACHE_DIR", (s.root / "cache").string()}},
                        "engine-" + std::to_string(port) + ".log");
  };
  const uint16_t port = test_support::free_loopback_port();
  auto engine = serve(engine_dir, port);
  const Env env{{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
                {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file(s).string()},
                {"QUORRIN_TEST_STORE_FLAVOUR", "nightly"}};
  const std::string plain = fs::read_file(agents).value_or("");
  {
    ASSERT_TRUE(fs::atomic_write(engine_dir / "store-hold.json", R"({"since":1,"reason":"rollback"})"));
    App app = start(s, {}, {}, env);
    EXPECT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=file reason=held"); }, 40s))
        << fs::read_file(s.log()).value_or("");
    EXPECT_TRUE(log_has(s, "INFO store.cutover decision=stayFile reason=held"));
    stop(app);
    EXPECT_EQ(fs::read_file(agents).value_or(""), plain);  // not handed to the store
    std::filesystem::remove(engine_dir / "store-hold.json");
  }
  {
    App app = start(s, {}, {}, env);
    EXPECT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=engine reason=cutover"); }, 40s))
        << fs::read_file(s.log()).value_or("") << "\n--- the app's output ---\n"
        << fs::read_file(s.output()).value_or("");
    stop(app);
  }
  ASSERT_NE(fs::read_file(agents).value_or("").find("\"migratedTo\""), std::string::npos);
  const std::string first = fs::read_file(agents).value_or("");
  // The distribution is made again, after the hand-over, and its engine
  // starts with an empty store: the data comes home, then moves into the
  // new engine's store.
  engine->retire(10s);
  std::this_thread::sleep_for(20ms);
  std::filesystem::remove_all(distro);
  test_support::distro_marker_write(distro);
  const uint16_t port2 = test_support::free_loopback_port();
  auto fresh = serve(s.root / "replaced" / "channels", port2);
  Env env2 = env;
  env2[0] = {"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port2)};
  auto count = [&](std::string_view needle) {
    const std::string text = fs::read_file(s.log()).value_or("");
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  {
    App app = start(s, {}, {}, env2);
    EXPECT_TRUE(wait_for([&] { return count("store.backend kind=engine reason=cutover") == 2; }, 40s))
        << fs::read_file(s.log()).value_or("");
    EXPECT_TRUE(log_has(s, "INFO store.cutover decision=rehome reason=engineReplaced"));
    Page p = page_of(s.url_file());
    auto doc = invoke(p, "plugin:agents%7Cvuvudazid_load", "{}");
    EXPECT_NE(doc.second.find("Alpha"), std::string::npos) << doc.second;
    stop(app);
  }
  const std::string second = fs::read_file(agents).value_or("");
  EXPECT_NE(second.find("\"migratedTo\""), std::string::npos);
  EXPECT_NE(second, first);  // stamped for the new engine
}

// The page's `distro_remove` on a store-backed app: the data comes home
// into agents.json before the distribution goes; while the unregistration is
// refused the undo puts the stamp back and the store stays in use; once it
// goes, the file serves the vuvudazid.
TEST(QuorrinStore, RemovingTheDistributionBringsTheDataHomeAndARefusedUnregisterPutsTheStampBack) {
  Sandbox s;
  std::filesystem::create_directories(token_file(s).parent_path());
  {
    std::ofstream(token_file(s)) << "store-token-44\n";
    std::filesystem::permissions(token_file(s), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  const auto agents = token_file(s).parent_path() / "agents.json";
  std::filesystem::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, agents);
  const auto standin = s.data() / "quorrin" / "wsl-standin";
  const auto distro = standin / "Quorrin";
  std::filesystem::create_directories(distro / "etc" / "quorrin");
  std::ofstream(distro / "etc" / "quorrin" / "distro.json") << kDistroMarker;
  // The nightly engine's folder, where the distribution's programs look.
  const auto engine_dir = s.data() / "quorrin" / "engines" / "channels";
  const uint16_t port = test_support::free_loopback_port();
  auto engine = engine_start(s, port, engine_dir, {{"QUORRIN_TILLERD_CACHE_DIR", (s.root / "cache").string()}});
  const Env env{{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
                {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file(s).string()},
                {"QUORRIN_TEST_STORE_FLAVOUR", "nightly"},
                {"LOCALAPPDATA", (s.root / "local").string()}};
  App app = start(s, {}, {}, env);
  ASSERT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=engine reason=cutover"); }, 40s))
      << fs::read_file(s.log()).value_or("");
  const std::string stamped = fs::read_file(agents).value_or("");
  ASSERT_NE(stamped.find("\"migratedTo\""), std::string::npos);
  Page p = page_of(s.url_file());
  auto events = page_events(p);
  ASSERT_TRUE(events);

  // A confirmation that is not the name changes nothing.
  auto r = invoke(p, "plugin:agents%7Cdistro_remove", R"({"confirm":"quorrin"})");
  EXPECT_EQ(r.first, "error");
  EXPECT_NE(r.second.find("confirmMismatch"), std::string::npos) << r.second;

  std::ofstream(standin / ".unregister-refused") << "";
  r = test_support::page_call(p, "plugin:agents%7Cdistro_remove", R"({"confirm":"Quorrin"})", 30s);
  EXPECT_EQ(r.first, "error");
  EXPECT_NE(r.second.find("unregisterFailed"), std::string::npos) << r.second;
  EXPECT_EQ(r.second.find("unregisterFailedCatalogHome"), std::string::npos) << r.second;
  EXPECT_TRUE(log_has(s, "INFO store.rehome outcome=ok source=engine backup=- projects=2 threads=2 kept=agents.json.stamped-"))
      << fs::read_file(s.log()).value_or("");
  EXPECT_TRUE(log_has(s, "WARN store.rehome outcome=undone reason=unregisterFailed kept=agents.json.stamped-"));
  EXPECT_EQ(fs::read_file(agents).value_or(""), stamped);
  // The undo puts back agents.json alone: the app's backup keeps the data
  // the rehome brought home, as its catalog copy holds it.
  const auto backup = s.home() / ".quorrin" / "vuvudazid-backup.json";
  std::string catalog;
  for (const auto& e : std::filesystem::directory_iterator(agents.parent_path() / "store-backups"))
    if (e.path().filename().string().starts_with("catalog-")) catalog = fs::read_file(e.path()).value_or("");
  ASSERT_FALSE(catalog.empty());
  EXPECT_EQ(fs::read_file(backup).value_or(""), catalog);
  EXPECT_TRUE(std::filesystem::exists(distro));
  EXPECT_FALSE(log_has(s, "reason=distroRemoved"));

  std::filesystem::remove(standin / ".unregister-refused");
  r = test_support::page_call(p, "plugin:agents%7Cdistro_remove", R"({"confirm":"Quorrin"})", 30s);
  EXPECT_EQ(r, (std::pair<std::string, std::string>{"ok", R"({"state":"absent","distro":"Quorrin"})"}));
  EXPECT_FALSE(std::filesystem::exists(distro));
  EXPECT_TRUE(log_has(s, "INFO distro.removed distro=Quorrin"));
  EXPECT_TRUE(log_has(s, "INFO store.backend kind=file reason=distroRemoved")) << fs::read_file(s.log()).value_or("");
  EXPECT_TRUE(next_event(*events, "agents:vuvudazid-compat", 10s));
  const std::string home = fs::read_file(agents).value_or("");
  EXPECT_EQ(home.find("\"migratedTo\""), std::string::npos);
  EXPECT_NE(home.find("Alpha"), std::string::npos);
  EXPECT_EQ(fs::read_file(backup).value_or(""), home);  // refreshed with the data brought home
  auto doc = invoke(p, "plugin:agents%7Cvuvudazid_load", "{}");
  EXPECT_NE(doc.second.find("Alpha"), std::string::npos) << doc.second;
  // The stamped file is kept beside it, once for each rehome.
  size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(agents.parent_path()))
    if (e.path().filename().string().starts_with("agents.json.stamped-")) {
      ++kept;
      EXPECT_EQ(fs::read_file(e.path()).value_or(""), stamped);
    }
  EXPECT_EQ(kept, 2u);
  stop(app);
}

// `quorrin --uninstall-cleanup --remove-distro` on a store-backed app: the
// engine running from its folder in the distribution is stopped, the data
// comes home into agents.json, and the distribution goes.
TEST(QuorrinStore, TheUninstallCleanupStopsTheEngineBringsTheDataHomeAndRemovesTheDistribution) {
  Sandbox s;
  std::filesystem::create_directories(token_file(s).parent_path());
  {
    std::ofstream(token_file(s)) << "store-token-45\n";
    std::filesystem::permissions(token_file(s), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  const auto agents = token_file(s).parent_path() / "agents.json";
  std::filesystem::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, agents);
  const auto distro = s.data() / "quorrin" / "wsl-standin" / "Quorrin";
  std::filesystem::create_directories(distro / "etc" / "quorrin");
  std::ofstream(distro / "etc" / "quorrin" / "distro.json") << kDistroMarker;
  // The engine runs from the flavour folder's bin, as the deployment runs it.
  const auto engine_dir = s.data() / "quorrin" / "engines" / "channels";
  std::filesystem::create_directories(engine_dir / "bin");
  std::filesystem::create_symlink(TILLERD_BIN, engine_dir / "bin" / "quorrin-engine-1-test");
  test_support::EngineE2eOptions o;
  o.binary = (engine_dir / "bin" / "quorrin-engine-1-test").string();
  o.token_file = token_file(s);
  o.root = s.root.path();
  o.engine_dir = engine_dir;
  o.port = test_support::free_loopback_port();
  o.env = {{"HOME", s.home().string()}, {"QUORRIN_TILLERD_CACHE_DIR", (s.root / "cache").string()}};
  auto engine = std::make_unique<test_support::EngineE2e>(o);
  {
    App app = start(s, {}, {},
                      {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(o.port)},
                       {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file(s).string()},
                       {"QUORRIN_TEST_STORE_FLAVOUR", "nightly"}});
    ASSERT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=engine reason=cutover"); }, 40s))
        << fs::read_file(s.log()).value_or("");
    stop(app);
  }
  ASSERT_NE(fs::read_file(agents).value_or("").find("\"migratedTo\""), std::string::npos);

  test_support::AppStart a = s.start_of(QUORRIN_BIN, {"--uninstall-cleanup", "--remove-distro"});
  a.env = {{"APPDATA", s.data().string()}, {"LOCALAPPDATA", (s.root / "local").string()}};
  auto child = test_support::app_start(a);
  ASSERT_TRUE(child) << child.error();
  auto code = child->wait_for(30s);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0u) << fs::read_file(s.log()).value_or("");
  EXPECT_TRUE(engine->proc().wait_exit(5s));
  EXPECT_TRUE(log_has(s, "INFO uninstall.engine outcome=stopped"));
  EXPECT_TRUE(log_has(s, "INFO store.rehome outcome=ok source=engine backup=- projects=2 threads=2 kept=agents.json.stamped-"))
      << fs::read_file(s.log()).value_or("");
  EXPECT_TRUE(log_has(s, "INFO distro.removed distro=Quorrin"));
  EXPECT_TRUE(log_has(s, "INFO uninstall.cleanup keeper=absent distro=removed dur_ms="));
  EXPECT_FALSE(std::filesystem::exists(distro));
  const std::string home = fs::read_file(agents).value_or("");
  EXPECT_EQ(home.find("\"migratedTo\""), std::string::npos);
  EXPECT_NE(home.find("Alpha"), std::string::npos);
}

// The uninstall's summary line and exit code for each outcome of the
// distribution: kept, removed, and a removal WSL refuses.
TEST(QuorrinStore, TheUninstallSummaryLevelAndExitCodeFollowTheOutcome) {
  struct Case {
    const char* name;
    bool remove, refused;
    unsigned code;
    const char* summary;
  } cases[] = {
      {"kept", false, false, 0, "[vuvudazid] INFO uninstall.cleanup keeper=absent distro=kept dur_ms="},
      {"removed", true, false, 0, "[vuvudazid] INFO uninstall.cleanup keeper=absent distro=removed dur_ms="},
      {"refused", true, true, 1, "[vuvudazid] WARN uninstall.cleanup keeper=absent distro=failed dur_ms="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    const auto standin = s.data() / "quorrin" / "wsl-standin";
    const auto distro = standin / "Quorrin";
    std::filesystem::create_directories(distro / "etc" / "quorrin");
    std::ofstream(distro / "etc" / "quorrin" / "distro.json") << kDistroMarker;
    if (c.refused) std::ofstream(standin / ".unregister-refused") << "";
    std::vector<std::string> args{"--uninstall-cleanup"};
    if (c.remove) args.push_back("--remove-distro");
    test_support::AppStart a = s.start_of(QUORRIN_BIN, args);
    a.env = {{"APPDATA", s.data().string()}, {"LOCALAPPDATA", (s.root / "local").string()}};
    auto child = test_support::app_start(a);
    ASSERT_TRUE(child) << child.error();
    auto code = child->wait_for(30s);
    ASSERT_TRUE(code && *code);
    const std::string log = fs::read_file(s.log()).value_or("");
    EXPECT_EQ(**code, c.code) << log;
    EXPECT_NE(log.find(std::string("uninstall.cleanup_start remove_distro=") + (c.remove ? "1" : "0")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.summary), std::string::npos) << log;
    EXPECT_EQ(std::filesystem::exists(distro), !c.remove || c.refused);
  }
}

// No engine when the app starts on a stamped file: the newest catalog
// backup is shown read-only; the engine comes up, the link's ready redecides
// and the app moves to the store. The page hears of both.
TEST(QuorrinStore, WithoutItsEngineTheAppShowsTheNewestCatalogBackupUntilTheEngineComesUp) {
  Sandbox s;
  std::filesystem::create_directories(token_file(s).parent_path());
  {
    std::ofstream(token_file(s)) << "store-token-46\n";
    std::filesystem::permissions(token_file(s), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  const auto agents = token_file(s).parent_path() / "agents.json";
  std::filesystem::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, agents);
  std::filesystem::create_directories(s.data() / "quorrin" / "wsl-standin" / "Quorrin");
  const auto engine_dir = s.data() / "quorrin" / "engines" / "channels";
  const uint16_t port = test_support::free_loopback_port();
  auto engine = engine_start(s, port, engine_dir, {{"QUORRIN_TILLERD_CACHE_DIR", (s.root / "cache").string()}});
  const Env env{{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
                {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file(s).string()},
                {"QUORRIN_TEST_STORE_FLAVOUR", "nightly"},
                {"QUORRIN_TEST_STORE_ENGINE_WAIT_MS", "1500"}};
  const auto backups = agents.parent_path() / "store-backups";
  auto catalog_backups = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(backups, ec))
      n += e.path().filename().string().starts_with("catalog-") ? 1 : 0;
    return n;
  };
  {
    App app = start(s, {}, {}, env);
    ASSERT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=engine reason=cutover"); }, 40s))
        << fs::read_file(s.log()).value_or("");
    // The mirror keeps the store's document beside agents.json.
    ASSERT_TRUE(wait_for([&] { return catalog_backups() > 0; }, 15s));
    stop(app);
  }
  engine->retire(10s);
  const std::string stamped = fs::read_file(agents).value_or("");
  App app = start(s, {}, {}, env);
  ASSERT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=file reason=engineUnreachable"); }, 30s))
      << fs::read_file(s.log()).value_or("");
  EXPECT_TRUE(log_has(s, "INFO store.cutover decision=readOnly reason=engineUnreachable"));
  EXPECT_TRUE(log_has(s, "INFO store.read_only_view source=catalog threads="));
  Page p = page_of(s.url_file());
  auto events = page_events(p);
  ASSERT_TRUE(events);
  auto doc = invoke(p, "plugin:agents%7Cvuvudazid_load", "{}");
  EXPECT_EQ(doc.first, "ok");
  EXPECT_NE(doc.second.find("Alpha"), std::string::npos) << doc.second;
  EXPECT_EQ(fs::read_file(agents).value_or(""), stamped);  // nothing written over the stamp

  ASSERT_TRUE(engine->start());
  EXPECT_TRUE(wait_for([&] { return log_has(s, "store.backend kind=engine reason=useStore"); }, 40s))
      << fs::read_file(s.log()).value_or("");
  EXPECT_TRUE(log_has(s, "store.cutover redecide trigger=engineReady"));
  EXPECT_TRUE(log_has(s, "INFO store.cutover decision=useStore reason=-"));
  auto compat = next_event(*events, "agents:vuvudazid-compat", 10s);
  ASSERT_TRUE(compat);
  EXPECT_EQ(bj::serialize(*compat), R"({"state":"ok"})");
  doc = invoke(p, "plugin:agents%7Cvuvudazid_load", "{}");
  EXPECT_NE(doc.second.find("Alpha"), std::string::npos) << doc.second;
  stop(app);
}

}  // namespace
}  // namespace quorrin::app
