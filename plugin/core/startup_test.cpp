#include "plugin/core/startup.h"

#include <gtest/gtest.h>

#include "plugin/vuvudazid/save.h"
#include "plugin/vuvudazid/test_support.h"

namespace quorrin::agents {
namespace {

namespace vz = quorrin::vuvudazid;
using vz::testing::any_line;

struct Startup : testing::Test {
  vz::testing::TestApp app;
  AppState st;
  std::vector<std::string> started;
  ThreadSeam seam{[this](const std::string& name, std::function<void()> body) {
    started.push_back(name);
    body();  // run in place: the test sees its log line
    return true;
  }};
  vz::testing::LogCapture logs;
  void SetUp() override {
    st.vuvudazid = app.state;
    st.notifier = app.notifier;
    st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                       app.dir.path() / "home");
    ASSERT_TRUE(vz::vuvudazid_save(app.location(), vz::testing::doc_with("p1")));
  }
};

TEST_F(Startup, LoadsTheDocumentAndStartsEveryThreadThroughTheSeam) {
  plugin_startup_first(st, seam);
  {
    std::lock_guard lk(app.state->document.mutex);
    ASSERT_EQ(app.state->document.doc.projects.size(), 1u);
  }
  EXPECT_EQ(started, (std::vector<std::string>{"", "vuvudazid-thread-audit"}));
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "[vuvudazid] INFO startup.thread name=base-refresh outcome=notAvailable"));
  EXPECT_TRUE(any_line(lines, "[vuvudazid] INFO startup.thread name=vuvudazid-thread-audit outcome=notAvailable"));
}

TEST_F(Startup, PoisonedDocumentMutexWarnsAtEachStepAndTheLaterStepsStillRun) {
  app.state->document.poisoned = true;
  plugin_startup_first(st, seam);
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "[vuvudazid] WARN vuvudazid mutex poisoned at startup"));
  EXPECT_TRUE(any_line(lines, "[vuvudazid] WARN startup base refresh skipped: vuvudazid mutex poisoned"));
  EXPECT_TRUE(any_line(lines, "[vuvudazid] WARN startup thread audit skipped: vuvudazid mutex poisoned"));
  EXPECT_TRUE(started.empty());
  std::lock_guard lk(app.state->document.mutex);
  EXPECT_TRUE(app.state->document.doc.projects.empty());  // the cached document was not replaced
}

TEST_F(Startup, AThreadThatCannotStartIsReported) {
  seam.spawn = [](const std::string&, std::function<void()>) { return false; };
  plugin_startup_first(st, seam);
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN audit.threads_failed err=threadSpawnFailed"));
}

TEST_F(Startup, SecondPhaseStartsEveryThreadInOrderAndHonoursThePoisonedMutex) {
  plugin_startup_second(st, seam, " +60 ", "/home/u");
  EXPECT_EQ(started.size(), 16u);
  auto lines = logs.take();
  for (auto task : {"tailnet_refresh_task", "reap_sweep_extra_task", "thread_requests_watch_task", "provider_install muse",
                    "engine_link_spawn_connection", "attachments_sweep_task"})
    EXPECT_TRUE(any_line(lines, std::string("startup.thread name=") + task + " outcome=notAvailable")) << task;
  app.state->document.poisoned = true;
  started.clear();
  plugin_startup_second(st, seam, "0", "/home/u");
  EXPECT_EQ(started.size(), 14u);  // no extra loop, no provider check
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN provider.startup_check_skipped provider=muse reason=mutex"));
}

TEST(ReapSweepSecs, Parse) {
  EXPECT_EQ(reap_sweep_secs_parse("60"), 60u);
  EXPECT_EQ(reap_sweep_secs_parse(" +7\n"), 7u);
  EXPECT_EQ(reap_sweep_secs_parse("18446744073709551615"), UINT64_MAX);
  for (auto bad : {"0", "", "+", "-5", "1.5", "18446744073709551616", "6 0"}) EXPECT_FALSE(reap_sweep_secs_parse(bad)) << bad;
}

}  // namespace
}  // namespace quorrin::agents
