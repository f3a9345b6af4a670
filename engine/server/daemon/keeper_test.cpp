/*
 * Exercises the keeper's label rules, self-removal and exit step, and the parsing of the spawn
 * limits. Time is passed in as plain numbers, so a day goes by without waiting, and launchers,
 * plists and launchctl are files in a temporary directory. Each state comes from a fixture whose
 * io_context moves only when a test runs it, so a retirement that has begun makes no progress
 * there until then. Results are read from return values, files on disk and captured log lines.
 */
#include "engine/server/daemon/keeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "engine/fleet/launchers.h"
#include "engine/server/daemon/limits.h"
#include "engine/server/daemon/state.h"

namespace quorrin::server {
namespace {

constexpr uint64_t kDay = 86'400'000;

// An engine state with its own io_context and a one-thread pool. The state is declared last, so it
// is destroyed before the two it was given pointers to, and the destructor joins the pool before
// any member goes.
struct StateFixture {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  ServerHandle state;
  explicit StateFixture(std::optional<std::string> launcher = std::nullopt) {
    ServerInputs in;
    in.io = &io;
    in.pool = &pool;
    in.token = "t";
    in.launcher = std::move(launcher);
    state = engine_state_new(std::move(in));
  }
  ~StateFixture() { pool.join(); }
};

// The launchctl path keeps its default here, so a test that gets as far as the removal must put a
// fake in its place.
KeeperEntry entry_for(const stdfs::path& dir) {
  KeeperEntry e;
  e.label = "com.quorrin.engine.box-1.a";
  e.plist = dir / "keeper.plist";
  e.domain = "gui/501";
  e.engine_dir = dir;
  return e;
}

TEST(Keeper, LabelForm) {
  for (std::string ok : {"com.quorrin.engine.box-1.a", "com.quorrin.engine.X.b"}) EXPECT_TRUE(keeper_label_valid(ok)) << ok;
  // In turn: a dot inside the id, an empty id, a slot other than a or b, a two-letter slot, an
  // underscore in the id, and a foreign prefix.
  for (std::string bad : {"com.quorrin.engine.box.1.a", "com.quorrin.engine..a", "com.quorrin.engine.box.c",
                          "com.quorrin.engine.box.ab", "com.quorrin.engine.box_1.a", "org.quorrin.engine.box.a"}) {
    EXPECT_FALSE(keeper_label_valid(bad)) << bad;
  }
  // Covers both spellings of an option, the value as the next argument and the value after an
  // equals sign.
  std::vector<std::string> args{"--keeper-label", "com.quorrin.engine.box-1.a", "--keeper-plist=/p.plist"};
  auto e = keeper_entry_from_args(args, stdfs::path("/e"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->domain, "gui/" + std::to_string(::getuid()));
  EXPECT_EQ(e->launchctl, stdfs::path("/bin/launchctl"));
  EXPECT_FALSE(keeper_entry_from_args(args, std::nullopt));
  EXPECT_FALSE(keeper_entry_from_args(std::vector<std::string>{"--keeper-label", "com.quorrin.engine.box-1.a"},
                                      stdfs::path("/e")));
}

TEST(Keeper, SelfRemovalAfterADayWithoutLauncher) {
  test_support::TempDir t;
  // The path is never created, so the only candidate is missing from the first check on.
  StateFixture f((t / "gone-launcher").string());
  f.state->keeper.set(entry_for(t.path()));
  test_support::LogCapture logs;
  const uint64_t ten = 10 * 3'600'000;
  // This check writes the marker with the value 36,000,000; the later ones measure from it and do
  // not move it.
  EXPECT_EQ(keeper_self_remove_check(*f.state, ten).reason, "firstMissing");
  EXPECT_EQ(fleet::launcher_missing_read(t.path()), ten);
  // One minute short of the day: 86,340,000 ms have passed of 86,400,000.
  EXPECT_EQ(keeper_self_remove_check(*f.state, ten + kDay - 60'000).reason, "tooSoon");
  EXPECT_EQ(keeper_self_remove_check(*f.state, ten - 1).reason, "tooSoon");  // a clock that went back
  // Exactly a day after the marker is enough, as the grace test is a strict less-than.
  auto removed = keeper_self_remove_check(*f.state, ten + kDay);
  EXPECT_EQ(removed.outcome, KeeperCheck::Outcome::removed);
  EXPECT_EQ(fleet::launcher_missing_read(t.path()), std::nullopt);
  EXPECT_EQ(f.state->exit_reason(), ExitReason::noLauncher);
  EXPECT_TRUE(f.state->retiring.load());
  // Nothing has run the io_context until now, so shutdown can be raised only from here on.
  f.io.run_for(std::chrono::seconds(2));  // the retirement with no agents ends at once
  EXPECT_TRUE(f.state->shutdown.raised());
  EXPECT_EQ(f.state->exit_reason(), ExitReason::noLauncher);  // the first reason stays
  EXPECT_EQ(logs.matching("WARN tillerd.keeper_self_remove outcome=removed label=com.quorrin.engine.box-1.a "
                          "reason=noLauncher")
                .size(),
            1u);
  // One for firstMissing and two for tooSoon; the removal logs a different outcome.
  EXPECT_EQ(logs.matching("outcome=waiting").size(), 3u);
}

TEST(Keeper, LauncherPresenceClearsTheMark) {
  test_support::TempDir t;
  StateFixture f;  // no --launcher
  f.state->keeper.set(entry_for(t.path()));
  // No candidates at all: present.
  EXPECT_EQ(keeper_self_remove_check(*f.state, 5).outcome, KeeperCheck::Outcome::nothing);
  stdfs::create_directories(t / "launchers");
  // The stream is a temporary, so the file is written and closed before the check reads it. The
  // spaces and the newline around the path must not become part of the candidate.
  std::ofstream(t / "launchers" / "app") << "  " << (t / "missing").string() << "\n";
  EXPECT_EQ(keeper_self_remove_check(*f.state, 5).reason, "firstMissing");
  // Once the registered path exists, the marker left by the check before turns the outcome from
  // nothing into cleared.
  std::ofstream(t / "missing") << "x";
  EXPECT_EQ(keeper_self_remove_check(*f.state, 6).outcome, KeeperCheck::Outcome::cleared);
  EXPECT_EQ(fleet::launcher_missing_read(t.path()), std::nullopt);
}

TEST(Keeper, ExitRemovesTheEntryOnlyForLastingReasons) {
  test_support::TempDir t;
  auto fake = t / "launchctl";
  std::ofstream(fake) << "#!/bin/sh\necho \"$@\" > " << (t / "bootout.args").string() << "\n";
  ::chmod(fake.c_str(), 0755);
  {
    StateFixture f;
    KeeperEntry e = entry_for(t.path());
    e.launchctl = fake;
    f.state->keeper.set(e);
    std::ofstream(e.plist) << "<plist/>";
    test_support::LogCapture logs;
    f.state->record_exit_reason(ExitReason::retireNow);
    EXPECT_EQ(engine_exit_code(*f.state), 0);
    EXPECT_FALSE(stdfs::exists(e.plist));
    EXPECT_EQ(logs.matching("INFO tillerd.keeper_entry_removed label=com.quorrin.engine.box-1.a reason=retireNow "
                            "plist=removed bootout=requested")
                  .size(),
              1u);
    EXPECT_EQ(logs.matching("INFO tillerd.exit_deliberate reason=retireNow code=0").size(), 1u);
    std::string args;
    // The exit step does not wait for launchctl, so the file is polled for up to 500 times 10 ms,
    // five seconds. An empty read covers both a file not there yet and one the shell has opened
    // but not yet filled.
    for (int i = 0; i < 500 && args.empty(); ++i) {
      std::ifstream in(t / "bootout.args");
      std::getline(in, args);
      if (args.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(args, "bootout gui/501/com.quorrin.engine.box-1.a");
  }
  {
    StateFixture f;
    f.state->keeper.set(entry_for(t.path()));
    test_support::LogCapture logs;
    // A signal keeps the entry, so the default launchctl path in it is never run.
    f.state->record_exit_reason(ExitReason::signal);
    EXPECT_EQ(engine_exit_code(*f.state), 0);
    EXPECT_TRUE(logs.matching("keeper_entry_removed").empty());
    EXPECT_EQ(logs.matching("INFO tillerd.exit_deliberate reason=signal code=0").size(), 1u);
  }
  {
    // Neither a keeper nor a reason is set: an end without a recorded reason is the case that
    // gives status 1.
    StateFixture f;
    test_support::LogCapture logs;
    EXPECT_EQ(engine_exit_code(*f.state), 1);
    EXPECT_EQ(logs.matching("WARN tillerd.exit_unexpected code=1").size(), 1u);
  }
}

TEST(Limits, ParseTable) {
  // Folds the three variant cases into one string so that each row of the table is a single
  // comparison.
  auto procs = [](std::optional<std::string_view> v) -> std::string {
    auto r = max_procs_parse(v);
    if (auto* n = std::get_if<uint64_t>(&r)) return std::to_string(*n);
    return std::holds_alternative<LimitUnset>(r) ? "unset" : "bad";
  };
  EXPECT_EQ(procs(std::nullopt), "unset");
  EXPECT_EQ(procs(" +8 "), "8");
  EXPECT_EQ(procs("0"), "0");
  EXPECT_EQ(procs("-1"), "bad");
  EXPECT_EQ(procs("8 procs"), "bad");
  EXPECT_EQ(procs(""), "bad");
  // This is 2 to the power of 64, one more than a uint64_t holds.
  EXPECT_EQ(procs("18446744073709551616"), "bad");
  auto pct = [](std::string_view v) -> std::string {
    auto r = mem_free_pct_parse(v);
    if (auto* n = std::get_if<uint8_t>(&r)) return std::to_string(*n);
    return "bad";
  };
  EXPECT_EQ(pct("100"), "100");
  EXPECT_EQ(pct("0"), "0");
  // 101 is within the parser's bound of 65535 and fails the percentage test; 70000 in the next row
  // is already over the bound.
  EXPECT_EQ(pct("101"), "bad");
  EXPECT_EQ(pct("70000"), "bad");
  EXPECT_EQ(pct("+"), "bad");

  ::setenv("QUORRIN_MAX_CLAUDE_PROCS", "lots", 1);
  ::setenv("QUORRIN_MIN_MEM_FREE_PCT", "0", 1);
  test_support::LogCapture logs;
  SpawnLimits l = spawn_limits_from_env();
  ::unsetenv("QUORRIN_MAX_CLAUDE_PROCS");
  ::unsetenv("QUORRIN_MIN_MEM_FREE_PCT");
  EXPECT_EQ(l.max_claude_procs, 24u);
  EXPECT_EQ(l.min_mem_free_pct, 0u);
  // Just one warning: "0" is a valid percentage, so the second knob logs nothing.
  EXPECT_EQ(logs.matching("WARN tillerd.limits_malformed knob=QUORRIN_MAX_CLAUDE_PROCS using_default=24").size(), 1u);
}

}  // namespace
}  // namespace quorrin::server
