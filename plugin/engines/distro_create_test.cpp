#include "plugin/engines/distro_create.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/agents/outside_texts.h"
#include "plugin/engines/engine_keeper.h"

namespace quorrin::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

TEST(DistroUserName, FromTheWindowsName) {
  struct Case {
    std::string windows, linux_name;
  };
  for (const Case& c : std::vector<Case>{
           {"John Smith", "john_smith"},
           {"Dr. Who", "dr_who"},
           {"123abc", "abc"},
           {"Åsa", "_sa"},
           {"---", "user"},
           {"", "user"},
           {std::string(40, 'K'), std::string(32, 'k')},
           // The system's own accounts never become the password-less default user.
           {"Root", "user"},
           {"daemon", "user"},
           {"nobody", "user"},
           {"systemd-network", "user"},
           {"rooted", "rooted"},
       })
    EXPECT_EQ(distro_linux_user_name(c.windows), c.linux_name) << c.windows;
}

TEST(DistroFailureText, CodeThenTheFiguresKnown) {
  EXPECT_EQ(transport::distro_failure_text({3072, 812, "insufficientDisk"}), "insufficientDisk needed_mb=3072 free_mb=812");
  EXPECT_EQ(transport::distro_failure_text(transport::distro_failure_new("distroBusy")), "distroBusy");
}

TEST(DistroScripts, MarkerAndTransportTexts) {
  EXPECT_EQ(distro_marker_text(1700000000123),
            R"({"schemaVersion":1,"provisionRevision":2,"generation":"2","createdAtMs":1700000000123,"image":"Ubuntu-24.04"})");
  EXPECT_EQ(distro_script_command_line("ab", "sh"),
            "echo YWI= | base64 -d > /tmp/.qr-script-$$.sh; setsid sh /tmp/.qr-script-$$.sh </dev/null; rc=$?; rm -f "
            "/tmp/.qr-script-$$.sh; exit $rc");
  // The four tools the distribution links onto the plain PATH.
  EXPECT_NE(distro_provision_script("").find("for t in node claude muse codex; do\n"), std::string::npos);
}

TEST(DistroCreateLock, OneHolderAtATimeAndTheWaitSaidPastASecond) {
  test_support::TempDir tmp{"quorrin-lock"};
  auto first = distro_create_lock(tmp.path());
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(tmp / "quorrin/wsl/.distro-create.lock"));
  auto busy = distro_create_lock(tmp.path(), {.attempts = 3, .interval = 10ms});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "distroBusy");
  test_support::LogCapture logs;
  std::thread release([&] {
    std::this_thread::sleep_for(1200ms);
    first->release();
  });
  auto waited = distro_create_lock(tmp.path(), {.attempts = 100, .interval = 50ms});
  release.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(logs.has("distro.create_lock waited_ms="));
}

// A fresh stand-in root and install root; the pinned Claude Code CLI in the
// image; runs through the real wsl.exe stand-in, each step of which a test
// can make fail.
struct CreateFixture : testing::Test {
  test_support::TempDir tmp{"quorrin-create"};
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  DistroContext ctx;
  // The engines room's records a creation works with; no hosts' script.
  DistroCreateDeps deps{std::make_shared<DistroCreation>(), std::make_shared<keeper::KeeperRecords>(std::make_shared<keeper::RemovalGate>()), {}};
  // A word found in the arguments of the run to fail.
  std::string fail_when;
  WslCommandFactory wsl = [this](const std::vector<std::string>& w) -> std::expected<WslOutput, std::string> {
    std::string joined;
    for (const auto& a : w) joined += a + " ";
    if (!fail_when.empty() && joined.find(fail_when) != std::string::npos) return WslOutput{"", "failed here", 1};
    return distro_wsl_command(w);
  };

  void SetUp() override {
    ::setenv("PATH", (std::string(STANDINS_DIR) + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("QUORRIN_WSL_STANDIN_ROOT", (tmp / "wsl").c_str(), 1);
    ::setenv("LOCALAPPDATA", (tmp / "local").c_str(), 1);
    fs::create_directories(tmp / "wsl");
    fs::create_directories(tmp / "image/usr/local/bin");
    fs::create_symlink(fs::path(SOURCE_DIR) / "tests/harness/node_modules/.bin/claude",
                       tmp / "image/usr/local/bin/claude");
    ::setenv("QUORRIN_WSL_STANDIN_IMAGE", (tmp / "image").c_str(), 1);
    ctx.distro = "Quorrin";
    ctx.install_root = tmp / "local";
    ctx.windows_user = "Root";
    ctx.free_mib = 5000;
    ctx.now_ms = 1700000000000;
  }
  void TearDown() override {
    // A creation ends with the keeper's stale-task sweep on a thread of its
    // own, which reads the environment: let it finish before it changes.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         keeper::keeper_sweep_running(*deps.keeper) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::setenv("PATH", old_path.c_str(), 1);
    for (auto n : {"QUORRIN_WSL_STANDIN_ROOT", "LOCALAPPDATA", "QUORRIN_WSL_STANDIN_IMAGE"}) ::unsetenv(n);
  }
  fs::path record() const { return ctx.creating_path(); }
};

TEST_F(CreateFixture, EachFailingStepLeavesItsWordAndTheNextCreateRepairs) {
  struct Case {
    std::string fail_when, outcome;
  };
  // The runs are told apart by what only they carry: the install, the
  // default user's set-up, each script's interpreter and its base64.
  const std::string user_b64 = base64_standard(distro_user_setup_script("user")).substr(0, 16);
  const std::string claude_b64 = base64_standard(distro_claude_check_script()).substr(0, 32);
  const std::string marker_b64 = base64_standard(distro_marker_script(distro_marker_text(ctx.now_ms))).substr(0, 16);
  for (const Case& c : std::vector<Case>{{"--manage", "userSetup"},
                                         {user_b64, "userSetup"},
                                         {"setsid bash", "provision"},
                                         {claude_b64, "claudeInstall"},
                                         {marker_b64, "marker"}}) {
    SCOPED_TRACE(c.outcome + " at " + c.fail_when);
    fs::remove_all(tmp / "wsl" / "Quorrin");
    fs::remove(record());
    fail_when = c.fail_when;
    DistroProgressSink sink;
    test_support::LogCapture logs;
    auto r = distro_create_run(deps, ctx, wsl, sink);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, "broken");
    EXPECT_EQ(r->reason, c.outcome);
    EXPECT_EQ(slurp(record()), c.outcome + "\n");
    EXPECT_TRUE(logs.has("distro.create outcome=" + c.outcome));
    EXPECT_EQ(distro_state_read(wsl, record()).reason, c.outcome);
  }
  // The last one's repair: no install, the user again, then ready.
  fail_when.clear();
  std::vector<std::string> steps;
  DistroProgressSink sink;
  sink.emit = [&](std::string_view s, uint8_t) { steps.emplace_back(s); };
  auto r = distro_create_run(deps, ctx, wsl, sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "ready");
  EXPECT_EQ(r->user, "user");
  EXPECT_EQ(steps, (std::vector<std::string>{"user", "provision", "marker", "ready"}));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(CreateFixture, AFailedInstallKeepsTheRecordAndAForeignOneIsRefused) {
  std::ofstream(tmp / "wsl" / ".install-fails");
  DistroProgressSink sink;
  auto r = distro_create_run(deps, ctx, wsl, sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "install");
  EXPECT_EQ(slurp(record()), "1\n");
  EXPECT_EQ(distro_state_read(wsl, record()).state, "absent");
  fs::remove(tmp / "wsl" / ".install-fails");

  // One of the same name that the app did not begin: never touched.
  fs::remove(record());
  fs::create_directories(tmp / "wsl" / "Quorrin");
  auto pre = distro_create_precheck(ctx, wsl);
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().code, "foreignDistro");
  // A listed one is never refused for space; a new one needs 3072 MiB.
  ctx.free_mib = 0;
  std::ofstream(record()) << "1\n";
  EXPECT_TRUE(distro_create_precheck(ctx, wsl));
  fs::remove_all(tmp / "wsl" / "Quorrin");
  ctx.free_mib = 3071;
  EXPECT_EQ(transport::distro_failure_text(distro_create_precheck(ctx, wsl).error()),
            "insufficientDisk needed_mb=3072 free_mb=3071");
  ctx.free_mib = 3072;
  EXPECT_TRUE(distro_create_precheck(ctx, wsl));
}

TEST_F(CreateFixture, AnExistingSystemAccountIsNeverAdopted) {
  // An account below uid 1000 with the derived name: the set-up refuses it.
  ctx.windows_user = "Games2";
  DistroProgressSink sink;
  // Stopped after the install, before the user is made.
  fail_when = base64_standard(distro_user_setup_script("games2")).substr(0, 16);
  ASSERT_TRUE(distro_create_run(deps, ctx, wsl, sink));
  fail_when.clear();
  ASSERT_TRUE(distro_script_run(wsl, "Quorrin", "root", "sh", "useradd -r games2\n"));
  auto r = distro_create_run(deps, ctx, wsl, sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "userSetup");
  EXPECT_FALSE(fs::exists(tmp / "wsl/Quorrin/etc/sudoers.d/90-quorrin"));
  EXPECT_EQ(slurp(record()), "userSetup\n");
}

TEST_F(CreateFixture, TheDefaultUserIsItsOwnAccountAndTheTranscriptsRootKeptMoveToIt) {
  DistroProgressSink sink;
  auto made = distro_create_run(deps, ctx, wsl, sink);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->state, "ready");
  const fs::path distro = tmp / "wsl" / "Quorrin";
  auto run = [&](std::vector<std::string> words) {
    auto r = wsl(words);
    return r ? r->out + r->err : r.error();
  };
  // Without -u a command runs as the default user, as WSL runs it, also
  // when this test runs as this machine's root; -u root is root.
  const std::string who = "id -un; whoami; echo \"$HOME\"; echo \"$USER\"; [ \"$(id -u)\" -ne 0 ] && echo not-root";
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {{"-d", "Quorrin", "--cd", "~", "-e", "sh", "-c", who},
            "user\nuser\n" + (distro / "home/user").string() + "\nuser\nnot-root\n"},
           {{"-d", "Quorrin", "-u", "user", "-e", "sh", "-c", who},
            "user\nuser\n" + (distro / "home/user").string() + "\nuser\nnot-root\n"},
           {{"-d", "Quorrin", "-u", "root", "-e", "sh", "-c", "id -un; whoami; echo \"$HOME\""},
            "root\nroot\n" + (distro / "root").string() + "\n"},
       })
    EXPECT_EQ(run(c.words), c.out) << c.words[2];
  // The user owns its home: what useradd left there and what it writes.
  EXPECT_EQ(run({"-d", "Quorrin", "--cd", "~", "-e", "sh", "-c",
                 "echo x >> .bashrc && touch new && stat -c '%U' . .bashrc new"}),
            "user\nuser\nuser\n");

  // An earlier start's engine ran as root: its agents' transcripts are in
  // /root. One the user's own CLI also has stays the user's.
  const fs::path from = distro / "root/.claude/projects/-work-proj";
  fs::create_directories(from);
  std::ofstream(from / "s-1.jsonl") << "{\"kept\":\"root\"}\n";
  std::ofstream(from / "s-2.jsonl") << "{\"root\":2}\n";
  fs::create_directories(distro / "root/.codex/sessions/2026");
  std::ofstream(distro / "root/.codex/sessions/2026/c.jsonl") << "{}\n";
  ASSERT_EQ(run({"-d", "Quorrin", "--cd", "~", "-e", "sh", "-c",
                 "mkdir -p .claude/projects/-work-proj && echo '{\"mine\":1}' > .claude/projects/-work-proj/s-2.jsonl"}),
            "");
  test_support::LogCapture logs;
  distro_root_transcripts_move(wsl, "Quorrin", "user");
  EXPECT_TRUE(logs.has("distro.transcripts_moved from=/root user=user folder=.claude/projects"));
  EXPECT_TRUE(logs.has("folder=.codex/sessions"));
  const std::string read = "cd .claude/projects/-work-proj && cat s-1.jsonl s-2.jsonl && echo more >> s-1.jsonl && "
                           "stat -c '%U' s-1.jsonl ../../../.codex/sessions/2026/c.jsonl";
  EXPECT_EQ(run({"-d", "Quorrin", "--cd", "~", "-e", "sh", "-c", read}),
            "{\"kept\":\"root\"}\n{\"mine\":1}\nuser\nuser\n");
  // Root's own copy is put aside, not deleted; the next start moves nothing.
  EXPECT_FALSE(fs::exists(distro / "root/.claude/projects"));
  bool aside = false;
  for (const auto& e : fs::directory_iterator(distro / "root/.claude"))
    aside = aside || (e.path().filename().string().starts_with("projects.moved-") && fs::exists(e.path() / "-work-proj/s-2.jsonl"));
  EXPECT_TRUE(aside);
  logs.clear();
  distro_root_transcripts_move(wsl, "Quorrin", "user");
  EXPECT_FALSE(logs.has("distro.transcripts_move"));
  // Its marker says so, read from the app's side: later starts run nothing.
  EXPECT_TRUE(fs::exists(distro / "etc/quorrin/root-transcripts-moved"));
}

TEST(DistroProgress, OneEventPerStepIn250ms) {
  DistroProgressSink sink;
  int n = 0;
  sink.emit = [&](std::string_view, uint8_t) { ++n; };
  distro_progress_emit(sink, "provision", 60);
  std::this_thread::sleep_for(100ms);
  distro_progress_emit(sink, "provision", 60);
  EXPECT_EQ(n, 1);
  std::this_thread::sleep_for(260ms);
  distro_progress_emit(sink, "provision", 60);
  distro_progress_emit(sink, "marker", 90);
  EXPECT_EQ(n, 3);
}

TEST(DistroProgress, ReportsMoveTheStepOfTheRecordsTheSinkNames) {
  auto mine = std::make_shared<DistroCreation>();
  DistroProgressSink sink;
  sink.moves_step = mine;
  distro_progress_emit(sink, "install", 10);
  EXPECT_EQ(distro_creation_step(*mine), "creating");
  distro_progress_emit(sink, "provision", 60);
  EXPECT_EQ(distro_creation_step(*mine), "provisioning");
  // A sink naming none (the start-up check's) moves no one's step.
  DistroCreation other;
  DistroProgressSink silent;
  distro_progress_emit(silent, "install", 10);
  EXPECT_EQ(distro_creation_step(other), std::nullopt);
  EXPECT_EQ(distro_creation_step(*mine), "provisioning");
}

}  // namespace
}  // namespace quorrin::agents
