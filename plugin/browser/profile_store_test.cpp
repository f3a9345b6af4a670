// The removal record and the store sweeps on real folders: an undeletable
// store (immutable, as a browser still holding it would leave it) recorded
// and swept once it can go, removals racing both sweeps, and writers killed
// midway.
#include "plugin/browser/profile_store.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/testing/immutable.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/browser/browser_state.h"

namespace quorrin::agents::browser {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class ProfileStores : public ::testing::Test {
 protected:
  stdfs::path make_store(const std::string& id, bool stuck) {
    stdfs::path d = browser_profile_store_dir(local, id);
    stdfs::create_directories(d);
    std::ofstream(d / "Cookies") << "c";
    if (stuck && !test_support::folder_immutable(d, true)) return {};
    if (stuck) stuck_.push_back(d);
    return d;
  }
  void TearDown() override {
    for (const auto& d : stuck_) test_support::folder_immutable(d, false);
  }
  test_support::TempDir tmp{"quorrin-profile-stores"};
  stdfs::path local = tmp.path() / "data";
  std::shared_ptr<StoreSweepMark> mark = std::make_shared<StoreSweepMark>();
  std::vector<stdfs::path> stuck_;
};

TEST_F(ProfileStores, AnUndeletableStoreIsRecordedAndSweptOnceItCanGo) {
  test_support::LogCapture logs;
  StoreSweepTimings fast{20ms, 500};
  // Deleted, or never made: wiped, nothing recorded. The Default profile's
  // store is the shell's own and never removed.
  make_store("gone", false);
  for (const char* id : {"gone", "never"}) {
    EXPECT_EQ(browser_profile_store_remove(mark, local, id, fast), true) << id;
    EXPECT_TRUE(logs.has(std::string("INFO browser.profile_store_remove id=") + id + " deferred=false")) << id;
  }
  EXPECT_FALSE(stdfs::exists(browser_profile_store_dir(local, "gone")));
  EXPECT_EQ(browser_profile_store_remove(mark, local, "default", fast).error(), "the Default profile's store is never removed");
  EXPECT_TRUE(browser_pending_removals_read(local).empty());

  auto d = make_store("work", true);
  if (d.empty()) GTEST_SKIP() << "no immutable folders here";
  EXPECT_EQ(browser_profile_store_remove(mark, local, "work", fast), false);
  EXPECT_TRUE(logs.has("INFO browser.profile_store_remove id=work deferred=true err="));
  EXPECT_EQ(browser_profile_store_remove(mark, local, "work", fast), false);  // recorded once
  EXPECT_EQ(browser_pending_removals_read(local), std::vector<std::string>{"work"});
  // Each pass replaces the record (a new file) after it has tried the
  // removal, and logs before the next pass: a second new record means a
  // whole pass has run since here.
  auto record = [&] {
    struct stat s{};
    if (::stat(browser_pending_removals_path(local).c_str(), &s) != 0) return std::pair<ino_t, int64_t>{0, 0};
    return std::pair<ino_t, int64_t>{s.st_ino, s.st_mtim.tv_sec * 1000000000LL + s.st_mtim.tv_nsec};
  };
  int passes = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (auto last = record(); passes < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
    if (auto now = record(); now != last) {
      ++passes;
      last = now;
    }
  }
  ASSERT_EQ(passes, 2);
  EXPECT_TRUE(stdfs::exists(d));
  EXPECT_TRUE(logs.matching("when=retry").empty());  // nothing removed: nothing logged

  test_support::folder_immutable(d, false);
  // The retry that removes it says so, and stops with nothing pending.
  const std::string swept = "INFO browser.profile_store_sweep removed=1 still_pending=0 when=retry";
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!logs.has(swept) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(stdfs::exists(d));
  EXPECT_FALSE(stdfs::exists(browser_pending_removals_path(local)));
  EXPECT_TRUE(logs.has("INFO browser.profile_store_sweep removed=1 still_pending=0 when=retry"));

  // The start-up pass: "default" is dropped uncounted, a missing store counts.
  for (auto id : {"default", "missing"}) ASSERT_TRUE(browser_pending_removal_append(local, id));
  browser_store_sweep_start(mark, local, fast);
  EXPECT_TRUE(logs.has("INFO browser.profile_store_sweep removed=1 still_pending=0 when=start"));
  EXPECT_FALSE(stdfs::exists(browser_pending_removals_path(local)));
}

TEST_F(ProfileStores, RemovalsRacingBothSweepsLoseNoId) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("p" + std::to_string(i));
    if (make_store(ids.back(), true).empty()) GTEST_SKIP() << "no immutable folders here";
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> sweeps;
  for (int s = 0; s < 2; ++s)
    sweeps.emplace_back([&] {
      while (!stop.load()) browser_store_sweep_pass(local);
    });
  std::vector<std::thread> removals;
  for (int w = 0; w < 4; ++w)
    removals.emplace_back([&, w] {
      for (int i = w; i < 40; i += 4) ASSERT_TRUE(browser_pending_removal_append(local, ids[static_cast<size_t>(i)]));
    });
  for (auto& t : removals) t.join();
  stop.store(true);
  for (auto& t : sweeps) t.join();
  auto rec = browser_pending_removals_read(local);
  EXPECT_EQ(std::set<std::string>(rec.begin(), rec.end()), std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(rec.size(), ids.size());  // and each once
}

TEST_F(ProfileStores, AWriterKilledMidwayLeavesTheOldOrTheNewRecord) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back("profile-with-a-long-id-" + std::to_string(i));
  for (int round = 0; round < 15; ++round) {
    stdfs::remove(browser_pending_removals_path(local));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (const auto& id : ids) (void)browser_pending_removal_append(local, id);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round % 23));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Each append rewrites the whole record: what is there is the record
    // before or after one of them, the first ids in their order.
    auto rec = browser_pending_removals_read(local);
    ASSERT_LE(rec.size(), ids.size()) << "round " << round;
    EXPECT_TRUE(std::equal(rec.begin(), rec.end(), ids.begin())) << "round " << round << ": " << rec.size() << " ids";
  }
}

}  // namespace
}  // namespace quorrin::agents::browser
