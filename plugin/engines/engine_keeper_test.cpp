// The keeper scheduled task: its scripts word for word, the quoting of its
// arguments and the readers of what PowerShell prints, the runner's error
// mapping, and the task's life (register, declined elevation, refresh,
// removal, the stop command, the stale sweep, a hung PowerShell) against
// the powershell.exe and wsl.exe stand-ins.
#include "plugin/engines/engine_keeper.h"

#include <gtest/gtest.h>

#include <atomic>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <future>
#include <sstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "base/text/lines.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents::keeper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The engines room's state the keeper of these tests works through, as the
// app's one state would be.
EnginesState& room() {
  static EnginesState* s = new EnginesState();
  return *s;
}
KeeperRecords& records() { return *room().keeper; }

KeeperContext ctx_for(std::string distro, std::string hold) {
  KeeperContext c = engine_keeper_settings(room().keeper);
  c.distro = std::move(distro);
  c.user = "quorrin";
  c.hold_script = std::move(hold);
  c.port_base = 5000;
  c.dev_build = false;
  c.pause = [](std::chrono::milliseconds) { std::this_thread::sleep_for(20ms); };
  return c;
}

TEST(KeeperScripts, GoldenTextsOfEachFlavour) {
  KeeperContext c = ctx_for("Quorrin", "/home/q/.local/share/quorrin/my engine/keeper-hold.sh");
  KeeperTask s = keeper_task_definition(c, false);
  EXPECT_EQ(s.name, "Engine-channels");
  EXPECT_EQ(s.program, "wsl.exe");
  // The path with a blank is quoted as Windows reads it back; plain words bare.
  EXPECT_EQ(s.arguments, "-d Quorrin -u quorrin -e sh \"/home/q/.local/share/quorrin/my engine/keeper-hold.sh\"");
  EXPECT_EQ(keeper_register_script(s),
            "$ErrorActionPreference = 'Stop'\n"
            "$me = [Security.Principal.WindowsIdentity]::GetCurrent().Name\n"
            "$action = New-ScheduledTaskAction -Execute 'wsl.exe' -Argument '-d Quorrin -u quorrin -e sh "
            "\"/home/q/.local/share/quorrin/my engine/keeper-hold.sh\"'\n"
            "$trigger = New-ScheduledTaskTrigger -AtStartup\n"
            "$principal = New-ScheduledTaskPrincipal -UserId $me -LogonType S4U -RunLevel Highest\n"
            "$settings = New-ScheduledTaskSettingsSet -ExecutionTimeLimit ([TimeSpan]::Zero) -AllowStartIfOnBatteries "
            "-DontStopIfGoingOnBatteries -MultipleInstances IgnoreNew -StartWhenAvailable\n"
            "Register-ScheduledTask -TaskPath '\\Quorrin\\' -TaskName 'Engine-channels' -Action $action -Trigger "
            "$trigger -Principal $principal -Settings $settings -Force | Out-Null\n"
            "'qr-keeper: ok'\n");
  KeeperTask l = keeper_task_definition(c, true);
  EXPECT_EQ(l.program, "conhost.exe");
  EXPECT_EQ(l.arguments, "--headless wsl.exe " + s.arguments);
  EXPECT_EQ(l.logon_type, "InteractiveToken");
  const std::string lr = keeper_register_script(l);
  EXPECT_NE(lr.find("$trigger = New-ScheduledTaskTrigger -AtLogOn -User $me\n"), std::string::npos);
  EXPECT_NE(lr.find("-LogonType Interactive -RunLevel Limited\n"), std::string::npos);

  EXPECT_EQ(keeper_unregister_script("it's"),
            "Stop-ScheduledTask -TaskPath '\\Quorrin\\' -TaskName 'it''s' -ErrorAction SilentlyContinue\n"
            "try { Unregister-ScheduledTask -TaskPath '\\Quorrin\\' -TaskName 'it''s' -Confirm:$false -ErrorAction "
            "Stop } catch { 'error=0x{0:X8}' -f $_.Exception.HResult; exit 1 }\n"
            "$svc = New-Object -ComObject Schedule.Service\n"
            "$svc.Connect()\n"
            "$folder = $null\n"
            "try { $folder = $svc.GetFolder('Quorrin') } catch {}\n"
            "if ($folder -and $folder.GetTasks(1).Count -eq 0) { $svc.GetFolder('\\').DeleteFolder('Quorrin', 0) }\n"
            "'qr-keeper: ok'\n");
  EXPECT_EQ(keeper_start_script("Engine-channels"),
            "Start-ScheduledTask -TaskPath '\\Quorrin\\' -TaskName 'Engine-channels'\n");
  EXPECT_EQ(keeper_count_script(),
            "\"count=$((Get-ScheduledTask -TaskPath '\\Quorrin\\' -ErrorAction SilentlyContinue | "
            "Measure-Object).Count)\"\n");

  // Names: dev builds per port base, release builds share one task.
  c.dev_build = true;
  EXPECT_EQ(keeper_task_name(c), "Engine-dev-5000");
  c.dev_build = false;
  c.port_base = 6000;
  EXPECT_EQ(keeper_task_name(c), "Engine-channels");
}

TEST(KeeperReaders, FieldsStatesAndCounts) {
  EXPECT_EQ(scheduled_task_field_parse("  present=1 \r\nx=2", "present"), "1");
  EXPECT_EQ(scheduled_task_field_parse("presently=1\n", "present"), std::nullopt);
  EXPECT_EQ(scheduled_task_field_parse("action_args=\n", "action_args"), "");
  EXPECT_FALSE(keeper_query_parse("present=0\n"));
  EXPECT_FALSE(keeper_query_parse(""));
  auto info = keeper_query_parse(
      "present=1\naction_exe=conhost.exe\naction_args=--headless wsl.exe -d Q\ntrigger=MSFT_TaskLogonTrigger\n"
      "logon=Interactive\nstate=Running\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->action_arguments, "--headless wsl.exe -d Q");
  EXPECT_TRUE(info->at_logon);
  EXPECT_TRUE(info->running);

  struct StateCase {
    std::string out;
    RunState state;
    uint32_t last;
  };
  for (const auto& c : std::vector<StateCase>{{"", RunState::undetermined, 0},
                                             {"state=Running\nlast=267009\n", RunState::running, 267009},
                                             {"state=Ready\nlast=-2147024891\n", RunState::notRunning, 0x80070005},
                                             {"state=Ready\nlast=+7\n", RunState::notRunning, 7},
                                             {"state=Ready\nlast=x\n", RunState::notRunning, 0},
                                             {"state=Ready\n", RunState::notRunning, 0}}) {
    SCOPED_TRACE(c.out);
    auto s = keeper_state_parse(c.out);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.last_result, c.last);
  }
  struct CountCase {
    std::string out;
    std::optional<uint64_t> want;
  };
  for (const auto& c : std::vector<CountCase>{{"count=0\n", 0},
                                             {" count= +12 \n", 12},
                                             {"count=-1\n", std::nullopt},
                                             {"count=5x\n", std::nullopt},
                                             {"count=18446744073709551616\n", std::nullopt},
                                             {"nothing\n", std::nullopt}}) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(keeper_count_parse(c.out), c.want);
  }
  EXPECT_EQ(keeper_register_log_line(true, "ok", 12, "actionChanged"),
            "keeper.task op=register mode=logon outcome=ok dur_ms=12 reason=actionChanged");
  EXPECT_EQ(keeper_op_log_line("start", false, "error", 3), "keeper.task op=start mode=startup outcome=error dur_ms=3");
  EXPECT_EQ(keeper_remove_error_debug("0x80070005 \"Access\" denied"), "Failed(\"0x80070005 \\\"Access\\\" denied\")");
}

TEST(PowershellRunner, ErrorsReadFromWhatWasPrinted) {
  struct Case {
    std::string out, err, code, message;
  };
  for (const auto& c : std::vector<Case>{
           {"error=0x800704c7\n", "", "0x800704C7", "-"},
           {"", "\n  Register failed: (Exception from HRESULT: 0X80070005)  \nmore", "0x80070005",
            "Register failed: (Exception from HRESULT: 0X80070005)"},
           {"0x8007000500 0x1234", "", "0x80004005", "-"},
           {"ok 0xABCDEF12", "", "0xABCDEF12", "-"}}) {
    SCOPED_TRACE(c.out + c.err);
    auto e = keeper_error_from_output(c.out, c.err);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
  for (std::string_view yes : {"0x800704C7", " 0x800704c7 ", "1223"}) EXPECT_TRUE(elevation_declined_code(yes)) << yes;
  for (std::string_view no : {"0x80004005", "12230", ""}) EXPECT_FALSE(elevation_declined_code(no)) << no;
}

// ---- Against the stand-ins

constexpr const char* kStandinPath = STANDINS_DIR "/powershell:" STANDINS_DIR ":/usr/bin:/bin";

struct KeeperFixture : testing::Test {
  test_support::TempDir tmp{"quorrin-keeper"};
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  fs::path root() const { return tmp / "ps"; }
  fs::path hold() const { return tmp / "engine dir" / "keeper-hold.sh"; }

  void SetUp() override {
    ::setenv("PATH", kStandinPath, 1);
    ::setenv("QUORRIN_POWERSHELL_STANDIN_ROOT", root().c_str(), 1);
    ::setenv("QUORRIN_WSL_STANDIN_ROOT", (tmp / "wsl").c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    fs::create_directories(tmp / "wsl" / "Quorrin");
    fs::create_directories(hold().parent_path());
    fs::create_directories(root());
    // The hold script stays up as the engine's would.
    std::ofstream(hold()) << "exec sleep 60\n";
    records().stopped.store(false);
  }
  void TearDown() override {
    for (auto end = std::chrono::steady_clock::now() + 60s; keeper_retry_running(records()) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    // Ends whatever instance the task still runs.
    ::setenv("PATH", kStandinPath, 1);
    (void)keeper_task_unregister("Engine-channels");
    ::setenv("PATH", old_path.c_str(), 1);
    if (old_tmp.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_tmp.c_str(), 1);
    for (auto n : {"QUORRIN_POWERSHELL_STANDIN_ROOT", "QUORRIN_WSL_STANDIN_ROOT", "QUORRIN_TEST_POWERSHELL_TIMEOUT_MS"})
      ::unsetenv(n);
    records().stopped.store(false);
    // The room outlives the test: the keeper outcome it recorded goes.
    std::lock_guard g(room().deploy->keeper_mu);
    room().deploy->keeper = {};
  }
  // A start's context beside a PowerShell that hangs: its read times out
  // after `query`; the elevated register would hang too, before the engine
  // could start; the later ensure waits for the test (`released`), which
  // first lets PowerShell answer.
  KeeperContext hung_ctx(std::chrono::milliseconds query, std::shared_future<void> released) const {
    KeeperContext c = ctx_for("Quorrin", hold().string());
    c.timings.query.timeout = query;
    c.timings.elevated.timeout = 20s;
    c.timings.retry_after = 1h;
    c.pause = [released](std::chrono::milliseconds d) {
      if (d == 1h) released.wait();
      else std::this_thread::sleep_for(20ms);
    };
    return c;
  }
  std::string scripts() const {
    std::ifstream f(root() / "scripts.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::map<std::string, std::string> task_file(const std::string& name = "Engine-channels") const {
    std::map<std::string, std::string> t;
    std::ifstream f(root() / "tasks" / "Quorrin" / name);
    std::string line;
    while (std::getline(f, line))
      if (auto eq = line.find('='); eq != std::string::npos) t[line.substr(0, eq)] = line.substr(eq + 1);
    return t;
  }
};

TEST_F(KeeperFixture, EnsureRegistersStartsAndRefreshesTheTask) {
  KeeperContext c = ctx_for("Quorrin", hold().string());
  test_support::LogCapture logs;
  auto first = keeper_task_ensure(c);
  ASSERT_EQ(first.kind, KeeperEnsureOutcome::Kind::registered) << first.reason << "\n" << scripts();
  EXPECT_EQ(c.trigger(), TriggerFlavour::startup);
  // Registered elevated, in the startup flavour, and running its action.
  EXPECT_NE(scripts().find("--- run elevated=1\ntry {\n$ErrorActionPreference = 'Stop'"), std::string::npos);
  auto t = task_file();
  EXPECT_EQ(t["level"], "Highest");
  EXPECT_EQ(t["args"], keeper_task_definition(c, false).arguments);
  auto info = keeper_task_describe(records(), "Engine-channels");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->running);
  EXPECT_FALSE(info->at_logon);
  EXPECT_EQ(logs.matching("keeper.task op=register mode=startup outcome=ok").size(), 1u);
  EXPECT_EQ(logs.matching("keeper.task op=start mode=startup outcome=ok").size(), 1u);

  // The same action: only started.
  EXPECT_EQ(keeper_task_ensure(ctx_for("Quorrin", hold().string())).kind, KeeperEnsureOutcome::Kind::started);
  // Another hold script: registered again in its flavour, reason said.
  fs::create_directories(tmp / "other");
  std::ofstream(tmp / "other" / "keeper-hold.sh") << "exec sleep 60\n";
  KeeperContext moved = ctx_for("Quorrin", (tmp / "other" / "keeper-hold.sh").string());
  EXPECT_EQ(keeper_task_ensure(moved).kind, KeeperEnsureOutcome::Kind::registered);
  EXPECT_EQ(logs.matching("outcome=ok dur_ms=").size() >= 1u, true);
  EXPECT_EQ(logs.matching("reason=actionChanged").size(), 1u) << testing::PrintToString(logs.lines());
  EXPECT_EQ(task_file()["args"], keeper_task_definition(moved, false).arguments);

  // While the task is rewritten, every reader sees one whole action.
  {
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    std::thread reader([&] {
      while (!done.load())
        if (auto i = keeper_task_describe(records(), "Engine-channels")) seen.push_back(i->action_arguments);
    });
    for (int i = 0; i < 4; ++i)
      (void)keeper_task_ensure(i % 2 ? moved : ctx_for("Quorrin", hold().string()));
    done = true;
    reader.join();
    const std::string a = keeper_task_definition(c, false).arguments, b = keeper_task_definition(moved, false).arguments;
    for (const auto& s : seen) EXPECT_TRUE(s == a || s == b) << s;
  }

  // The stop command removes it, folder and all, and keeps the keeper off.
  ASSERT_TRUE(engine_keeper_remove_task(room()));
  EXPECT_TRUE(records().stopped.load());
  EXPECT_FALSE(fs::exists(root() / "tasks" / "Quorrin"));
  EXPECT_FALSE(keeper_task_exists(room().keeper));
  auto outcome = deploy::engine_keeper_outcome_get(*room().deploy, deploy::flavor_of("nightly", 5000));
  EXPECT_EQ(outcome.mode, deploy::KeeperMode::app);
  EXPECT_EQ(outcome.fallback_reason, "keeperOff");
  // A start that was on its way when the user stopped the keeper finds it
  // off, and registers nothing again.
  const std::string before = scripts();
  auto late = keeper_task_ensure(ctx_for("Quorrin", hold().string()));
  EXPECT_EQ(late.fallback_kind, "keeperOff");
  EXPECT_EQ(scripts(), before);
  EXPECT_FALSE(keeper_task_exists(room().keeper));
}

// The elevated run's script and result lie in a folder of this user's own
// inside the shared temporary folder, under names of that run alone (two
// runs at once, of one app or two, share no file), and are gone once it has
// run; a folder there that is a link, open to others or another user's is
// refused, and nothing is run.
TEST_F(KeeperFixture, TheElevatedRunsFilesLieInAFolderOnlyThisUserEnters) {
  const fs::path own = tmp / ("quorrin-" + std::to_string(::getuid()));
  KeeperContext c = ctx_for("Quorrin", hold().string());
  ASSERT_EQ(keeper_task_ensure(c).kind, KeeperEnsureOutcome::Kind::registered) << scripts();
  // Two at once, as two apps of one user would.
  std::expected<void, KeeperError> r1, r2;
  {
    std::jthread a([&] { r1 = keeper_task_elevated_register(true, "'one'\n", "register", powershell_limits_elevated()); });
    std::jthread b([&] { r2 = keeper_task_elevated_register(true, "'two'\n", "register", powershell_limits_elevated()); });
  }
  EXPECT_TRUE(r1 && r2) << scripts();
  std::set<std::string> inners;
  const std::string head = "$inner = '" + own.string() + "\\qr-keeper-register-";
  for (auto line : text::lines(scripts()))
    if (line.starts_with("$inner = ")) {
      EXPECT_TRUE(line.starts_with(head)) << line;
      inners.insert(std::string(line));
    }
  EXPECT_EQ(inners.size(), 3u) << scripts();
  EXPECT_TRUE(fs::is_empty(own)) << "a run's files were left behind";
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_EQ(powershell_temp_dir().value_or(""), own.string());
  // Each refusal says what the folder is.
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string says;
  } const cases[] = {
      {"open to others", [&] { fs::create_directory(own); fs::permissions(own, fs::perms(0777)); }, " is open to others (mode 0777)"},
      {"a link to a folder of ours", [&] { fs::create_directory(tmp / "elsewhere"); fs::permissions(tmp / "elsewhere", fs::perms(0700)); fs::create_directory_symlink(tmp / "elsewhere", own); }, " is a symbolic link"},
      {"a file", [&] { std::ofstream(own) << "x"; }, " is not a folder"},
      {"another user's", [&] { fs::create_directory(own); fs::permissions(own, fs::perms(0700)); ASSERT_EQ(::chown(own.c_str(), test_support::kNobodyId, test_support::kNobodyId), 0); }, " belongs to another user (uid " + std::to_string(test_support::kNobodyId) + ")"},
  };
  for (const auto& k : cases) {
    if (std::string_view(k.name) == "another user's" && ::getuid() != 0) continue;  // only root can give a folder away
    fs::remove_all(own);
    k.plant();
    auto r = powershell_temp_dir();
    EXPECT_FALSE(r) << k.name;
    auto e = keeper_task_elevated_register(true, "'planted'\n", "register", powershell_limits_elevated());
    ASSERT_FALSE(e) << k.name;
    EXPECT_NE(e.error().message.find(own.string() + k.says), std::string::npos) << k.name << ": " << e.error().message;
    EXPECT_EQ(e.error().code, "0x80004005") << k.name;
  }
  fs::remove_all(own);
}

TEST_F(KeeperFixture, DeclinedElevationRegistersTheLogonFlavourWhichThenMatches) {
  std::ofstream(root() / "decline") << "";
  KeeperContext c = ctx_for("Quorrin", hold().string());
  test_support::LogCapture logs;
  ASSERT_EQ(keeper_task_ensure(c).kind, KeeperEnsureOutcome::Kind::registered) << scripts();
  EXPECT_TRUE(logs.has("[vuvudazid] INFO keeper.task mode=logon reason=elevationDeclined"));
  EXPECT_EQ(c.trigger(), TriggerFlavour::logon);
  auto t = task_file();
  EXPECT_EQ(t["exe"], "conhost.exe");
  EXPECT_EQ(t["logon"], "Interactive");
  // Compared against the logon definition: started, not registered again.
  EXPECT_EQ(keeper_task_ensure(ctx_for("Quorrin", hold().string())).kind, KeeperEnsureOutcome::Kind::started);
  EXPECT_TRUE(keeper_task_describe(records(), "Engine-channels")->running);
}

TEST_F(KeeperFixture, FailuresFallBackOrAreReported) {
  KeeperContext c = ctx_for("Quorrin", hold().string());
  {
    // A removal in progress: nothing runs PowerShell.
    RemovalCount removing(*room().removals);
    auto o = keeper_task_ensure(c);
    EXPECT_EQ(o.fallback_kind, "distroGone");
    EXPECT_EQ(o.reason, "distroRemoving");
    EXPECT_EQ(scripts(), "");
  }
  {
    // Elevation not allowed: refused without a prompt, and not taken for a
    // declined one.
    KeeperContext refused = c;
    refused.allow_elevation = false;
    test_support::LogCapture logs;
    auto o = keeper_task_ensure(refused);
    EXPECT_EQ(o.fallback_kind, "keeperFailed");
    EXPECT_EQ(o.reason, "0x80070005 elevation refused (task-logon)");
    EXPECT_TRUE(logs.has("[vuvudazid] WARN keeper.task op=register outcome=refused reason=taskLogon"));
    EXPECT_TRUE(logs.has("[vuvudazid] WARN keeper.task op=register outcome=error code=0x80070005"));
    EXPECT_FALSE(logs.has("elevationDeclined"));
    EXPECT_EQ(scripts().find("Register-ScheduledTask"), std::string::npos) << scripts();
  }
  // The registration throws: the failure text of code and message.
  std::ofstream(root() / "register-hresult") << "0x8007052E\n";
  auto o = keeper_task_ensure(c);
  EXPECT_EQ(o.kind, KeeperEnsureOutcome::Kind::fallback);
  EXPECT_EQ(o.fallback_kind, "keeperFailed");
  EXPECT_TRUE(o.reason.starts_with("0x8007052E")) << o.reason;
  fs::remove(root() / "register-hresult");
  // The elevated runs' folder squatted by a link: refused; the failure
  // names why, the log line only the code.
  {
    const fs::path own = tmp / ("quorrin-" + std::to_string(::getuid()));
    fs::remove_all(own);
    fs::create_directory(tmp / "squat");
    fs::create_directory_symlink(tmp / "squat", own);
    test_support::LogCapture logs;
    auto sq = keeper_task_ensure(c);
    EXPECT_EQ(sq.fallback_kind, "keeperFailed");
    EXPECT_EQ(sq.reason, "0x80004005 " + own.string() + " is a symbolic link, not a folder of this user's own");
    auto errs = logs.matching("keeper.task op=register outcome=error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(errs[0].ends_with("WARN keeper.task op=register outcome=error code=0x80004005")) << errs[0];
    EXPECT_TRUE(fs::is_empty(tmp / "squat"));
    fs::remove(own);
  }
  // Removing an absent task: the plain run fails, the elevated one ends
  // without its result, and the stop command says so and stays on.
  auto r = engine_keeper_remove_task(room());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keeperRemoveFailed: Failed(\"0x80004005 -\")");
  EXPECT_FALSE(records().stopped.load());
  // No stand-in at all on PATH: the start failure's kind.
  ::setenv("PATH", "/nonexistent", 1);
  auto gone = keeper_task_ensure(c);
  EXPECT_EQ(gone.fallback_kind, "keeperFailed");
  EXPECT_EQ(gone.reason, "0x80004005 powershell did not run: entity not found");
}

TEST_F(KeeperFixture, AfterAHungQueryTheEnsureFallsBackAtOnceAndRegistersTheTaskLater) {
  std::ofstream(root() / "hang") << "";
  std::promise<void> release;
  KeeperContext c = hung_ctx(300ms, release.get_future().share());
  test_support::LogCapture logs;
  const auto t0 = std::chrono::steady_clock::now();
  auto o = keeper_task_ensure(c);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(o.kind, KeeperEnsureOutcome::Kind::fallback);
  EXPECT_EQ(o.fallback_kind, "keeperFailed");
  EXPECT_TRUE(o.reason.starts_with(std::string(kHresultTimeout))) << o.reason;
  EXPECT_TRUE(logs.has("keeper.task op=query outcome=timeout retry=later"));
  EXPECT_FALSE(fs::exists(root() / "tasks" / "Quorrin" / "Engine-channels"));

  fs::remove(root() / "hang");
  release.set_value();
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !logs.has("keeper.task op=register mode=startup outcome=ok") && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(logs.matching("keeper.task op=register mode=startup outcome=ok").size(), 1u) << scripts();
  EXPECT_EQ(task_file()["args"], keeper_task_definition(c, false).arguments);
}

TEST_F(KeeperFixture, AHungPowershellHoldsTwoStartsAndTheSweepToOneReadAndOneTimeOut) {
  std::ofstream(root() / "hang") << "";
  std::promise<void> release;
  KeeperContext c = hung_ctx(5s, release.get_future().share());
  // Each read of the task is one PowerShell run of the query script, logged
  // by the stand-in before it hangs.
  auto reads = [&] {
    const std::string s = scripts();
    size_t n = 0;
    for (size_t at = s.find("'present=0'"); at != std::string::npos; at = s.find("'present=0'", at + 1)) ++n;
    return n;
  };
  test_support::LogCapture logs;
  // The start-up sweep reads the task first, and that read hangs.
  std::thread sweep([c] { keeper_stale_sweep(c); });
  for (auto end = std::chrono::steady_clock::now() + 20s; reads() == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(reads(), 1u) << scripts();
  // Two engine starts ask while it hangs: both take its answer, and fall back.
  auto second = std::async(std::launch::async, [c] { return keeper_task_ensure(c); });
  auto first = keeper_task_ensure(c);
  auto other = second.get();
  sweep.join();
  for (const auto& o : {first, other}) {
    EXPECT_EQ(o.fallback_kind, "keeperFailed");
    EXPECT_TRUE(o.reason.starts_with(std::string(kHresultTimeout))) << o.reason;
  }
  EXPECT_EQ(reads(), 1u) << scripts();
  EXPECT_FALSE(fs::exists(root() / "tasks" / "Quorrin" / "Engine-channels"));

  // The later ensure, once PowerShell answers again, registers the task.
  fs::remove(root() / "hang");
  release.set_value();
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !logs.has("keeper.task op=register mode=startup outcome=ok") && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(logs.matching("keeper.task op=register mode=startup outcome=ok").size(), 1u) << scripts();
}

TEST_F(KeeperFixture, TheSweepRemovesOnlyATaskWhoseDistributionIsGone) {
  // A task naming a distribution WSL lists stays.
  KeeperContext c = ctx_for("Quorrin", hold().string());
  ASSERT_EQ(keeper_task_ensure(c).kind, KeeperEnsureOutcome::Kind::registered);
  test_support::LogCapture logs;
  keeper_stale_sweep(engine_keeper_settings(room().keeper));
  EXPECT_TRUE(keeper_task_exists(room().keeper));
  // One naming a distribution that is gone, with a blank in its hold path,
  // goes with its folder; two requests close together start one sweep.
  fs::remove_all(tmp / "wsl" / "Quorrin");
  fs::create_directories(tmp / "wsl" / "Other");
  keeper_sweep_spawn(room().keeper);
  keeper_sweep_spawn(room().keeper);
  for (int i = 0; i < 200 && !logs.has("keeper.task op=remove mode=startup outcome=ok reason=distroAbsent"); ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(keeper_task_exists(room().keeper));
  EXPECT_FALSE(fs::exists(root() / "tasks" / "Quorrin"));
  EXPECT_EQ(logs.matching("keeper.task op=remove mode=startup outcome=ok reason=distroAbsent").size(), 1u)
      << testing::PrintToString(logs.lines());
}

TEST_F(KeeperFixture, AStoppedTaskWhosePidWasReusedLeavesThatProcessAlone) {
  KeeperContext c = ctx_for("Quorrin", hold().string());
  ASSERT_EQ(keeper_task_ensure(c).kind, KeeperEnsureOutcome::Kind::registered) << scripts();
  auto t = task_file();
  const pid_t instance = static_cast<pid_t>(std::atoi(t["pid"].c_str()));
  ASSERT_GT(instance, 1);
  ASSERT_FALSE(t["start"].empty());
  ::kill(-instance, SIGKILL);
  // Another program leads its own group under the pid the task file still
  // names, as after the pid was reused (which takes longer than the clock
  // tick start times are counted in).
  std::this_thread::sleep_for(50ms);
  pid_t other = ::fork();
  if (other == 0) {
    ::setsid();
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(other, 0);
  {
    std::ifstream in(root() / "tasks" / "Quorrin" / "Engine-channels");
    std::stringstream body;
    body << in.rdbuf();
    std::string text = body.str();
    auto at = text.find("pid=" + t["pid"] + "\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 4 + t["pid"].size(), "pid=" + std::to_string(other));
    std::ofstream(root() / "tasks" / "Quorrin" / "Engine-channels", std::ios::trunc) << text;
  }
  auto info = keeper_task_describe(records(), "Engine-channels");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->running);
  EXPECT_TRUE(keeper_task_stop("Engine-channels"));
  // A fatal signal fixes the exit status when it is sent, so one sent by the
  // stop would still show after this later SIGKILL, however slowly it lands.
  ::kill(other, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL) << "the other program was signalled";
}

}  // namespace
}  // namespace quorrin::agents::keeper
