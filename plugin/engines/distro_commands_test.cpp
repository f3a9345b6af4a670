#include "plugin/engines/distro_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/engines/engine_keeper.h"
#include "plugin/engines/engines_state.h"
#include "plugin/kernel/app_state.h"
#include "plugin/command_run/command_runs.h"

namespace quorrin::agents {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using platform::shell::IpcAnswer;
using platform::shell::Invocation;
using platform::shell::Responder;

// The real commands through the dispatcher, with the wsl.exe stand-in on
// PATH and its sandbox root in a temporary folder.
struct DistroFixture : testing::Test {
  test_support::TempDir tmp{"quorrin-distro"};
  AppState state;
  CommandRuns runs;
  std::vector<std::function<void()>> queued;
  Dispatcher d{Dispatcher::Hooks{
      [this] { return &state; },
      [this] { return &runs; },
      [this](std::function<void()> f) { queued.push_back(std::move(f)); },
      [this](std::function<void()> f) { queued.push_back(std::move(f)); },
  }};
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  void SetUp() override {
    distro_commands_install(d, {});
    ::setenv("QUORRIN_WSL_STANDIN_ROOT", (tmp / "wsl").c_str(), 1);
    ::setenv("LOCALAPPDATA", (tmp / "local").c_str(), 1);
    fs::create_directories(tmp / "wsl");
    with_wsl(true);
  }
  // An absent distribution starts the keeper's sweep on a thread of its own,
  // which runs programs: the environment changes only once it is done.
  void sweep_done() {
    auto& k = state.get<EnginesState>().keeper;
    for (int i = 0; i < 2400 && k && keeper::keeper_sweep_running(*k); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  void TearDown() override {
    sweep_done();
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("QUORRIN_WSL_STANDIN_ROOT");
    ::unsetenv("LOCALAPPDATA");
  }
  void with_wsl(bool on) {
    // Without the stand-in, and with a PATH of no wsl.exe or powershell.exe.
    std::string p = on ? std::string(STANDINS_DIR) + ":/usr/bin:/bin" : std::string("/usr/bin:/bin");
    ::setenv("PATH", p.c_str(), 1);
  }
  void make_distro(std::string_view marker) {
    fs::create_directories(tmp / "wsl" / "Quorrin" / "etc" / "quorrin");
    if (!marker.empty()) std::ofstream(tmp / "wsl" / "Quorrin" / "etc" / "quorrin" / "distro.json") << marker;
  }

  std::pair<bool, std::string> call(std::string name, bj::value body = bj::object{}) {
    auto answer = std::make_shared<std::optional<IpcAnswer>>();
    Invocation inv;
    inv.cmd = "plugin:agents|" + name;
    inv.args = std::move(body);
    inv.responder = Responder([answer](IpcAnswer a) { *answer = std::move(a); });
    EXPECT_TRUE(d.invoke(name, inv)) << name;
    while (!queued.empty()) {
      auto f = std::move(queued.front());
      queued.erase(queued.begin());
      f();
    }
    EXPECT_TRUE(answer->has_value()) << name;
    if (!*answer) return {false, ""};
    return {(*answer)->ok, (*answer)->body};
  }
};

constexpr std::string_view kMarker =
    R"({"schemaVersion":1,"provisionRevision":2,"generation":"2","createdAtMs":1766000000000,"image":"Ubuntu-24.04"})";

TEST_F(DistroFixture, StatusFollowsTheDistribution) {
  EXPECT_EQ(call("distro_status"), (std::pair{true, std::string(R"({"state":"absent","distro":"Quorrin"})")}));
  EXPECT_EQ(call("distro_presence"), (std::pair{true, std::string(R"("absent")")}));

  // Made by someone else: no marker, no creation record of ours.
  make_distro("");
  EXPECT_EQ(call("distro_status").second, R"({"state":"broken","distro":"Quorrin","reason":"foreignDistro"})");
  // A creation of ours that stopped in a step: that step is the reason.
  fs::create_directories(tmp / "local" / "quorrin" / "wsl");
  std::ofstream(tmp / "local" / "quorrin" / "wsl" / "Quorrin.creating") << "claudeInstall\n";
  sweep_done();
  EXPECT_EQ(call("distro_status").second, R"({"state":"broken","distro":"Quorrin","reason":"claudeInstall"})");
  // A marker that is not one (a key twice) counts as none.
  make_distro(R"({"schemaVersion":1,"schemaVersion":1,"provisionRevision":2,"generation":"2","createdAtMs":1,"image":"x"})");
  EXPECT_EQ(bj::parse(call("distro_status").second).at("state"), "broken");

  // The marker's fields as an array in their order read as the object; one
  // field short is none.
  make_distro(R"([1,2,"2",1766000000000,"Ubuntu-24.04"])");
  EXPECT_EQ(bj::parse(call("distro_status").second).at("state"), "ready");
  make_distro(R"([1,2,"2",1766000000000])");
  EXPECT_EQ(bj::parse(call("distro_status").second).at("state"), "broken");

  make_distro(kMarker);
  auto s = bj::parse(call("distro_status").second).as_object();
  EXPECT_EQ(s.at("state"), "ready");
  EXPECT_EQ(s.at("revision"), 2);
  EXPECT_EQ(s.at("generation"), "2");
  EXPECT_FALSE(s.at("user").as_string().empty());
  EXPECT_EQ(call("distro_presence").second, R"("present")");

  // Deleted outside the app: absent again.
  fs::remove_all(tmp / "wsl" / "Quorrin");
  EXPECT_EQ(call("distro_presence").second, R"("absent")");

  // WSL waiting for the restart that turning it on asked for.
  std::ofstream(tmp / "wsl" / ".restart-pending") << "";
  EXPECT_EQ(call("distro_status").second, R"({"state":"wslNeedsReboot","distro":"Quorrin"})");

  // No WSL at all: missing, and presence cannot tell.
  with_wsl(false);
  EXPECT_EQ(call("distro_status").second, R"({"state":"wslMissing","distro":"Quorrin"})");
  EXPECT_EQ(call("distro_presence").second, R"("unknown")");
}

TEST_F(DistroFixture, TurningWslOn) {
  // WSL is there: nothing to do.
  EXPECT_EQ(call("wsl_enable_begin"), (std::pair{true, std::string(R"({"rebootRequired":false})")}));
  // Waiting for its restart: say so, start nothing.
  std::ofstream(tmp / "wsl" / ".restart-pending") << "";
  EXPECT_EQ(call("wsl_enable_begin").second, R"({"rebootRequired":true,"stepText":"Restart Windows to continue"})");
  // Missing: the enabling script needs PowerShell, which this machine lacks.
  with_wsl(false);
  auto r = call("wsl_enable_begin");
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, R"("powershell did not run: entity not found")");
  // The restart and the resume entry need it too, and say why.
  EXPECT_EQ(call("firstrun_restart_now"), (std::pair{false, std::string(R"("powershell did not run: entity not found")")}));
  EXPECT_EQ(call("firstrun_arm_runonce"), (std::pair{false, std::string(R"("powershell did not run: entity not found")")}));
}

TEST_F(DistroFixture, AHungListingIsUnknownInAboutThreeSeconds) {
  make_distro(R"({"schemaVersion":1,"provisionRevision":2,"generation":"2","createdAtMs":1,"image":"Ubuntu-24.04"})");
  EXPECT_EQ(call("distro_presence").second, "\"present\"");
  std::ofstream(tmp / "wsl" / ".hang") << "";
  test_support::LogCapture logs;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("distro_presence").second, "\"unknown\"");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
  EXPECT_TRUE(logs.has("WARN distro.presence probe=list outcome=timeout timeout_ms=3000 killed=1"));
}

TEST(WslEnableReason, Table) {
  struct Case {
    std::string_view out, err, want;
  } cases[] = {
      {"error=0x800704C7", "", "elevationDeclined"},
      {"", "The operation was canceled by the user.", "elevationDeclined"},
      {"error=0x80070659", "", "wslBlockedByPolicy"},
      {"", "blocked by group Policy", "wslBlockedByPolicy"},
      {"error=0x80070643", "", "wslEnableFailed"},
      {"", "", "wslEnableFailed"},
  };
  for (const auto& c : cases) EXPECT_EQ(wsl_enable_reason(c.out, c.err), c.want) << c.out << c.err;
}

TEST_F(DistroFixture, FirstRunLogLines) {
  test_support::LogCapture cap;
  struct Case {
    const char* body;
    const char* line;  // nullptr: nothing logged
  } cases[] = {
      {R"({"kind":"step","step":"wsl enable","outcome":"ok","durMs":1532})", "INFO firstrun.step step=wsl-enable outcome=ok dur_ms=1532"},
      {R"({"kind":"step"})", "INFO firstrun.step step= outcome= dur_ms=0"},
      {R"({"kind":"step","step":"\u00e9","outcome":"failed:wslMissing","durMs":null})", "INFO firstrun.step step=- outcome=failed:wslMissing dur_ms=0"},
      {R"({"kind":"resumed","step":"distro.create"})", "INFO firstrun.resumed step=distro-create"},
      {R"({"kind":"reboot","step":"wsl"})", "INFO firstrun.reboot_requested"},
      {R"({"kind":"Step","step":"wsl"})", nullptr},
  };
  for (const auto& c : cases) {
    cap.clear();
    EXPECT_EQ(call("firstrun_log", bj::parse(c.body)), (std::pair{true, std::string("null")})) << c.body;
    auto lines = cap.matching("firstrun.");
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << c.body;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.body;
    EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
  }
  // Refused by the argument reader, and nothing logged.
  for (const char* body : {R"({"kind":"step","durMs":-5})", R"({"kind":"step","durMs":1.5})", R"({"step":"x"})"}) {
    cap.clear();
    EXPECT_FALSE(call("firstrun_log", bj::parse(body)).first) << body;
    EXPECT_TRUE(cap.matching("firstrun.").empty()) << body;
  }
}

TEST(DistroOutput, Utf16AndLists) {
  const std::string utf16("Q\0u\0o\0r\0r\0i\0n\0\r\0\n\0U\0b\0u\0n\0t\0u\0\n\0", 30);
  EXPECT_EQ(distro_list_parse(distro_wsl_output(utf16)), (std::vector<std::string>{"Quorrin", "Ubuntu"}));
  EXPECT_EQ(distro_wsl_output("plain\xff"), "plain\xEF\xBF\xBD");
  EXPECT_EQ(firstrun_sanitize("a b=c\xE2\x82\xAC:_-"), "a-b-c-:_-");
}

}  // namespace
}  // namespace quorrin::agents

