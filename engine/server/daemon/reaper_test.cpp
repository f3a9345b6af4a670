/*
 * Tests the abandonment decision and the parsing of its grace period by calling the two functions
 * directly, with no engine running. The first test runs a table of changes to one base check, and
 * the second sets the environment variable and reads the captured log.
 */
#include "engine/server/daemon/reaper.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/log_capture.h"

namespace quorrin::server {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

TEST(Reaper, AbandonReasonOnlyForIdleDevEnginesOrAGoneExecutable) {
  // Unchanged, this base is one second past the grace and yields "abandoned", so each case that
  // expects nothing shows that its own change prevents it.
  AbandonCheck base;
  base.grace = 1800s;
  base.idle = 1801s;
  base.flavor = "dev";
  struct Case {
    const char* name;
    void (*change)(AbandonCheck&);
    std::optional<std::string_view> want;
  } cases[] = {
      {"idle dev engine", [](AbandonCheck&) {}, "abandoned"},
      {"devpeer", [](AbandonCheck& c) { c.flavor = "devpeer"; }, "abandoned"},
      {"a client is connected", [](AbandonCheck& c) { c.open_connections = 1; }, std::nullopt},
      {"an agent is busy", [](AbandonCheck& c) { c.any_busy = true; }, std::nullopt},
      {"idle shorter than the grace", [](AbandonCheck& c) { c.idle = 1799s; }, std::nullopt},
      {"no idle time", [](AbandonCheck& c) { c.idle.reset(); }, std::nullopt},
      {"host role", [](AbandonCheck& c) { c.role = "host"; }, std::nullopt},
      {"nightly flavor", [](AbandonCheck& c) { c.flavor = "nightly"; }, std::nullopt},
      {"no flavor", [](AbandonCheck& c) { c.flavor.reset(); }, std::nullopt},
      {"executable gone, any flavor and role",
       [](AbandonCheck& c) {
         // The flavor and the role would each rule out "abandoned", which proves that the missing
         // executable is judged before them.
         c.executable_present = false;
         c.flavor = "nightly";
         c.role = "host";
       },
       "binaryGone"},
      {"executable gone but connected",
       [](AbandonCheck& c) {
         c.executable_present = false;
         c.open_connections = 2;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    AbandonCheck check = base;
    c.change(check);
    EXPECT_EQ(reaper_abandon_reason(check), c.want) << c.name;
  }
}

TEST(Reaper, AbandonGraceFromTheEnvironment) {
  LogCapture logs;
  ::unsetenv("QUORRIN_TILLERD_ABANDON_SECS");
  EXPECT_EQ(reaper_abandon_grace(), 1800u);
  EXPECT_FALSE(logs.has("abandon_grace_malformed"));
  // Surrounding spaces and a leading plus sign are accepted.
  for (const char* good : {" 120 ", "+120"}) {
    ::setenv("QUORRIN_TILLERD_ABANDON_SECS", good, 1);
    EXPECT_EQ(reaper_abandon_grace(), 120u) << good;
  }
  // "0" is a number below the minimum, while the others are not unsigned decimals; both kinds fall
  // back to the default.
  for (const char* bad : {"0", "abc", "-5", "12s"}) {
    // Without this, the warning of an earlier value would satisfy the check for a later one.
    logs.clear();
    ::setenv("QUORRIN_TILLERD_ABANDON_SECS", bad, 1);
    EXPECT_EQ(reaper_abandon_grace(), 1800u) << bad;
    EXPECT_TRUE(logs.has("WARN tillerd.abandon_grace_malformed knob=QUORRIN_TILLERD_ABANDON_SECS using_default_s=1800"))
        << bad;
  }
  ::unsetenv("QUORRIN_TILLERD_ABANDON_SECS");
}

}  // namespace
}  // namespace quorrin::server
