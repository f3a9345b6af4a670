// The background settle of a chat agent's clone, on real git repositories:
// a project with its origin, clones of it behind, level, diverged or on a
// reopened branch, and the document the settle writes its result into.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/clone/git.h"
#include "plugin/kernel/app_state.h"
#include "plugin/chat/browser_token.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/settle.h"
#include "plugin/chat/thread_settle.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/fingerprint.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/browser_mcp/mcp_state.h"

namespace quorrin::agents::chat {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Runs a shell line in a folder of the test's own; the test fails when it does.
void sh(const stdfs::path& cwd, const std::string& line) {
  std::string cmd = "cd '" + cwd.string() + "' && ( " + line + " ) >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << line;
}
constexpr const char* kGitId = "git -c user.name=t -c user.email=t@t";

void commit_file(const stdfs::path& repo, const std::string& rel, const std::string& text) {
  stdfs::create_directories((repo / rel).parent_path());
  std::ofstream(repo / rel) << text;
  sh(repo, std::string(kGitId) + " add -A && " + kGitId + " commit -q -m '" + rel + "'");
}

std::string head_of(const stdfs::path& repo) { return clone::clone_git_run(repo, {"rev-parse", "HEAD"}).value_or(""); }

// Whether the agent's settle ended within the bound. Nothing orders the
// settle's end against the waiter's look-up: a settle quicker than the
// caller has left the registry already, and the wait answers `nothing`.
bool settle_ended_within(AppState& st, const std::string& agent, std::chrono::milliseconds bound) {
  return chat_await_settled_run(st, agent, bound) != SettleOutcome::timed_out && !settle_running(st, agent);
}

struct SettleRepos : testing::Test {
  test_support::TempDir dir{"thread-settle"};
  stdfs::path project() const { return dir.path() / "proj"; }
  void SetUp() override {
    stdfs::create_directories(project());
    sh(project(), "git init -q -b main .");
    commit_file(project(), "README", "one\n");
  }
  stdfs::path clone_of(const std::string& name) {
    auto c = dir.path() / "clones" / name;
    stdfs::create_directories(c.parent_path());
    sh(dir.path(), "git clone -q '" + project().string() + "' '" + c.string() + "'");
    return c;
  }
};

// Each way a clone can stand against its project's branch: the outcome word,
// whether the harness must start again, and where the clone's head ends.
TEST_F(SettleRepos, TheCatchUpMovesOnlyAFastForwardAndNamesWhatItLeftAlone) {
  auto level = clone_of("level");
  auto behind = clone_of("behind");
  auto own = clone_of("own");
  auto reopened = clone_of("reopened");
  auto mcp = clone_of("mcp");
  commit_file(own, "mine.txt", "the clone's own work\n");
  std::ofstream(reopened / ".git" / "vuvudazid-reopened-branch");
  const std::string own_head = head_of(own), reopened_head = head_of(reopened);
  // Origin moves on after the clones were made.
  commit_file(project(), "docs/guide.txt", "guide\n");
  commit_file(project(), "docs/CLAUDE.md", "rules\n");
  auto plain = dir.path() / "plain";
  stdfs::create_directories(plain);

  CatchUp b = thread_settle_catch_up(behind, "b");
  EXPECT_EQ(b.word(), "advanced:2");
  EXPECT_TRUE(settle_relaunch_wanted(b.changed));
  EXPECT_EQ(head_of(behind), head_of(project()));
  // Fetched just now: a second settle finds it level without a fetch.
  EXPECT_EQ(thread_settle_catch_up(behind, "b").word(), "current");

  (void)thread_settle_catch_up(level, "l");  // fetches and moves it too
  EXPECT_EQ(thread_settle_catch_up(level, "l").word(), "current");
  EXPECT_EQ(thread_settle_catch_up(own, "o").word(), "skipped:diverged");
  EXPECT_EQ(head_of(own), own_head);
  EXPECT_EQ(thread_settle_catch_up(reopened, "r").word(), "skipped:reopened-branch");
  EXPECT_EQ(head_of(reopened), reopened_head);
  EXPECT_EQ(thread_settle_catch_up(plain, "p").word(), "skipped:not-a-repo");

  // A nested .mcp.json is not the project's own.
  commit_file(project(), "sub/.mcp.json", "{}\n");
  CatchUp m = thread_settle_catch_up(mcp, "m");
  EXPECT_EQ(m.word(), "advanced:3");
  const struct {
    std::vector<std::string> paths;
    bool relaunch;
  } table[] = {
      {{"sub/.mcp.json", "docs/guide.txt"}, false},
      {{".mcp.json"}, true},
      {{"a/b/CLAUDE.local.md"}, true},
      {{".claude/settings.json"}, true},
      {{"x/.claude/settings.json", "CLAUDE.md.bak"}, false},
      {{}, false},
  };
  for (const auto& c : table) EXPECT_EQ(settle_relaunch_wanted(c.paths), c.relaunch) << c.paths.size();
}

// The settle started for an agent: its signal is up until it ends, the
// clone waits for the spawn's clone lock, and what it found is stored.
struct SettleApp : SettleRepos {
  vz::FingerprintSlot seen;  // this test's own, not the process's
  AppState st;
  void SetUp() override {
    SettleRepos::SetUp();
    st.vuvudazid->last_seen = &seen;
    st.folders = std::make_shared<vz::FixedAppFolders>(dir.path() / "config", dir.path() / "data", dir.path() / "home");
  }
  void store(const std::vector<vz::Agent>& agents) {
    auto access = chat_locate(st);
    ASSERT_TRUE(access) << access.error();
    {
      auto edit = access->read_locked();
      ASSERT_TRUE(edit);
      vz::Project p;
      p.id = "p1";
      p.path = project();
      p.agents = agents;
      edit->document().projects = {p};
      ASSERT_TRUE(vz::vuvudazid_commit(*edit));
    }
    (void)access->read();
  }
  static vz::Agent bare(std::string id, std::optional<stdfs::path> clone) {
    vz::Agent a;
    a.id = std::move(id);
    a.kind = vz::HarnessKind::claude;
    a.bare = true;
    a.clone_path = std::move(clone);
    a.preparation = "pending";
    return a;
  }
};

TEST_F(SettleApp, TheSettleWaitsForTheCloneLockStoresItsBaselineAndEndsItsSignal) {
  test_support::LogCapture logs;
  auto c = clone_of("a1");
  // Origin moves on; the project keeps an ignored file a clone lacks.
  commit_file(project(), ".gitignore", ".env\n");
  std::ofstream(project() / ".env") << "SECRET_KIND=local\n";
  commit_file(project(), "src/main.c", "int main;\n");
  store({bare("a1", c), bare("loose", std::nullopt)});

  // The spawn holds the clone lock until it returns.
  auto lock = agent_clone_lock_for(st, "a1");
  std::unique_lock spawn_hold(*lock);
  auto started = chat_thread_settle_start(st, "a1", 4);
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_TRUE(*started);
  EXPECT_TRUE(settle_running(st, "a1"));
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(head_of(c), head_of(project())) << "the clone moved under the spawn's lock";
  spawn_hold.unlock();
  EXPECT_TRUE(settle_ended_within(st, "a1", 20s));

  EXPECT_EQ(head_of(c), head_of(project()));
  EXPECT_TRUE(stdfs::exists(c / ".env")) << "the ignored file was not seeded";
  auto a = chat_agent_find(st, "a1");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->preparation);
  EXPECT_EQ(a->port_slot, std::optional<uint32_t>(4));
  EXPECT_TRUE(a->baseline_fingerprint.contains(".env")) << "no baseline of the settled clone";
  EXPECT_FALSE(logs.matching("INFO thread.settle agent=a1 catch_up=advanced:2 ").empty()) << testing::PrintToString(logs.lines());

  // An agent that works in the project folder has nothing to settle.
  auto loose = chat_thread_settle_start(st, "loose", 5);
  ASSERT_TRUE(loose);
  EXPECT_FALSE(*loose);
  EXPECT_FALSE(settle_running(st, "loose"));
  EXPECT_FALSE(chat_agent_find(st, "loose")->preparation);
  EXPECT_EQ(chat_thread_settle_start(st, "nobody", 1).error(), Failure("agent not found"));
}

// An agent moved to another clone while its settle waited writes nothing;
// a clone that went away ends the settle at once; either way the signal ends.
TEST_F(SettleApp, ASupersededOrVanishedCloneWritesNothing) {
  test_support::LogCapture logs;
  auto c = clone_of("a1");
  auto gone = clone_of("a2");
  store({bare("a1", c), bare("a2", gone)});
  auto lock = agent_clone_lock_for(st, "a1");
  std::unique_lock hold(*lock);
  ASSERT_TRUE(chat_thread_settle_start(st, "a1", 1).value_or(false));
  ASSERT_TRUE(chat_agent_edit(st, "a1", [&](vz::Agent& a) { a.clone_path = dir.path() / "elsewhere"; }).value_or(false));
  EXPECT_TRUE(settle_running(st, "a1"));
  hold.unlock();
  EXPECT_TRUE(settle_ended_within(st, "a1", 20s));
  EXPECT_EQ(chat_agent_find(st, "a1")->preparation, std::optional<std::string>("pending"));
  EXPECT_TRUE(chat_agent_find(st, "a1")->baseline_fingerprint.empty());
  EXPECT_FALSE(logs.matching("INFO thread.settle_persist agent=a1 outcome=superseded").empty());

  auto lock2 = agent_clone_lock_for(st, "a2");
  std::unique_lock hold2(*lock2);
  ASSERT_TRUE(chat_thread_settle_start(st, "a2", 2).value_or(false));
  // Gone the way every removal takes a clone: moved aside at once, then
  // deleted. The settle's fetch before it waits for the lock may still be
  // at work inside; it ends before the settle does.
  const auto aside = dir.path() / "clones" / ".trash-a2";
  stdfs::rename(gone, aside);
  EXPECT_TRUE(settle_running(st, "a2"));
  hold2.unlock();
  EXPECT_TRUE(settle_ended_within(st, "a2", 20s));
  std::error_code ec;
  stdfs::remove_all(aside, ec);
  EXPECT_FALSE(logs.matching("INFO thread.settle agent=a2 outcome=gone").empty()) << testing::PrintToString(logs.lines());
  EXPECT_EQ(chat_agent_find(st, "a2")->preparation, std::optional<std::string>("pending"));
  EXPECT_TRUE(chat_agent_find(st, "a2")->baseline_fingerprint.empty());
  EXPECT_FALSE(stdfs::exists(gone)) << "the settle made the removed clone again";
}

// A clone on a detached head whose origin names no default branch (nor a
// main or master) is bootstrapped; every tracked file counts as changed.
TEST_F(SettleRepos, ADetachedCloneWithoutADefaultBranchIsBootstrapped) {
  sh(project(), "git branch -m trunk");
  commit_file(project(), "src/a.txt", "a\n");
  auto c = clone_of("detached");
  sh(c, "git remote set-head origin -d && git checkout -q --detach");
  CatchUp r = thread_settle_catch_up(c, "d");
  EXPECT_EQ(r.word(), "advanced:2") << r.word();
}

// The latch waiters of `gui_await_settled` and the thread requests wait
// on: none running answers at once; a newer settle of the agent replaces
// the older one's latch, whose end leaves the newer one alone; a waiter
// gives up at its bound (90 s in production) while the settle goes on.
TEST_F(SettleApp, LatchesOfOverlappingSettlesAndABoundedWait) {
  EXPECT_EQ(chat_timings().settle_wait, 90s);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(chat_await_settled_run(st, "a1", 90s), SettleOutcome::nothing);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  auto first = settle_begin(st, "a1");
  auto second = settle_begin(st, "a1");
  settle_end(st, "a1", first);
  EXPECT_TRUE(settle_running(st, "a1"));
  const auto w0 = std::chrono::steady_clock::now();
  EXPECT_EQ(chat_await_settled_run(st, "a1", 300ms), SettleOutcome::timed_out);
  const auto waited = std::chrono::steady_clock::now() - w0;
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 3s);
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    settle_end(st, "a1", second);
  });
  EXPECT_EQ(chat_await_settled_run(st, "a1", 20s), SettleOutcome::settled);
  later.join();
  EXPECT_FALSE(settle_running(st, "a1"));
}

// Which token the app's browser accepts from an agent: the one its running
// child holds, known when the engine reports the child: the launch's own
// for a fresh child, the echo of a reused one; a launch without one drops
// the older one.
TEST(BrowserToken, TheLaunchesTokenTheReusedChildsEchoAndATokenlessLaunch) {
  test_support::LogCapture logs;
  AppState st;
  auto token_of = [&](const std::string& a) -> std::optional<std::string> {
    auto t = st.get<browser_mcp::BrowserMcpState>().browser_mcp_tokens.lock();
    auto it = t->find(a);
    return it == t->end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto tokenless = [&](const std::string& a) { return st.get<browser_mcp::BrowserMcpState>().browser_tokenless_spawns.lock()->contains(a); };

  chat_browser_token_register(st, "a", {{"QUORRIN_BROWSER_MCP_TOKEN", "t1"}, {"OTHER", "x"}});
  EXPECT_FALSE(token_of("a")) << "no child holds it yet";
  EXPECT_FALSE(tokenless("a"));
  browser_mcp_token_on_spawned(st, "a", false, std::nullopt);
  EXPECT_EQ(token_of("a"), "t1");

  // A second launch; the engine reused the running child, which holds t1.
  chat_browser_token_register(st, "a", {{"QUORRIN_BROWSER_MCP_TOKEN", "t2"}});
  EXPECT_EQ(token_of("a"), "t1");
  browser_mcp_token_on_spawned(st, "a", true, std::string("t1"));
  EXPECT_EQ(token_of("a"), "t1");
  EXPECT_EQ(logs.matching("INFO browser.mcp.token_adopted agent=a").size(), 1u);

  // A reused child that echoes nothing: its known token stays, unwarned.
  chat_browser_token_register(st, "a", {{"QUORRIN_BROWSER_MCP_TOKEN", "t3"}});
  browser_mcp_token_on_spawned(st, "a", true, std::nullopt);
  EXPECT_EQ(token_of("a"), "t1");
  EXPECT_EQ(logs.matching("token_missing").size(), 0u);

  // A launch without a token: the agent is noted until its child is
  // reported, and a fresh child has none.
  chat_browser_token_register(st, "a", {});
  EXPECT_TRUE(tokenless("a"));
  browser_mcp_token_on_spawned(st, "a", false, std::nullopt);
  EXPECT_FALSE(token_of("a"));
  EXPECT_FALSE(tokenless("a"));
  EXPECT_EQ(logs.matching("INFO browser.mcp.token_retired agent=a reason=freshChildWithoutAppToken").size(), 1u);
  // A report with nothing noted changes nothing and says nothing.
  browser_mcp_token_on_spawned(st, "b", false, std::nullopt);
  EXPECT_FALSE(token_of("b"));
  EXPECT_EQ(logs.matching("agent=b").size(), 0u);
}

}  // namespace
}  // namespace quorrin::agents::chat
