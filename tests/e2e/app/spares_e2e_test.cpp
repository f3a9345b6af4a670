// Clones kept ready, through the real quorrin's IPC on throw-away folders
// with real git: an agent add cloned ahead with its dependencies and a spare
// built after it, the next add claiming that spare, a claimed spare that
// cannot serve thrown away for each of its reasons, an agent removed before
// its clone started; and the start-up sweep after the app was killed in the
// middle of a clone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/support/app_sandbox.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ws_client.h"

namespace quorrin::app {
namespace {

using test_support::shell_quote;

int sp_sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string sp_git(const stdfs::path& repo, const std::string& args) {
  std::string cmd = "git -C " + shell_quote(repo) + " " + args + " 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void sp_write(const stdfs::path& p, const std::string& text = "x") {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class SpareApp : public test_support::AppSandbox {
 public:
  explicit SpareApp(test_support::AppEnv extra = {}, std::optional<stdfs::path> shared_data = {})
      : AppSandbox("quorrin-spares", test_support::SandboxLayout::flat, std::move(shared_data)) {
    start(QUORRIN_BIN, with_defaults(std::move(extra)));
  }
  static test_support::AppEnv with_defaults(test_support::AppEnv e) {
    e.emplace_back("QUORRIN_TEST_GUI_ENGINE_READY_MS", std::string("100"));
    return e;
  }
  size_t count(std::string_view needle) const {
    size_t n = 0;
    auto text = log_text();
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  bool logged(std::string_view needle) const { return log_text().find(needle) != std::string::npos; }
};

std::string sp_id(const bj::value& v) { return std::string(v.at("id").as_string()); }
stdfs::path sp_clone(const bj::value& a) { return stdfs::path(std::string(a.at("clonePath").as_string())); }

// A project folder with one commit pushed to a bare origin; its ignored
// dependencies and configuration stay in the folder only.
struct SpareRepo {
  stdfs::path origin, dir;
  SpareRepo(const stdfs::path& root, const std::string& name) : origin(root / "origin.git"), dir(root / "work" / name) {
    stdfs::create_directories(dir);
    sp_write(dir / ".gitignore", "node_modules/\n*.env\n");
    sp_write(dir / "a.txt", "one\n");
    EXPECT_EQ(sp_sh("git init -q --bare -b main " + shell_quote(origin) + " && cd " + shell_quote(dir) +
                    " && git init -q -b main && git add -A && git -c user.email=t@t -c user.name=t commit -q -m one"
                    " && git remote add origin " + shell_quote(origin) + " && git push -q origin main 2>/dev/null"),
              0);
    sp_write(dir / "node_modules/left-pad/index.js", "pad");
    sp_write(dir / "app.env", "K=1");
  }
};

// The project's spare, where the app keeps it.
stdfs::path sp_spare(const test_support::AppSandbox& app, const std::string& slug, const std::string& pid) {
  return app.home() / ".quorrin/projects" / (slug + "-" + pid) / (".spare-" + pid);
}

std::pair<bool, bj::value> sp_add_bare(test_support::AppSandbox& app, const std::string& pid) {
  return app.call("plugin:agents|agent_add", bj::object{{"projectId", pid}, {"bare", true}});
}

bool sp_cloned(const stdfs::path& c) {
  return fs::read_file(c / "a.txt").value_or("") == "one\n" && stdfs::is_directory(c / ".git");
}

TEST(SpareClones, AnAddIsClonedAheadWithItsDependenciesAndTheNextAddClaimsTheSpare) {
  SpareApp app;
  SpareRepo repo(app.root.path(), "Spare Me");
  auto [ok, p] = app.call("plugin:agents|project_add", bj::object{{"path", repo.dir.string()}});
  ASSERT_TRUE(ok) << p;
  const std::string pid = sp_id(p);
  const auto spare = sp_spare(app, "spare-me", pid);

  auto [first_ok, first] = sp_add_bare(app, pid);
  ASSERT_TRUE(first_ok) << first;
  const auto c1 = sp_clone(first);
  // Published, then its dependencies restored from the project.
  EXPECT_TRUE(wait_for([&] {
    return sp_cloned(c1) && fs::read_file(c1 / "node_modules/left-pad/index.js").value_or("") == "pad";
  })) << app.log_text();
  EXPECT_TRUE(app.logged("eager_clone_provisioned agent=" + sp_id(first) + " claimed=false dur_ms=")) << app.log_text();
  EXPECT_EQ(sp_git(c1, "remote get-url origin"), repo.origin.string());
  // Then the project's spare, dependencies too.
  EXPECT_TRUE(wait_for([&] {
    return app.logged("spare_built dst=" + spare.string()) &&
           fs::read_file(spare / "node_modules/left-pad/index.js").value_or("") == "pad";
  })) << app.log_text();

  // The next add takes the spare by one rename and checks it.
  auto [second_ok, second] = sp_add_bare(app, pid);
  ASSERT_TRUE(second_ok) << second;
  const auto c2 = sp_clone(second);
  EXPECT_TRUE(app.logged("spare_claimed dst=" + c2.string() + " project=" + pid)) << app.log_text();
  EXPECT_TRUE(wait_for([&] { return app.logged("eager_clone_provisioned agent=" + sp_id(second) + " claimed=true"); }))
      << app.log_text();
  EXPECT_TRUE(app.logged("spare_config_refreshed clone=" + c2.string() + " removed=0")) << app.log_text();
  EXPECT_FALSE(app.logged("spare_discarded"));
  EXPECT_TRUE(sp_cloned(c2));
  EXPECT_EQ(fs::read_file(c2 / "node_modules/left-pad/index.js").value_or(""), "pad");
  // And a new spare stands ready for the one after.
  EXPECT_TRUE(wait_for([&] { return app.count("spare_built dst=" + spare.string()) == 2 && sp_cloned(spare); }))
      << app.log_text();
}

TEST(SpareClones, AClaimedSpareThatCannotServeIsThrownAwayAndTheAgentClonedAfresh) {
  SpareApp app;
  SpareRepo repo(app.root.path(), "Spoilt");
  auto [ok, p] = app.call("plugin:agents|project_add", bj::object{{"path", repo.dir.string()}});
  ASSERT_TRUE(ok) << p;
  const std::string pid = sp_id(p);
  const auto spare = sp_spare(app, "spoilt", pid);
  const auto outside = app.root.path() / "outside";
  stdfs::create_directories(outside);
  struct Case {
    const char* reason;
    std::function<void(const stdfs::path&)> spoil;
  } cases[] = {
      {"origin_conflict", [](const stdfs::path& s) { EXPECT_EQ(sp_sh("git -C " + shell_quote(s) + " remote set-url origin /elsewhere.git"), 0); }},
      {"unborn_spare",
       [](const stdfs::path& s) {
         stdfs::remove_all(s);
         EXPECT_EQ(sp_sh("git init -q " + shell_quote(s)), 0);
       }},
      // Its git data moved out of the folder: git still finds it, the clone
      // would work on a repository that is not its own.
      {"git_not_contained",
       [&](const stdfs::path& s) {
         stdfs::rename(s / ".git", outside / "moved.git");
         sp_write(s / ".git", "gitdir: " + (outside / "moved.git").string() + "\n");
       }},
  };
  // The first add stocks the spare.
  auto [first_ok, first] = sp_add_bare(app, pid);
  ASSERT_TRUE(first_ok) << first;
  size_t stocked = 1;
  for (const auto& c : cases) {
    // Wait for the spare to be built and brought up to the project, then a
    // little for its restore pass to end.
    ASSERT_TRUE(wait_for([&] {
      return app.count("spare_built dst=" + spare.string()) >= stocked &&
             app.count("clone_ref_synced clone=" + spare.string()) >= stocked &&
             fs::read_file(spare / "node_modules/left-pad/index.js").value_or("") == "pad";
    })) << c.reason << app.log_text();
    std::this_thread::sleep_for(300ms);
    c.spoil(spare);
  auto [added, a] = sp_add_bare(app, pid);
    ASSERT_TRUE(added) << a;
    const auto clone = sp_clone(a);
    EXPECT_TRUE(app.logged("spare_claimed dst=" + clone.string())) << c.reason << app.log_text();
    EXPECT_TRUE(wait_for([&] { return app.logged("eager_clone_provisioned agent=" + sp_id(a) + " claimed=true"); }))
        << c.reason << app.log_text();
    EXPECT_TRUE(app.logged("spare_discarded dst=" + clone.string() + " reason=" + c.reason)) << c.reason << app.log_text();
    // Made afresh in its place: the project's files, a git dir of its own,
    // the project's origin.
    EXPECT_TRUE(sp_cloned(clone)) << c.reason;
    EXPECT_EQ(sp_git(clone, "remote get-url origin"), repo.origin.string()) << c.reason;
    EXPECT_EQ(sp_git(clone, "rev-parse HEAD"), sp_git(repo.dir, "rev-parse HEAD")) << c.reason;
    ++stocked;
  }
  // The moved git data is not the clone's to delete.
  EXPECT_TRUE(stdfs::is_directory(outside / "moved.git/objects"));
}

TEST(EagerClones, AnAgentRemovedBeforeItsCloneStartedAbortsTheCloneAndTheSpareIsStillBuilt) {
  // The eager clone starts only once the removal has answered, however long
  // the removal takes.
  test_support::TempDir gate_dir{"eager-gate"};
  const auto gate = gate_dir / "go";
  // This PC's engine, which the removal's cleanup asks.
  test_support::AppEngine engine(gate_dir.path() / "engine");
  test_support::AppEnv env{{"QUORRIN_TEST_EAGER_CLONE_GATE", gate.string()}};
  for (auto& kv : engine.app_env()) env.push_back(kv);
  SpareApp app(std::move(env));
  SpareRepo repo(app.root.path(), "Quick");
  auto [ok, p] = app.call("plugin:agents|project_add", bj::object{{"path", repo.dir.string()}});
  ASSERT_TRUE(ok) << p;
  const std::string pid = sp_id(p);
  auto [added, a] = sp_add_bare(app, pid);
  ASSERT_TRUE(added) << a;
  const auto clone = sp_clone(a);
  auto [removed, r] =
      app.call("plugin:agents|agent_remove", bj::object{{"projectId", pid}, {"agentId", sp_id(a)}, {"promoteFiles", bj::array{}}});
  ASSERT_TRUE(removed) << r << app.log_text();
  std::ofstream(gate) << "go";
  EXPECT_TRUE(wait_for([&] { return app.logged("eager_clone_aborted agent=" + sp_id(a) + " reason=removed-before-publish"); }))
      << app.log_text();
  // Nothing of the agent is cloned; the project's next spare is built all
  // the same.
  const auto spare = sp_spare(app, "quick", pid);
  EXPECT_TRUE(wait_for([&] { return app.logged("spare_built dst=" + spare.string()); })) << app.log_text();
  EXPECT_TRUE(sp_cloned(spare));
  EXPECT_FALSE(app.logged("eager_clone_provisioned agent=" + sp_id(a)));
  EXPECT_FALSE(stdfs::exists(clone));
}

// The app killed while it copies a clone leaves the copy's staging folder
// behind, named with its pid. The next start lists it for the user (its
// builder is gone); one inside a clone, where nobody would see it, is
// deleted; a live builder's are kept; a spare of an unknown project goes
// and a spare's build cache whose source is gone is pruned.
TEST(CloneGc, AfterAKillMidCloneTheNextStartListsTheDeadBuildersStaging) {
  test_support::TempDir outside{"quorrin-gc-kill"};
  const auto home = outside.path() / "home", data = outside.path() / "data";
  stdfs::create_directories(home);
  stdfs::create_directories(data);
  const test_support::AppEnv env{{"HOME", home.string()}};
  // Many files, so the copy takes long enough to be caught.
  const auto dir = outside.path() / "work/big";
  stdfs::create_directories(dir);
  ASSERT_EQ(sp_sh("cd " + shell_quote(dir) + " && git init -q -b main && mkdir d && cd d && "
                  "for i in $(seq 0 79); do mkdir $i; (cd $i && touch $(seq -f f%g 0 249)); done && cd .. && "
                  "git add -A && git -c user.email=t@t -c user.name=t commit -q -m many"),
            0);
  std::string pid;
  stdfs::path clone, staging;
  pid_t dead = -1;
  {
    SpareApp app(env, data);
    auto [ok, p] = app.call("plugin:agents|project_add", bj::object{{"path", dir.string()}});
    ASSERT_TRUE(ok) << p;
    pid = sp_id(p);
  auto [added, a] = sp_add_bare(app, pid);
    ASSERT_TRUE(added) << a;
    clone = sp_clone(a);
    const auto group = clone.parent_path();
    ASSERT_TRUE(wait_for([&] {
      std::error_code ec;
      for (stdfs::directory_iterator it(group, ec), end; !ec && it != end; it.increment(ec))
        // The folder, not its maker's record beside it.
        if (it->path().filename().string().starts_with(".building-") && it->is_directory(ec)) {
          staging = it->path();
          return true;
        }
      return false;
    }, 30s)) << app.log_text();
    dead = app.pid();
    ASSERT_EQ(::kill(dead, SIGKILL), 0);
  }
  ASSERT_TRUE(stdfs::exists(staging));
  ASSERT_NE(staging.filename().string().find("-" + std::to_string(dead) + "-"), std::string::npos) << staging;
  ASSERT_FALSE(stdfs::exists(clone));
  const auto group = clone.parent_path();
  const std::string live = std::to_string(::getpid());
  // The agent's clone, made since; leftovers inside it.
  ASSERT_EQ(sp_sh("git clone -q " + shell_quote(dir) + " " + shell_quote(clone)), 0);
  const auto inner_dead = clone / "d/0" / (".building-x-" + std::to_string(dead) + "-0");
  const auto inner_live = clone / "d/0" / (".building-y-" + live + "-0");
  sp_write(inner_dead / "f");
  sp_write(inner_live / "f");
  const auto beside_live = group / (".building-z-" + live + "-0");
  sp_write(beside_live / "f");
  sp_write(group / ".spare-zz99/a.txt");
  // The project's spare: a target its project lacks, dependencies.
  const auto spare = group / (".spare-" + pid);
  ASSERT_EQ(sp_sh("git clone -q " + shell_quote(dir) + " " + shell_quote(spare)), 0);
  sp_write(spare / "target/debug/big");
  sp_write(spare / "node_modules/dep/index.js", "dep");

  // The next run logs into the same file: start it empty.
  stdfs::remove(test_support::app_log_file(data));
  SpareApp app({{"HOME", home.string()}, {"QUORRIN_TEST_CLONE_GC_DELAY_MS", std::string("2500")}}, data);
  auto ws = app.events();
  ASSERT_TRUE(ws);
  ASSERT_FALSE(app.logged("gc_sweep root=")) << "the sweep ran before the page listened";
  // Asked before the sweep has looked: nothing is known yet, and the answer
  // does not wait for the sweep (the page asks again on its event).
  EXPECT_EQ(app.ok("plugin:agents|orphan_clones_list", bj::object{}), bj::array{});
  const int sweeps = count_events(*ws, "gc:sweep-complete", 6s);
  ASSERT_TRUE(wait_for([&] { return app.logged("gc_sweep root="); })) << app.log_text();
  EXPECT_EQ(sweeps, 1) << app.log_text();
  EXPECT_EQ(app.count("gc_sweep root="), 1u);
  EXPECT_TRUE(app.logged("gc_sweep root=" + (home / ".quorrin/projects").string() + " deleted=3 orphans=1")) << app.log_text();
  EXPECT_EQ(app.ok("plugin:agents|orphan_clones_list", bj::object{}),
            (bj::array{bj::object{{"path", staging.string()}, {"name", staging.filename().string()}}}));
  EXPECT_TRUE(app.logged("orphan_clone path=" + staging.string()));
  EXPECT_TRUE(stdfs::exists(staging));
  EXPECT_FALSE(stdfs::exists(inner_dead));
  EXPECT_TRUE(stdfs::exists(inner_live / "f"));
  EXPECT_TRUE(stdfs::exists(beside_live / "f"));
  EXPECT_FALSE(stdfs::exists(group / ".spare-zz99"));
  EXPECT_FALSE(stdfs::exists(spare / "target"));
  EXPECT_TRUE(app.logged("gc_spare_prune dst=" + (spare / "target").string() + " rel=target reason=source-gone"));
  EXPECT_EQ(fs::read_file(spare / "node_modules/dep/index.js").value_or(""), "dep");
  EXPECT_TRUE(stdfs::exists(clone / "d/0/f0"));
}

}  // namespace
}  // namespace quorrin::app
